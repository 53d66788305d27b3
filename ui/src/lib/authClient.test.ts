import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { deadUrl, startServer, type Reply, type TestServer } from "@/test/httpServer";

import { authApiBase, createAuthClient } from "./authClient";
import { isUnreachable } from "./unreachable";

describe("API address", () => {
  it.each([
    ["http://localhost:4000", "http://localhost:4000/api/auth"],
    ["http://localhost:4000/", "http://localhost:4000/api/auth"],
    ["https://api.example.org///", "https://api.example.org/api/auth"],
    ["https://api.example.org/custom/auth", "https://api.example.org/custom/auth"],
  ])("%s -> %s", (base, expected) => {
    expect(authApiBase(base)).toBe(expected);
  });

  it.each(["localhost:4000", "ftp://files.example.org", "/api"])("refuses %s", async (base) => {
    expect(() => authApiBase(base)).toThrow(/absolute http or https URL/);
    await expect(createAuthClient(base).signOut()).rejects.toThrow(/absolute http or https URL/);
  });
});

describe("requests and replies", () => {
  let server: TestServer;
  let reply: Reply;
  beforeEach(async () => {
    reply = { body: { ok: true } };
    server = await startServer(() => reply);
  });
  afterEach(() => server.close());

  it("POST JSON bodies with their keys in order to their paths, with the cookies", async () => {
    const inits: RequestInit[] = [];
    const client = createAuthClient(`${server.url}/`, (url, init) => {
      inits.push(init ?? {});
      return fetch(url, init);
    });
    await client.signUpEmail({ email: "@host.example", name: "@host.example", password: " Secret-1 " });
    await client.signOut();
    await client.sendVerificationOtp({ email: "a@b.co", type: "forget-password" });
    await client.resetPassword({ email: "a@b.co", otp: "123456", password: "New-pass-1" });
    await client.verifyEmail({ email: "a@b.co", otp: "654321" });
    expect(server.requests.map((r) => [r.method, r.path, r.body])).toEqual([
      ["POST", "/api/auth/sign-up/email", '{"email":"@host.example","name":"@host.example","password":" Secret-1 "}'],
      ["POST", "/api/auth/sign-out", "{}"],
      ["POST", "/api/auth/email-otp/send-verification-otp", '{"email":"a@b.co","type":"forget-password"}'],
      ["POST", "/api/auth/email-otp/reset-password", '{"email":"a@b.co","otp":"123456","password":"New-pass-1"}'],
      ["POST", "/api/auth/email-otp/verify-email", '{"email":"a@b.co","otp":"654321"}'],
    ]);
    expect(server.requests.every((r) => r.headers["content-type"] === "application/json")).toBe(true);
    expect(inits.every((i) => i.credentials === "include")).toBe(true);
    expect(inits[0].headers).toEqual({ "content-type": "application/json" });
  });

  it.each<[string, Reply, unknown]>([
    ["a 2xx reply gives its JSON as data", { body: { user: { id: "u" } } }, { data: { user: { id: "u" } }, error: null }],
    ["an empty 2xx body gives null data", { status: 204 }, { data: null, error: null }],
    [
      "an error reply gives its message and code with the status",
      { status: 422, statusText: "Unprocessable Entity", body: { message: "User already exists", code: "USER_ALREADY_EXISTS" } },
      { data: null, error: { message: "User already exists", code: "USER_ALREADY_EXISTS", status: 422, statusText: "Unprocessable Entity" } },
    ],
    [
      "an error reply that is not JSON gives the status only",
      { status: 502, statusText: "Bad Gateway", body: "<html>bad gateway</html>" },
      { data: null, error: { status: 502, statusText: "Bad Gateway" } },
    ],
  ])("%s", async (_what, r, expected) => {
    reply = r;
    expect(await createAuthClient(server.url).verifyEmail({ email: "a@b.co", otp: "1" })).toEqual(expected);
  });

  it("rejects when no reply comes, in the program's words", async () => {
    const failure = await createAuthClient(await deadUrl())
      .signOut()
      .catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(TypeError);
    expect((failure as Error).message).toBe("Could not reach the server. Check your connection and try again.");
    expect(isUnreachable(failure)).toBe(true);
  });

  it("a request the caller aborted stays an abort", async () => {
    const client = createAuthClient(server.url, (url, init) => {
      const abort = new AbortController();
      abort.abort();
      return fetch(url, { ...init, signal: abort.signal });
    });
    const failure = await client.signOut().catch((e: unknown) => e);
    expect((failure as Error).name).toBe("AbortError");
    expect(isUnreachable(failure)).toBe(false);
  });
});
