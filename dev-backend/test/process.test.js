// The backend as a program: what it prints, SIGTERM, its database file across restarts, and
// the offline switch.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { DEMO_EMAIL, DEMO_PASSWORD, PNG, authPost, ok, op, post, signIn, startTestBackend } from "./helpers.js";

const PNG_BASE64 = PNG.toString("base64");

const entry = new URL("../index.js", import.meta.url).pathname;

// Every program started here, so that none outlives a failed test.
const started = new Set();
after(() => {
  for (const child of started) child.kill("SIGKILL");
});

// Starts `node index.js` and waits for its URL line; collects its output.
function startProgram(env) {
  const child = spawn(process.execPath, [entry], { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  started.add(child);
  child.once("exit", () => started.delete(child));
  const program = { child, out: "", exited: new Promise((r) => child.once("exit", (code, signal) => r({ code, signal }))) };
  return new Promise((resolve, reject) => {
    child.stdout.on("data", (d) => {
      program.out += d;
      const url = /listening on (http:\/\/localhost:\d+)/.exec(program.out);
      const control = /offline switch: curl -X POST -H 'content-type: application\/json' (http:\/\/127\.0\.0\.1:\d+)\/offline/.exec(program.out);
      if (url && control && !program.url) {
        program.url = url[1];
        program.control = control[1];
        resolve(program);
      }
    });
    child.stderr.on("data", (d) => (program.out += d));
    program.exited.then(({ code }) => reject(new Error(`exited ${code} before listening:\n${program.out}`)));
  });
}

// The program's output reaches this process on its own path, possibly after the HTTP reply
// that followed it: wait for the code line.
async function printedCode(program, email, type) {
  const pattern = new RegExp(`${email}: ${type} code (\\d{6})`);
  for (;;) {
    const m = pattern.exec(program.out);
    if (m) return m[1];
    await new Promise((r) => program.child.stdout.once("data", r));
  }
}

async function stopProgram(program) {
  program.child.kill("SIGTERM");
  return program.exited;
}

// Whether a TCP connection to the address is accepted.
function connects(host, port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host, port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

const hasIpv6Loopback = () => Object.values(os.networkInterfaces()).flat().some((i) => i?.address === "::1");

describe("the program", () => {
  let dir;
  before(() => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), "tarnu-dev-backend-"));
  });
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  it("prints its URL and the demo account, keeps its data across a restart and ends 0 on SIGTERM", async () => {
    const db = path.join(dir, "data", "dev.db");
    const env = { PORT: "0", DEV_BACKEND_DB: db, DEV_BACKEND_CONTROL_PORT: "0" };
    let program = await startProgram(env);
    let token;
    let timer;
    let synced;
    let shot;
    try {
      assert.match(program.out, new RegExp(`demo account: ${DEMO_EMAIL} / ${DEMO_PASSWORD}`));
      const email = "kept@tarnu.dev";
      await authPost(program.url, "/sign-up/email", { email, name: "kept", password: "Kept-pass-1" });
      await authPost(program.url, "/email-otp/send-verification-otp", { email, type: "email-verification" });
      const otp = await printedCode(program, email, "email-verification");
      assert.equal((await authPost(program.url, "/email-otp/verify-email", { email, otp })).status, 200);
      token = await signIn(program.url, email, "Kept-pass-1");
      timer = await ok(program.url, "StartTimer", { dto: { note: "survives" } }, token);
      shot = {
        client_screenshot_id: "5b0a2f0e-0000-4000-8000-000000000001",
        image_base64: PNG_BASE64,
        file_name: "a.png",
        mime_type: "image/png",
        timer_id: timer.id,
        monitor_count: 1,
        open_windows: [],
        keyboard_activity: { count: 0 },
        mouse_activity: { clicks: 0, scrolls: 0 },
      };
      synced = await post(program.url, "/api/screenshot/sync", { items: [shot] }, { "x-desktop-cookie": token });
      assert.equal(synced.json.results[0].synced, true);
    } finally {
      assert.deepEqual(await stopProgram(program), { code: 0, signal: null });
    }
    assert.match(program.out, /stopped/);
    assert.ok(!program.out.includes(token), "the session token is never printed");

    // Only the owner may read the database; no temporary files are left beside it.
    assert.equal(fs.statSync(db).mode & 0o777, 0o600);
    assert.equal(fs.statSync(path.dirname(db)).mode & 0o777, 0o700);
    assert.deepEqual(fs.readdirSync(path.dirname(db)).sort(), ["dev.db", "dev.db.files"]);
    assert.equal(fs.statSync(`${db}.files`).mode & 0o777, 0o700);
    for (const f of fs.readdirSync(`${db}.files`)) assert.equal(fs.statSync(path.join(`${db}.files`, f)).mode & 0o777, 0o600);

    program = await startProgram(env);
    try {
      // The session, the registered account, its timer and the demo account are all still there.
      assert.equal((await ok(program.url, "ActiveTimer", {}, token)).id, timer.id);
      assert.equal((await ok(program.url, "Me", {}, token)).email, "kept@tarnu.dev");
      assert.ok(await signIn(program.url, DEMO_EMAIL, DEMO_PASSWORD));
      // So are the screenshot and its image, and its id answers a resend.
      const last = await (await fetch(`${program.url}/api/screenshot/last/${timer.id}`, { headers: { authorization: `Bearer ${token}` } })).json();
      assert.equal(last.id, synced.json.results[0].id);
      assert.equal(Buffer.from(await (await fetch(program.url + last.image_url)).arrayBuffer()).toString("base64"), PNG_BASE64);
      const resent = await post(program.url, "/api/screenshot/sync", { items: [shot] }, { "x-desktop-cookie": token });
      assert.equal(resent.json.results[0].id, last.id);
      const demos = await ok(program.url, "GetOrganizationsForOffline", {}, await signIn(program.url));
      assert.deepEqual(demos.map((o) => o.name), ["Tarnu Demo", "Northwind Studio"], "the demo data is made once, not at every start");
    } finally {
      await stopProgram(program);
    }
  });

  it("refuses a port that is not a number", async () => {
    const child = spawn(process.execPath, [entry], { env: { ...process.env, PORT: "forty" }, stdio: "pipe" });
    let err = "";
    child.stderr.on("data", (d) => (err += d));
    const code = await new Promise((r) => child.once("exit", r));
    assert.equal(code, 2);
    assert.match(err, /PORT must be a port number/);
  });

  it("the offline switch closes both loopback addresses and opens them again on the same port", async () => {
    const program = await startProgram({ PORT: "0", DEV_BACKEND_DB: ":memory:", DEV_BACKEND_CONTROL_PORT: "0" });
    try {
      const port = Number(new URL(program.url).port);
      const hosts = hasIpv6Loopback() ? ["127.0.0.1", "::1"] : ["127.0.0.1"];
      const token = await signIn(program.url);
      const state = async (p, method = "POST") =>
        (await fetch(program.control + p, { method, headers: method === "POST" ? { "content-type": "application/json" } : {} })).json();

      // The switch names the backend it belongs to.
      const on = { reachable: true, service: "tarnu-dev-backend", port };
      const off = { ...on, reachable: false };
      assert.deepEqual(await state("/state", "GET"), on);
      // A page of another site can POST text/plain or a form without a preflight: refused.
      for (const type of ["text/plain", "application/x-www-form-urlencoded", undefined]) {
        const refused = await fetch(program.control + "/offline", { method: "POST", headers: type ? { "content-type": type } : {} });
        assert.equal(refused.status, 415, String(type));
      }
      assert.deepEqual(await state("/state", "GET"), on);
      assert.deepEqual(await state("/offline"), off);
      for (const host of hosts) assert.equal(await connects(host, port), false, host);
      await assert.rejects(fetch(`${program.url}/health`, { method: "HEAD" }));
      assert.deepEqual(await state("/offline"), off);

      assert.deepEqual(await state("/online"), on);
      for (const host of hosts) assert.equal(await connects(host, port), true, host);
      assert.equal((await fetch(`${program.url}/health`, { method: "HEAD" })).status, 200);
      // Sessions outlive the outage.
      assert.equal((await ok(program.url, "Me", {}, token)).email, DEMO_EMAIL);
      assert.match(program.out, /offline: not accepting connections[\s\S]*reachable again/);
    } finally {
      await stopProgram(program);
    }
  });
});

describe("going offline in process", () => {
  it("ends the pooled keep-alive connections: requests fail until it is reachable again", async () => {
    const backend = await startTestBackend();
    try {
      const token = await signIn(backend.url);
      const pooled = await op(backend.url, "Me", {}, token);
      assert.equal(pooled.status, 200);
      await backend.setReachable(false);
      await assert.rejects(op(backend.url, "Me", {}, token));
      await backend.setReachable(true);
      assert.equal((await op(backend.url, "Me", {}, token)).json.data.me.email, DEMO_EMAIL);
    } finally {
      await backend.close();
    }
  });

  it("holding its port: every connection fails, the port cannot be taken, and it comes back", async () => {
    const backend = await startTestBackend();
    try {
      const token = await signIn(backend.url);
      assert.equal((await op(backend.url, "Me", {}, token)).status, 200);
      await backend.setReachable(false, { holdPort: true });
      assert.equal(backend.reachable, false);
      await assert.rejects(op(backend.url, "Me", {}, token));
      await assert.rejects(fetch(`${backend.url}/health`, { method: "HEAD" }));
      const other = net.createServer();
      await assert.rejects(
        new Promise((resolve, reject) => {
          other.once("error", reject);
          other.listen({ port: backend.port, host: "127.0.0.1", exclusive: true }, resolve);
        }),
        { code: "EADDRINUSE" },
      );
      await backend.setReachable(true);
      assert.equal((await op(backend.url, "Me", {}, token)).json.data.me.email, DEMO_EMAIL);
    } finally {
      await backend.close();
    }
  });
});
