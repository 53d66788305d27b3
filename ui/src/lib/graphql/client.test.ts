import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { installFakeHost, type FakeHost } from "@/test/fakeHost";
import { deadUrl, startServer, type Reply, type TestServer } from "@/test/httpServer";
import { readRepoFile } from "@/test/repo";

type Lib = typeof import("@/lib");
let host: FakeHost;
let lib: Lib;
let server: TestServer;
let reply: (body: { operationName: string; variables: unknown; query: string }) => Reply;

const fixture = JSON.parse(readRepoFile("tests/fixtures/token_vectors.json")!) as {
  key: number[];
  vectors: { plaintext: string; stored: string }[];
};
const sessionToken = fixture.vectors.find((v) => v.plaintext !== "" && !/[^\x20-\x7e]/.test(v.plaintext))!;
const emptyToken = fixture.vectors.find((v) => v.plaintext === "")!;

async function fresh(store: Record<string, unknown> = {}) {
  host = installFakeHost(store);
  vi.resetModules();
  lib = await import("@/lib");
}

function client() {
  return lib.createGraphqlClient({ uri: `${server.url}/graphql`, fetch: (...a) => fetch(...a) });
}

beforeEach(async () => {
  reply = () => ({ body: { data: { me: null } } });
  server = await startServer((req) => reply(req.json as never));
  await fresh();
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => server.close());

describe("requests", () => {
  it("carry the stored token in x-desktop-cookie and the cookies, typenames in every selection below the root", async () => {
    await fresh({ "tarnu-token-key": fixture.key, accessToken: sessionToken.stored });
    reply = () => ({ body: { data: { login: { setCookieHeader: "tok", user: null, __typename: "LoginResponse" } } } });
    const inits: RequestInit[] = [];
    const c = lib.createGraphqlClient({
      uri: `${server.url}/graphql`,
      fetch: (url, init) => {
        inits.push(init ?? {});
        return fetch(url, init);
      },
    });
    await c.mutate({ mutation: lib.LOGIN, variables: { input: { email: "a@b.co", password: " pw " } } });
    expect(inits[0].credentials).toBe("include");
    const [req] = server.requests;
    expect(req.method).toBe("POST");
    expect(req.path).toBe("/graphql");
    expect(req.headers["content-type"]).toBe("application/json");
    expect(req.headers["x-desktop-cookie"]).toBe(sessionToken.plaintext);
    const body = req.json as { operationName: string; variables: unknown; query: string };
    expect(Object.keys(body).sort()).toEqual(["operationName", "query", "variables"]);
    expect(body.operationName).toBe("Login");
    expect(body.variables).toEqual({ input: { email: "a@b.co", password: " pw " } });
    expect(body.query.replace(/\s+/g, " ")).toBe(
      "mutation Login($input: LoginDto!) { login(input: $input) { setCookieHeader user { id email name emailVerified activeOrganizationId __typename } __typename } }",
    );
  });

  it.each([
    ["no token stored", {}],
    ["a token that opens to the empty text", { "tarnu-token-key": fixture.key, accessToken: emptyToken.stored }],
  ])("go out without x-desktop-cookie when there is %s", async (_what, store) => {
    await fresh(store);
    await client().query({ query: lib.ME, fetchPolicy: "network-only" });
    expect(server.requests[0].headers["x-desktop-cookie"]).toBeUndefined();
  });

  it("pick up a sign-in on the next request", async () => {
    const c = client();
    await c.query({ query: lib.ME, fetchPolicy: "network-only" });
    await lib.setAccessToken("fresh-token");
    await c.query({ query: lib.ME, fetchPolicy: "network-only" });
    expect(server.requests.map((r) => r.headers["x-desktop-cookie"])).toEqual([undefined, "fresh-token"]);
  });

  it("drop variables the document does not use", async () => {
    reply = () => ({ body: { data: { stopTimer: null } } });
    await client().mutate({ mutation: lib.STOP_TIMER, variables: { note: "left out" } });
    expect((server.requests[0].json as { variables: unknown }).variables).toEqual({});
  });

  it("fail when the token cannot be read", async () => {
    host.refuse("plugin:store|load", "store unreadable");
    await expect(client().query({ query: lib.ME, fetchPolicy: "network-only" })).rejects.toThrow();
    expect(server.requests).toHaveLength(0);
  });
});

describe("errors", () => {
  it("log each GraphQL error and treat UNAUTHENTICATED in any case as an expired session, once per error", async () => {
    await fresh({ "tarnu-token-key": fixture.key, accessToken: sessionToken.stored });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    reply = () => ({
      body: {
        data: null,
        errors: [
          { message: "Unauthorized", locations: [{ line: 2, column: 3 }], path: ["me"], extensions: { code: "unauthenticated" } },
          { message: "Unauthorized", extensions: { code: "UNAUTHENTICATED" } },
        ],
      },
    });
    const failure = await client()
      .query({ query: lib.ME, fetchPolicy: "network-only" })
      .catch((e: unknown) => e);
    expect(lib.isNetworkError(failure)).toBe(false);
    expect((failure as Error).message).toBe("Unauthorized\nUnauthorized");
    expect(error).toHaveBeenCalledWith('[GraphQL error]: Message: Unauthorized, Location: [{"line":2,"column":3}], Path: me');
    expect(error).toHaveBeenCalledWith("[GraphQL error]: Message: Unauthorized, Location: undefined, Path: undefined");
    await vi.waitFor(() => expect(warn).toHaveBeenCalledTimes(2));
    expect(warn).toHaveBeenCalledWith("Unauthenticated. Token cleared.");
    const reports = host.callsOf("report_sentry_event_cmd").map((a) => a.event as { message: string; extra: unknown });
    expect(reports.map((r) => [r.message, r.extra])).toEqual([
      ["Session expired", { operation: "me" }],
      ["Session expired", { operation: "unknown" }],
    ]);
    expect(host.store.has("accessToken")).toBe(false);
    expect(await lib.getAccessToken()).toBeNull();
  });

  it("an HTTP 401 with an UNAUTHENTICATED body clears the token and reaches the caller as a network error", async () => {
    await fresh({ "tarnu-token-key": fixture.key, accessToken: sessionToken.stored });
    reply = () => ({ status: 401, body: { errors: [{ message: "Unauthorized", extensions: { code: "UNAUTHENTICATED" } }] } });
    const failure = await client()
      .query({ query: lib.ME, fetchPolicy: "network-only" })
      .catch((e: unknown) => e);
    expect(lib.isNetworkError(failure)).toBe(true);
    expect((failure as Error).message).toMatch(/^Response not successful: Received status code 401$/);
    await vi.waitFor(() => expect(host.store.has("accessToken")).toBe(false));
    expect(console.error).toHaveBeenCalledWith("[Network error]: Response not successful: Received status code 401", expect.anything());
  });

  it.each([
    ["a reply that is not JSON", { body: "<html>gateway</html>" }],
    ["a JSON reply without data or errors", { body: { hello: 1 } }],
  ])("%s is a network error", async (_what, r) => {
    reply = () => r as Reply;
    const failure = await client()
      .query({ query: lib.ME, fetchPolicy: "network-only" })
      .catch((e: unknown) => e);
    expect(lib.isNetworkError(failure)).toBe(true);
  });

  it("no reply at all is a network error, told in the program's words", async () => {
    const c = lib.createGraphqlClient({ uri: `${await deadUrl()}/graphql`, fetch: (...a) => fetch(...a) });
    const failure = await c.query({ query: lib.ME, fetchPolicy: "network-only" }).catch((e: unknown) => e);
    expect(lib.isNetworkError(failure)).toBe(true);
    expect(lib.isUnreachable(failure)).toBe(true);
    expect((failure as Error).message).toBe(lib.UNREACHABLE_MESSAGE);
    expect(lib.UNREACHABLE_MESSAGE).toBe("Could not reach the server. Check your connection and try again.");
  });

  it("an answer with an error status is the backend's, not a failure to reach it", async () => {
    reply = () => ({ status: 502, body: "bad gateway" });
    const failure = await client()
      .query({ query: lib.ME, fetchPolicy: "network-only" })
      .catch((e: unknown) => e);
    expect(lib.isNetworkError(failure)).toBe(true);
    expect(lib.isUnreachable(failure)).toBe(false);
    expect((failure as Error).message).toBe("Response not successful: Received status code 502");
  });
});

describe("isNetworkError", () => {
  it.each([
    [undefined, false],
    [null, false],
    [{ networkError: new Error("x") }, true],
    [new Error("Failed to fetch"), true],
    [new Error("Request TIMEOUT after 30s"), true],
    [new Error("connect ECONNREFUSED 127.0.0.1:4000"), true],
    [new Error("NetworkError when attempting to fetch resource."), true],
    [{ message: "Unauthorized", graphQLErrors: [{ message: "Unauthorized", extensions: { code: "UNAUTHENTICATED" } }] }, false],
    [{}, false],
    ["Failed to fetch", false],
  ])("%o -> %s", (error, expected) => {
    expect(lib.isNetworkError(error)).toBe(expected);
  });
});
