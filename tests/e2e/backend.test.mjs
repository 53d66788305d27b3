// The backend client's commands that run without the internet, through the real program and
// its bridge: the connectivity probe, the secure token commands over store.json, and the
// native sign-in against a local server on the test build's backend address.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { backendPort, invokeOrdered, useProgramFixture, waitFor } from "./harness.mjs";

const fx = useProgramFixture({ session: {} });

describe("connectivity probe", () => {
  // The test build probes its backend's /health alone. The port is held here for the
  // whole test, so that no other backend on this machine can answer in its place: connections
  // are dropped unanswered while `up` is false.
  let up = false;
  let backend;
  before(async () => {
    backend = await listenBackend(
      (req, res) => {
        // No connection outlives its answer, so the next probe connects afresh.
        res.writeHead(req.url === "/health" ? 200 : 404, { "Content-Type": "application/json", Connection: "close" });
        res.end("{}");
      },
      (socket) => {
        if (!up) socket.destroy();
      },
    );
  });
  after(async () => {
    await backend?.close();
  });

  it("answers false while nothing answers at the backend, true once it does, false again after", async (t) => {
    if (!backend) return t.skip(`port ${backendPort} is in use on the loopback`);
    assert.deepEqual(await fx.session.invoke("check_network"), { ok: true, value: false });
    up = true;
    assert.deepEqual(await fx.session.invoke("check_network"), { ok: true, value: true });
    up = false;
    assert.deepEqual(await fx.session.invoke("check_network"), { ok: true, value: false });
  });
});

describe("secure token commands", () => {
  const storeFile = () => path.join(fx.session.appDir(), "store.json");
  const onDisk = () => JSON.parse(fs.readFileSync(storeFile(), "utf8"));

  it("set, get and delete texts in store.json, saved privately at once", async () => {
    assert.deepEqual(await fx.session.invoke("get_secure_token", { key: "accessToken" }), { ok: true, value: null });
    assert.deepEqual(await fx.session.invoke("set_secure_token", { key: "accessToken", value: "v1:c2VhbGVk:bm9uY2U=" }), { ok: true, value: null });
    assert.equal(onDisk().accessToken, "v1:c2VhbGVk:bm9uY2U=");
    assert.equal(fs.statSync(storeFile()).mode & 0o777, 0o600);
    assert.equal(fs.statSync(fx.session.appDir()).mode & 0o777, 0o700);
    assert.deepEqual(await fx.session.invoke("get_secure_token", { key: "accessToken" }), { ok: true, value: "v1:c2VhbGVk:bm9uY2U=" });

    // The empty text is a value, not an absence.
    assert.deepEqual(await fx.session.invoke("set_secure_token", { key: "empty", value: "" }), { ok: true, value: null });
    assert.deepEqual(await fx.session.invoke("get_secure_token", { key: "empty" }), { ok: true, value: "" });

    assert.deepEqual(await fx.session.invoke("delete_secure_token", { key: "accessToken" }), { ok: true, value: null });
    assert.ok(!("accessToken" in onDisk()));
    assert.deepEqual(await fx.session.invoke("get_secure_token", { key: "accessToken" }), { ok: true, value: null });
    // Deleting what is not there is no error, and the store is saved all the same.
    fs.rmSync(storeFile());
    assert.deepEqual(await fx.session.invoke("delete_secure_token", { key: "never-there" }), { ok: true, value: null });
    assert.deepEqual(onDisk(), { empty: "" });
  });

  it("share the page's store: non-text values read as null and are replaced by texts", async () => {
    const rid = (await fx.session.invoke("plugin:store|load", { path: "store.json" })).value;
    await fx.session.invoke("plugin:store|set", { rid, key: "tarnu-token-key", value: [1, 2, 3] });
    await fx.session.invoke("plugin:store|set", { rid, key: "user", value: { id: "u" } });
    assert.deepEqual(await fx.session.invoke("get_secure_token", { key: "tarnu-token-key" }), { ok: true, value: null });
    assert.deepEqual(await fx.session.invoke("get_secure_token", { key: "user" }), { ok: true, value: null });
    await fx.session.invoke("set_secure_token", { key: "user", value: '{"id":"u"}' });
    assert.deepEqual(await fx.session.invoke("plugin:store|get", { rid, key: "user" }), { ok: true, value: ['{"id":"u"}', true] });
    // The page's unsaved change went to disk with the command's save.
    assert.deepEqual(onDisk()["tarnu-token-key"], [1, 2, 3]);
  });

  it("reject malformed arguments with the invalid args text", async () => {
    for (const [cmd, args, key] of [
      ["get_secure_token", {}, "key"],
      ["set_secure_token", { key: "k" }, "value"],
      ["set_secure_token", { key: "k", value: 5 }, "value"],
      ["delete_secure_token", { key: null }, "key"],
    ]) {
      const r = await fx.session.invoke(cmd, args);
      assert.equal(r.ok, false, cmd);
      assert.ok(r.error.startsWith(`invalid args \`${key}\` for command \`${cmd}\`: `), r.error);
    }
  });
});

// The test build's backend (`backendPort` on the loopback): served here on both loopback addresses,
// so that no other listener can take the request. Skipped when the port is taken.
// `onConnection` sees each connection before the handler does.
async function listenBackend(handler, onConnection) {
  const servers = [];
  for (const host of ["127.0.0.1", "::1"]) {
    const srv = http.createServer(handler);
    if (onConnection) srv.prependListener("connection", onConnection);
    const result = await new Promise((resolve) => {
      srv.once("error", (e) => resolve(e.code));
      srv.listen(backendPort, host, () => resolve("ok"));
    });
    if (result === "ok") servers.push(srv);
    else if (!(host === "::1" && (result === "EADDRNOTAVAIL" || result === "EAFNOSUPPORT"))) {
      for (const x of servers) x.close();
      return null;
    }
  }
  return { close: () => Promise.all(servers.map((x) => new Promise((r) => x.close(r)))) };
}

describe("native sign-in", () => {
  const requests = [];
  let replies = [];
  let backend;
  before(async () => {
    backend = await listenBackend((req, res) => {
      let body = "";
      req.on("data", (d) => (body += d));
      req.on("end", () => {
        requests.push({ method: req.method, url: req.url, type: req.headers["content-type"], body });
        const [status, type, text] = replies.shift() ?? [500, "text/plain", "no reply queued"];
        res.writeHead(status, { "Content-Type": type });
        res.end(text);
      });
    });
  });
  after(async () => {
    await backend?.close();
  });

  it("posts the Login mutation and answers with the token and the user, or the reply's error", async (t) => {
    if (!backend) return t.skip(`port ${backendPort} is in use on the loopback`);
    const token = "session=e2e-secret-cookie; Path=/; HttpOnly";
    const user = { id: "u-1", email: "a@example.org", name: "A", emailVerified: true, activeOrganizationId: null };
    const cases = [
      [
        [200, "application/json", JSON.stringify({ data: { login: { setCookieHeader: token, user } } })],
        { ok: true, value: { token, session_cookie: token, user } },
      ],
      [
        [200, "application/json", JSON.stringify({ data: { login: { setCookieHeader: token } } })],
        { ok: true, value: { token, session_cookie: token, user: null } },
      ],
      [
        [200, "application/json", JSON.stringify({ errors: [{ message: "Invalid credentials" }], data: { login: { setCookieHeader: token } } })],
        { ok: false, error: "Invalid credentials", type: "string" },
      ],
      [[401, "application/json", JSON.stringify({ message: "no" })], { ok: false, error: "Sign in failed", type: "string" }],
      [
        [200, "application/json", JSON.stringify({ data: { login: { setCookieHeader: "" } } })],
        { ok: false, error: "No session token returned from server", type: "string" },
      ],
    ];
    for (const [reply, expected] of cases) {
      replies = [reply];
      const r = await invokeOrdered(fx.session, "native_sign_in", { email: " a@example.org ", password: 'pa"ss wörd' });
      assert.deepEqual(r, expected, reply[2]);
      if (r.ok) assert.deepEqual(Object.keys(r.value), ["token", "session_cookie", "user"]);
    }
    replies = [[502, "text/html", `<html>${"é".repeat(150)}</html>`]];
    const bad = await fx.session.invoke("native_sign_in", { email: "a@example.org", password: "p" });
    assert.equal(bad.ok, false);
    // Described, not copied: a sign-in reply can carry the session or echo the password.
    assert.match(bad.error, /^error decoding response body \(status=502 Bad Gateway\): [\s\S]+ — raw: 313 bytes, not shown$/);
    assert.doesNotMatch(bad.error, /html|é/);

    assert.equal(requests.length, cases.length + 1);
    const first = requests[0];
    assert.deepEqual([first.method, first.url, first.type], ["POST", "/graphql", "application/json"]);
    assert.deepEqual(JSON.parse(first.body), {
      query:
        "mutation Login($input: LoginDto!) { login(input: $input) { setCookieHeader user { id email name emailVerified activeOrganizationId } } }",
      variables: { input: { email: " a@example.org ", password: 'pa"ss wörd' } },
    });
    assert.deepEqual(Object.keys(JSON.parse(first.body)), ["query", "variables"]);

    // Each call logs its status and size, never the token or the password.
    await waitFor(
      () =>
        fx.session
          .logText()
          .split("\n")
          .filter((l) => l.includes("native_sign_in status=")).length === requests.length,
      {
        what: "the sign-in records",
      },
    );
    assert.match(fx.session.logText(), /native_sign_in status=200 OK body=\d+/);
    assert.ok(!fx.session.logText().includes("e2e-secret-cookie"));
    assert.ok(!fx.session.logText().includes("wörd"));
  });
});
