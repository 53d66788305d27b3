import http from "node:http";
import type { AddressInfo } from "node:net";

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { startServer, type TestServer } from "@/test/httpServer";

import { createAuthClient } from "./authClient";
import { createGraphqlClient } from "./graphql/client";
import { ACTIVE_TIMER } from "./graphql/operations";
import { isUnreachable, reachingFetch, REQUEST_TIMEOUT_MS, UNREACHABLE_MESSAGE, UnreachableError } from "./unreachable";

// A backend that takes requests and never answers them: each of the interface's clients gives
// up after its time-out, with the same failure as a connection that dropped.
describe("a backend that never answers", () => {
  let server: TestServer;
  beforeEach(async () => {
    server = await startServer(() => new Promise(() => {}));
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  });
  afterEach(async () => {
    vi.useRealTimers();
    await server.close();
  });

  // Lets the request reach the server, then lets `ms` pass.
  const heldFor = async (ms: number) => {
    await vi.waitFor(() => expect(server.requests).toHaveLength(1), { timeout: 30000 });
    await vi.advanceTimersByTimeAsync(ms);
  };

  it.each<[string, () => Promise<unknown>, number]>([
    [
      "a GraphQL operation",
      () =>
        createGraphqlClient({ uri: `${server.url}/graphql` }).query({
          query: ACTIVE_TIMER,
          context: { session: "token" },
          fetchPolicy: "network-only",
        }),
      REQUEST_TIMEOUT_MS,
    ],
    ["a call of the authentication API", () => createAuthClient(server.url).signOut(), REQUEST_TIMEOUT_MS],
  ])("%s fails as unreachable once its time-out has passed", async (_what, call, ms) => {
    const outcome = call().then(
      () => "answered",
      (e: unknown) => e,
    );
    await heldFor(ms);
    const error = await outcome;
    expect(isUnreachable(error)).toBe(true);
    expect((error as Error).message).toContain(UNREACHABLE_MESSAGE);
  });
});

describe("reachingFetch", () => {
  let server: http.Server;
  let url: string;
  // /partial: the head and half the body, then nothing; /empty: 204; else the JSON answer.
  beforeEach(async () => {
    server = http.createServer((req, res) => {
      if (req.url === "/partial") {
        res.writeHead(200, { "content-type": "application/json", "content-length": "20" });
        res.write('{"data":');
      } else if (req.url === "/empty") {
        res.writeHead(204, "No Content", { "x-kind": "empty" });
        res.end();
      } else {
        res.writeHead(201, "Made", { "content-type": "application/json", "x-kind": "made" });
        res.end('{"id":"t1"}');
      }
    });
    await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
    url = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  });
  afterEach(
    () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  );

  it("an answer whose body stops coming fails as unreachable", async () => {
    const error = await reachingFetch((...a) => fetch(...a), 200)(`${url}/partial`).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(UnreachableError);
  });

  it.each([
    ["/made", 201, "Made", "made", '{"id":"t1"}'],
    ["/empty", 204, "No Content", "empty", ""],
  ])("an answer in time is handed on as it came (%s)", async (path, status, statusText, kind, body) => {
    const response = await reachingFetch((...a) => fetch(...a), 5000)(`${url}${path}`);
    expect([response.status, response.statusText, response.headers.get("x-kind"), await response.text()]).toEqual([status, statusText, kind, body]);
  });

  it("a request its caller aborts stays an abort", async () => {
    const caller = new AbortController();
    const pending = reachingFetch((...a) => fetch(...a), 5000)(`${url}/partial`, { signal: caller.signal });
    caller.abort();
    const error = await pending.catch((e: unknown) => e);
    expect((error as Error).name).toBe("AbortError");
    expect(isUnreachable(error)).toBe(false);
  });
});
