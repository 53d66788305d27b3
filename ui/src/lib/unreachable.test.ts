import http from "node:http";
import type { AddressInfo } from "node:net";

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { deadUrl, startServer, type Reply, type TestServer } from "@/test/httpServer";

import { createAuthClient } from "./authClient";
import { createGraphqlClient } from "./graphql/client";
import { ACTIVE_TIMER } from "./graphql/operations";
import { isUnanswered, isUnreachable, reachingFetch, UNREACHABLE_MESSAGE, UnreachableError } from "./unreachable";

// A backend that takes requests and never answers them: each of the interface's clients gives
// up after 10 s, not a millisecond sooner, with the same failure as a connection that dropped.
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

  // Lets the request reach the server, then lets `ms` pass. The wait for the request is in real
  // time: vi.waitFor would move the faked clock while it waits.
  const heldFor = async (ms: number) => {
    const deadline = performance.now() + 30_000;
    while (server.requests.length < 1) {
      if (performance.now() > deadline) throw new Error("The request never reached the server");
      await new Promise((r) => setImmediate(r));
    }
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
      10_000,
    ],
    ["a call of the authentication API", () => createAuthClient(server.url).signOut(), 10_000],
  ])("%s fails as unreachable once its time-out has passed", async (_what, call, ms) => {
    let settled = false;
    const outcome = call().then(
      () => "answered",
      (e: unknown) => e,
    );
    void outcome.finally(() => (settled = true));
    await heldFor(ms - 1);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    const error = await outcome;
    expect(isUnreachable(error)).toBe(true);
    expect(isUnanswered(error)).toBe(true);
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

// Whether a failed request is still owed an answer is told by what failed, never by the words of
// a message: the failures come from the program's own GraphQL client against a real server.
describe("isUnanswered", () => {
  let server: TestServer | undefined;
  afterEach(async () => {
    await server?.close();
    server = undefined;
  });
  beforeEach(() => {
    vi.spyOn(console, "error").mockImplementation(() => {});
  });

  const refusal = (message: string): Reply => ({ body: { data: null, errors: [{ message, extensions: { code: "INTERNAL_SERVER_ERROR" } }] } });
  // The failure of one ActiveTimer query answered with `reply` (null: nothing listens).
  async function failureOf(reply: Reply | null): Promise<unknown> {
    let url: string;
    if (reply === null) url = await deadUrl();
    else {
      server = await startServer(() => reply);
      url = server.url;
    }
    const client = createGraphqlClient({ uri: `${url}/graphql`, fetch: (...a) => fetch(...a) });
    return client.query({ query: ACTIVE_TIMER, context: { session: "token" }, fetchPolicy: "network-only" }).then(
      () => {
        throw new Error("answered");
      },
      (e: unknown) => e,
    );
  }

  it.each<[string, boolean, Reply | null]>([
    ["no connection", true, null],
    ["HTTP 500 with a GraphQL error", true, { status: 500, body: { errors: [{ message: "Internal server error" }] } }],
    ["HTTP 502 from a proxy", true, { status: 502, body: "bad gateway" }],
    ["HTTP 503", true, { status: 503, body: "unavailable" }],
    ["HTTP 400", false, { status: 400, body: { errors: [{ message: "Bad request" }] } }],
    ["HTTP 404", false, { status: 404, body: "not found" }],
    ["HTTP 401", false, { status: 401, body: { errors: [{ message: "Unauthorized", extensions: { code: "UNAUTHENTICATED" } }] } }],
    ['a refusal "Database connection lost"', false, refusal("Database connection lost")],
    ['a refusal "Lock wait timeout exceeded"', false, refusal("Lock wait timeout exceeded")],
    ['a refusal "Network error"', false, refusal("Network error: fetch failed")],
  ])("%s -> %s", async (_what, expected, reply) => {
    expect(isUnanswered(await failureOf(reply))).toBe(expected);
  });

  it.each<[string, boolean, unknown]>([
    ["an UnreachableError", true, new UnreachableError(new TypeError("Load failed"))],
    [
      "a server error of its own",
      true,
      Object.assign(new Error("Response not successful: Received status code 504"), { name: "ServerError", statusCode: 504 }),
    ],
    ["an error that only says it timed out", false, new Error("Request timeout")],
    ["an error that only speaks of the network", false, new TypeError("Network error: connection reset")],
    ["an abort by the caller", false, { networkError: new DOMException("aborted", "AbortError") }],
    ["a text", false, "Failed to fetch"],
    ["nothing", false, undefined],
  ])("%s -> %s", (_what, expected, error) => {
    expect(isUnanswered(error)).toBe(expected);
  });
});
