// The authentication API, sign-in rules around it, CORS and malformed requests.
import assert from "node:assert/strict";
import net from "node:net";
import { after, before, describe, it } from "node:test";

import { DEMO_EMAIL, authPost, ok, op, post, signIn, startTestBackend } from "./helpers.js";

describe("authentication API", () => {
  let backend;
  let base;
  before(async () => {
    backend = await startTestBackend();
    base = backend.url;
  });
  after(() => backend.close());

  const sendCode = (email, type) => authPost(base, "/email-otp/send-verification-otp", { email, type });

  it("register, sign-in refused until verified, verify with the printed code, sign in", async () => {
    const email = "new.user@tarnu.dev";
    const up = await authPost(base, "/sign-up/email", { email, name: "new.user", password: "Fresh-pass-1" });
    assert.equal(up.status, 200);
    assert.equal(up.json.user.email, email);
    assert.equal(up.json.user.emailVerified, false);

    const early = await op(base, "Login", { input: { email, password: "Fresh-pass-1" } });
    assert.equal(early.json.errors[0].message, "Email not verified");
    assert.equal(early.json.errors[0].extensions.code, "EMAIL_NOT_VERIFIED");

    assert.deepEqual((await sendCode(email, "email-verification")).json, { success: true });
    const code = backend.lastCode(email, "email-verification");
    assert.match(code, /^\d{6}$/);
    const wrong = code === "000000" ? "111111" : "000000";
    const refused = await authPost(base, "/email-otp/verify-email", { email, otp: wrong });
    assert.deepEqual([refused.status, refused.json.code, refused.json.message], [400, "INVALID_OTP", "Invalid OTP"]);

    const verified = await authPost(base, "/email-otp/verify-email", { email, otp: code });
    assert.equal(verified.status, 200);
    assert.equal(verified.json.user.emailVerified, true);
    // A code is good once.
    assert.equal((await authPost(base, "/email-otp/verify-email", { email, otp: code })).status, 400);

    const token = await signIn(base, email, "Fresh-pass-1");
    const me = await ok(base, "Me", {}, token);
    assert.deepEqual([me.email, me.emailVerified, me.organizations], [email, true, []]);
    // Passwords and codes never reach the output.
    assert.ok(!backend.lines.some((l) => l.includes("Fresh-pass-1") || l.includes(token)));
  });

  it("sign-up refusals: taken address (any case), malformed address, short password, missing keys", async () => {
    const cases = [
      [{ email: "DEMO@tarnu.dev", name: "x", password: "Tarnu-demo-1" }, 422, "USER_ALREADY_EXISTS"],
      [{ email: "no-at-sign", name: "x", password: "Tarnu-demo-1" }, 400, "INVALID_EMAIL"],
      [{ email: "short@tarnu.dev", name: "x", password: "Ab-1" }, 400, "PASSWORD_TOO_SHORT"],
      [{ email: "long@tarnu.dev", name: "x", password: "A-1".repeat(50) }, 400, "PASSWORD_TOO_LONG"],
      [{ name: "x", password: "Tarnu-demo-1" }, 400, "VALIDATION_ERROR"],
      [{ email: "num@tarnu.dev", name: "x", password: 12345678 }, 400, "VALIDATION_ERROR"],
    ];
    for (const [body, status, code] of cases) {
      const reply = await authPost(base, "/sign-up/email", body);
      assert.equal(reply.status, status, JSON.stringify(body));
      assert.equal(reply.json.code, code, JSON.stringify(body));
      assert.equal(typeof reply.json.message, "string");
    }
  });

  it("password reset: the code sets the new password and ends the old sessions", async () => {
    const email = "reset@tarnu.dev";
    await authPost(base, "/sign-up/email", { email, name: "reset", password: "Old-pass-1" });
    await sendCode(email, "email-verification");
    await authPost(base, "/email-otp/verify-email", { email, otp: backend.lastCode(email, "email-verification") });
    const oldSession = await signIn(base, email, "Old-pass-1");

    assert.equal((await sendCode(email, "forget-password")).status, 200);
    const code = backend.lastCode(email, "forget-password");
    // The verification code type does not reset a password.
    const wrongType = await authPost(base, "/email-otp/verify-email", { email, otp: code });
    assert.equal(wrongType.status, 400);
    const weak = await authPost(base, "/email-otp/reset-password", { email, otp: code, password: "short" });
    assert.equal(weak.json.code, "PASSWORD_TOO_SHORT");

    const reset = await authPost(base, "/email-otp/reset-password", { email, otp: code, password: "New-pass-2" });
    assert.deepEqual([reset.status, reset.json], [200, { success: true }]);
    assert.equal((await op(base, "Me", {}, oldSession)).json.errors[0].extensions.code, "UNAUTHENTICATED");
    assert.equal((await op(base, "Login", { input: { email, password: "Old-pass-1" } })).json.errors[0].message, "Invalid email or password");
    assert.ok(await signIn(base, email, "New-pass-2"));
  });

  it("a code dies after three wrong tries, after its time, and when a newer one is sent", async () => {
    const email = "codes@tarnu.dev";
    await authPost(base, "/sign-up/email", { email, name: "codes", password: "Code-pass-1" });
    const verify = (otp) => authPost(base, "/email-otp/verify-email", { email, otp });

    await sendCode(email, "email-verification");
    let code = backend.lastCode(email, "email-verification");
    const wrong = code === "999999" ? "888888" : "999999";
    for (let i = 0; i < 3; i++) assert.equal((await verify(wrong)).json.code, "INVALID_OTP");
    const locked = await verify(code);
    assert.deepEqual([locked.status, locked.json.code], [403, "TOO_MANY_ATTEMPTS"]);

    await sendCode(email, "email-verification");
    code = backend.lastCode(email, "email-verification");
    backend.advance(10 * 60_000);
    assert.equal((await verify(code)).json.code, "OTP_EXPIRED");

    await sendCode(email, "email-verification");
    const first = backend.lastCode(email, "email-verification");
    await sendCode(email, "email-verification");
    const second = backend.lastCode(email, "email-verification");
    if (first !== second) assert.equal((await verify(first)).json.code, "INVALID_OTP");
    assert.equal((await verify(second)).status, 200);
  });

  it("codes for unknown or verified addresses are answered alike and not printed; bad types are refused", async () => {
    const before = backend.lines.length;
    assert.deepEqual((await sendCode("ghost@tarnu.dev", "forget-password")).json, { success: true });
    assert.deepEqual((await sendCode(DEMO_EMAIL, "email-verification")).json, { success: true });
    assert.equal(backend.lastCode("ghost@tarnu.dev", "forget-password"), null);
    assert.ok(!backend.lines.slice(before).some((l) => / code \d{6} /.test(l)));
    const bad = await sendCode(DEMO_EMAIL, "sign-in-by-magic");
    assert.deepEqual([bad.status, bad.json.code], [400, "INVALID_OTP_TYPE"]);
  });

  it("sign-out answers {} with success and ends a session it is told about", async () => {
    assert.deepEqual((await authPost(base, "/sign-out", {})).json, { success: true });
    const token = await signIn(base);
    const reply = await post(base, "/api/auth/sign-out", {}, { "x-desktop-cookie": token });
    assert.equal(reply.status, 200);
    assert.equal((await op(base, "Me", {}, token)).json.errors[0].extensions.code, "UNAUTHENTICATED");
  });

  it("unknown paths, other methods and bodies that are not JSON objects get error replies", async () => {
    const cases = [
      [() => authPost(base, "/sign-in/social", {}), 404],
      [() => fetch(`${base}/api/auth/sign-out`), 405],
      [() => post(base, "/api/auth/sign-out", "{not json"), 400],
      [() => post(base, "/api/auth/sign-out", "[1, 2]"), 400],
      [() => post(base, "/api/auth/sign-up/email", "x".repeat(100 * 1024)), 413],
    ];
    for (const [send, status] of cases) {
      const reply = await send();
      assert.equal(reply.status, status);
    }
  });
});

describe("CORS and plain requests", () => {
  let backend;
  let base;
  before(async () => {
    backend = await startTestBackend();
    base = backend.url;
  });
  after(() => backend.close());

  for (const origin of ["app://localhost", "http://localhost:1420"]) {
    it(`answers the preflight of ${origin} and names it on replies, with credentials`, async () => {
      const pre = await fetch(`${base}/graphql`, {
        method: "OPTIONS",
        headers: {
          origin,
          "access-control-request-method": "POST",
          "access-control-request-headers": "content-type,x-desktop-cookie",
        },
      });
      assert.equal(pre.status, 204);
      assert.equal(pre.headers.get("access-control-allow-origin"), origin);
      assert.equal(pre.headers.get("access-control-allow-credentials"), "true");
      assert.match(pre.headers.get("access-control-allow-methods"), /POST/);
      assert.match(pre.headers.get("access-control-allow-headers"), /x-desktop-cookie/);

      const reply = await post(base, "/api/auth/sign-out", {}, { origin });
      assert.equal(reply.headers.get("access-control-allow-origin"), origin);
      assert.equal(reply.headers.get("access-control-allow-credentials"), "true");
    });
  }

  it("names no other origin", async () => {
    const pre = await fetch(`${base}/graphql`, { method: "OPTIONS", headers: { origin: "https://evil.example", "access-control-request-method": "POST" } });
    assert.equal(pre.headers.get("access-control-allow-origin"), null);
    const reply = await post(base, "/graphql", { query: "{ __typename }" }, { origin: "https://evil.example" });
    assert.equal(reply.headers.get("access-control-allow-origin"), null);
  });

  it("HEAD / and GET /health answer 200, the update manifest 204, other paths 404", async () => {
    assert.equal((await fetch(`${base}/`, { method: "HEAD" })).status, 200);
    assert.deepEqual(await (await fetch(`${base}/health`)).json(), { status: "ok", service: "tarnu-dev-backend" });
    assert.equal((await fetch(`${base}/health`, { method: "HEAD" })).status, 200);
    assert.equal((await fetch(`${base}/desktop/latest.json`)).status, 204);
    assert.equal((await fetch(`${base}/nothing/here`)).status, 404);
  });

  it("malformed GraphQL requests get a GraphQL server's errors, and the server goes on", async () => {
    const cases = [
      ["not json at all", 400, "BAD_REQUEST"],
      ["[]", 400, "BAD_REQUEST"],
      [{ variables: {} }, 400, "BAD_REQUEST"],
      [{ query: "{ me { id " }, 400, "GRAPHQL_PARSE_FAILED"],
      [{ query: "{ nothing }" }, 400, "GRAPHQL_VALIDATION_FAILED"],
      [{ query: "mutation Login($input: LoginDto!) { login(input: $input) { setCookieHeader } }" }, 400, "BAD_USER_INPUT"],
      [{ query: "mutation Login($input: LoginDto!) { login(input: $input) { setCookieHeader } }", variables: { input: { email: 5 } } }, 400, "BAD_USER_INPUT"],
      [{ query: "query A { __typename } query B { __typename }" }, 400, "BAD_USER_INPUT"],
      [{ query: "query A { __typename }", operationName: "Z" }, 400, "BAD_USER_INPUT"],
      [{ query: "{ __typename }", variables: [1] }, 400, "BAD_REQUEST"],
      [{ query: "x".repeat(1024 * 1024 + 1) }, 413, "PAYLOAD_TOO_LARGE"],
    ];
    for (const [body, status, code] of cases) {
      const reply = await post(base, "/graphql", body);
      assert.equal(reply.status, status, JSON.stringify(body).slice(0, 120));
      assert.equal(reply.json.errors[0].extensions.code, code, JSON.stringify(body).slice(0, 120));
      assert.equal(typeof reply.json.errors[0].message, "string");
      assert.ok(!("data" in reply.json));
    }
    assert.equal((await fetch(`${base}/graphql`)).status, 405);
    assert.deepEqual((await post(base, "/graphql", { query: "{ __typename }" })).json, { data: { __typename: "Query" } });
  });

  it("bodies cut off by the client and bytes that are not HTTP leave the server answering", async () => {
    const port = Number(new URL(base).port);
    const token = await signIn(base);
    const raw = (text) =>
      new Promise((resolve) => {
        const socket = net.connect({ host: "127.0.0.1", port }, () => {
          socket.write(text);
          // Give the server the partial request, then hang up.
          setImmediate(() => socket.destroy());
          socket.once("close", resolve);
        });
        socket.on("error", () => {});
      });
    for (const path of ["/graphql", "/api/screenshot/sync", "/api/screenshot/upload", "/api/auth/sign-up/email"]) {
      await raw(
        `POST ${path} HTTP/1.1\r\nHost: localhost\r\nx-desktop-cookie: ${token}\r\n` +
          "content-type: multipart/form-data; boundary=xx\r\ncontent-length: 100000\r\n\r\n--xx\r\npartial",
      );
    }
    await raw("\x16\x03\x01 not http at all\r\n\r\n");
    assert.equal((await fetch(`${base}/health`)).status, 200);
    assert.equal((await ok(base, "Me", {}, token)).email, DEMO_EMAIL);
  });
});
