// Telling the development backend, online or switched offline, from another service on its port.
import assert from "node:assert/strict";
import http from "node:http";
import net from "node:net";
import { after, describe, it } from "node:test";

import { identifyBackend as identifyWithin } from "../src/identify.js";
import { startTestBackend } from "./helpers.js";

// Every service here answers, or refuses at once: the time allowed for an answer is not what is
// tested, and the 2 s that suits `scripts/run` is too short on a machine loaded by builds.
const identifyBackend = (url, options) => identifyWithin(url, { timeoutMs: 60_000, ...options });

const closers = [];
after(() => Promise.all(closers.map((c) => c())));

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolve(server.address().port));
  });
}

// An HTTP service that is not the development backend, answering every path with `status`.
async function foreignHttp(status, body) {
  const server = http.createServer((req, res) => {
    res.writeHead(status, { "content-type": "application/json" });
    res.end(JSON.stringify(body));
  });
  const port = await listen(server);
  closers.push(() => new Promise((r) => server.close(r)));
  return port;
}

// A TCP service that does not speak HTTP: it sends a greeting and closes.
async function foreignTcp() {
  const server = net.createServer((socket) => socket.end("SSH-2.0-banner\r\n"));
  const port = await listen(server);
  closers.push(() => new Promise((r) => server.close(r)));
  return port;
}

// A port nothing listens on (bound, read, released).
async function freePort() {
  const server = net.createServer();
  const port = await listen(server);
  await new Promise((r) => server.close(r));
  return port;
}

async function backendWithSwitch() {
  const backend = await startTestBackend({ controlPort: 0 });
  closers.push(() => backend.close());
  return { backend, controlPort: Number(new URL(backend.controlUrl).port) };
}

describe("identifyBackend", () => {
  it("finds the development backend online, and switched offline through its switch", async () => {
    const { backend, controlPort } = await backendWithSwitch();
    assert.deepEqual(await identifyBackend(backend.url, { controlPort }), { state: "online" });
    await backend.setReachable(false);
    assert.deepEqual(await identifyBackend(backend.url, { controlPort }), { state: "offline", controlUrl: backend.controlUrl });
    // Without knowing where the switch is, a closed port is just a closed port.
    assert.deepEqual(await identifyBackend(backend.url, { controlPort: null }), { state: "none" });
    await backend.setReachable(true);
    assert.deepEqual(await identifyBackend(backend.url, { controlPort }), { state: "online" });
  });

  it("names what else holds the backend's or the switch's port", async () => {
    const { backend: otherBackend, controlPort: otherSwitch } = await backendWithSwitch();
    const cases = [
      [
        "an HTTP service answering 200 with JSON",
        { backend: await foreignHttp(200, { status: "ok" }) },
        "other",
        /HTTP 200, not as the development backend/,
      ],
      ["an HTTP service answering 404", { backend: await foreignHttp(404, {}) }, "other", /HTTP 404/],
      ["a service that does not speak HTTP", { backend: await foreignTcp() }, "other", /health: /],
      [
        "nothing on the port, something else on the switch's",
        { backend: await freePort(), control: await foreignHttp(200, { reachable: false }) },
        "switch-taken",
        /not as the development backend's switch/,
      ],
      [
        "nothing on the port, another backend's switch on the switch's",
        { backend: await freePort(), control: otherSwitch },
        "switch-taken",
        new RegExp(`backend on port ${otherBackend.port}`),
      ],
      ["nothing on either", { backend: await freePort(), control: await freePort() }, "none", null],
    ];
    for (const [name, ports, state, detail] of cases) {
      const found = await identifyBackend(`http://localhost:${ports.backend}`, { controlPort: ports.control ?? null });
      assert.equal(found.state, state, name);
      if (detail) assert.match(found.detail, detail, name);
    }
  });
});
