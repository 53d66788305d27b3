// What a page of another site, or a hostile request, can make of this server: requests it
// could send without a CORS preflight are refused before anything runs, names other than
// loopback are refused, and queries that would fan out or nest without bound get 400 at once
// while the server goes on answering.
import assert from "node:assert/strict";
import http from "node:http";
import { after, before, describe, it } from "node:test";

import { DEMO_EMAIL, ok, post, signIn, startTestBackend } from "./helpers.js";

// One request with the given Host header (fetch does not let a caller set it).
function rawRequest(base, { method = "GET", path = "/health", host, headers = {}, body } = {}) {
  const url = new URL(base);
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: "127.0.0.1", port: url.port, method, path, headers: { ...headers, ...(host === undefined ? {} : { host }) }, setHost: false },
      (res) => {
        let text = "";
        res.on("data", (d) => (text += d));
        res.on("end", () => resolve({ status: res.statusCode, text }));
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

describe("requests a browser would send cross-site", () => {
  let backend;
  let base;
  before(async () => {
    backend = await startTestBackend();
    base = backend.url;
  });
  after(() => backend.close());

  it("JSON endpoints take only application/json: no other type runs anything", async () => {
    const token = await signIn(base);
    const logout = JSON.stringify({ query: "mutation Logout { logout }" });
    const signUp = JSON.stringify({ email: "csrf@example.com", password: "Passw0rd-long", name: "X" });
    const refusedTypes = ["text/plain", "text/plain;charset=UTF-8", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x", null];
    for (const type of refusedTypes) {
      const headers = { "x-desktop-cookie": token, ...(type ? { "content-type": type } : {}) };
      for (const [path, body] of [["/graphql", logout], ["/api/auth/sign-up/email", signUp], ["/api/screenshot/sync", '{"items":[]}']]) {
        const reply = await fetch(base + path, { method: "POST", headers, body });
        assert.equal(reply.status, 415, `${path} as ${type}`);
      }
    }
    // Nothing ran: the session still works and no account was made.
    assert.equal((await ok(base, "Me", {}, token)).email, DEMO_EMAIL);
    assert.equal(backend.lastCode("csrf@example.com", "email-verification"), null);
    // With the right type (and a parameter) the same requests do run.
    const reply = await post(base, "/graphql", logout, { "content-type": "application/json; charset=utf-8", "x-desktop-cookie": token });
    assert.equal(reply.status, 200, reply.text);
    assert.deepEqual(reply.json, { data: { logout: true } });
  });

  it("answers only to loopback names in Host", async () => {
    const port = new URL(base).port;
    for (const host of [`localhost:${port}`, `127.0.0.1:${port}`, `[::1]:${port}`, "LOCALHOST", "127.0.0.1"]) {
      assert.equal((await rawRequest(base, { host })).status, 200, host);
    }
    const gql = { method: "POST", path: "/graphql", headers: { "content-type": "application/json" }, body: '{"query":"{ __typename }"}' };
    const refused = ["evil.example", `evil.example:${port}`, "localhost.evil.example", "127.0.0.1.evil.example", "[::2]"];
    // A bracketed address is the whole name: nothing but a port may follow its "]".
    refused.push("[::1]evil.example", `[::1]evil.example:${port}`, "[::1].evil.example", "[::1]]", `[::1]:${port}]`, "[::1", `localhost:${port}:${port}`, `:${port}`);
    for (const host of refused) {
      assert.equal((await rawRequest(base, { host })).status, 403, host);
      const reply = await rawRequest(base, { ...gql, host });
      assert.equal(reply.status, 403, host);
      assert.equal(JSON.parse(reply.text).code, "FORBIDDEN_HOST");
    }
  });
});

describe("queries that nest or fan out without bound", () => {
  let backend;
  let base;
  let token;
  before(async () => {
    backend = await startTestBackend();
    base = backend.url;
    token = await signIn(base);
  });
  after(() => backend.close());

  const nest = (levels) => {
    let q = "id";
    for (let i = 0; i < levels; i++) q = `organizations { teamMembers { user { ${q} } } }`;
    return q;
  };

  it("are refused with 400 before they run, and the server keeps answering", async () => {
    const cases = [
      // Eleven levels through the lists (278 bytes once froze the server for minutes).
      [{ query: `{ me { ${nest(3)} } }` }, "GRAPHQL_VALIDATION_FAILED", /nested 11 levels/],
      // Shallow enough, but every level a list: a hundred thousand objects.
      [{ query: `{ getOrganizations { teamMembers { user { organizations { teamMembers { user { organizations { id } } } } } } } }` }, "GRAPHQL_VALIDATION_FAILED", /cost/],
      // The same through fragments that spread each other.
      [{ query: "query { me { ...A } } fragment A on User { organizations { teamMembers { user { ...B } } } } fragment B on User { organizations { teamMembers { user { ...A } } } }" }, "GRAPHQL_VALIDATION_FAILED", /./],
      // Nesting past anything a parser should recurse through.
      [{ query: "{ me ".repeat(20000) + "}".repeat(20000) }, "GRAPHQL_PARSE_FAILED", /./],
      [{ query: `{ ${Array.from({ length: 6000 }, (_, i) => `a${i}: __typename`).join(" ")} }` }, "GRAPHQL_PARSE_FAILED", /./],
      // Introspection fans out over every type and its fields like any list: 200 aliases of
      // it once held the whole server for seconds.
      [{ query: `{ ${Array.from({ length: 200 }, (_, i) => `s${i}: __schema { types { fields { type { ofType { fields { type { name } } } } } } }`).join(" ")} }` }, "GRAPHQL_VALIDATION_FAILED", /cost/],
      [{ query: `{ __schema { types { fields { type { ofType { fields { type { ofType { name } } } } } } } } }` }, "GRAPHQL_VALIDATION_FAILED", /nested/],
      [{ query: `{ __type(name: "User") { fields { type { fields { type { fields { type { fields { name } } } } } } } } }` }, "GRAPHQL_VALIDATION_FAILED", /./],
      // Variables nested deeper than any input of the schema.
      ['{"query":"query Q($v: LoginDto!) { __typename }","variables":{"v":' + "[".repeat(5000) + "]".repeat(5000) + "}}", "BAD_REQUEST", /nested deeper/],
    ];
    for (const [body, code, message] of cases) {
      const reply = await post(base, "/graphql", body, { "x-desktop-cookie": token });
      const what = (typeof body === "string" ? body : JSON.stringify(body)).slice(0, 100);
      assert.equal(reply.status, 400, `${what}: ${reply.text.slice(0, 200)}`);
      assert.equal(reply.json.errors[0].extensions.code, code, what);
      assert.match(reply.json.errors[0].message, message, what);
      assert.ok(!("data" in reply.json), what);
      assert.equal((await fetch(`${base}/health`)).status, 200);
    }
    // What the client itself asks stays served, up to the limits.
    const within = await post(base, "/graphql", { query: `{ me { ${nest(2)} } }` }, { "x-desktop-cookie": token });
    assert.equal(within.status, 200, within.text);
    assert.equal(within.json.data.me.organizations.length, 2);
    // So does a modest look at the schema.
    const look = await post(base, "/graphql", { query: `{ __schema { queryType { name } types { name fields { name } } } __type(name: "User") { name } }` });
    assert.equal(look.status, 200, look.text);
    assert.equal(look.json.data.__schema.queryType.name, "Query");
    assert.equal(look.json.data.__type.name, "User");
  });
});
