// The test gates: an operation refused while a test asks, an operation answered with a server
// error, a reply held back after the operation has run, as a connection lost on the way back, and
// a request dropped before it runs, as a connection lost on the way there; and the screenshot sync
// answered with a server error.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { after, before, describe, it } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { OPERATIONS, ok, op, PNG, post, signIn, startTestBackend } from "./helpers.js";

// Resolves once `pred` holds; the server sees a client's closed connection a moment after it.
async function waitUntil(pred, timeoutMs = 5000) {
  const end = performance.now() + timeoutMs;
  while (!pred()) {
    if (performance.now() > end) throw new Error("timed out");
    await sleep(10);
  }
}

describe("test gates", () => {
  let backend;
  let token;
  before(async () => {
    backend = await startTestBackend();
    token = await signIn(backend.url);
  });
  after(() => backend.close());

  it("a refused operation changes nothing until the refusal is lifted", async () => {
    backend.refuseOperation("StartTimer", "Service busy");
    const refused = await op(backend.url, "StartTimer", { dto: {} }, token);
    assert.equal(refused.json.errors[0].message, "Service busy");
    assert.equal((await op(backend.url, "ActiveTimer", {}, token)).json.data.activeTimer, null);
    backend.refuseOperation("StartTimer", null);
    const started = await op(backend.url, "StartTimer", { dto: {} }, token);
    assert.equal(started.json.data.startTimer.status, "ACTIVE");
    await op(backend.url, "StopTimer", {}, token);
  });

  // [gate, operation failed, operation left alone]
  const failures = [
    ["StartTimer", "StartTimer", "ActiveTimer"],
    ["*", "StartTimer", null],
  ];
  for (const [name, failed, spared] of failures) {
    it(`an operation failed with 500 (gate "${name}") runs nothing until released`, async () => {
      const gate = backend.failOperation(name);
      try {
        const first = await op(backend.url, failed, { dto: {} }, token);
        assert.equal(first.status, 500);
        assert.equal(first.json.errors[0].extensions.code, "INTERNAL_SERVER_ERROR");
        assert.equal((await op(backend.url, failed, { dto: {} }, token)).status, 500);
        if (spared) assert.equal((await op(backend.url, spared, {}, token)).json.data.activeTimer, null);
        else assert.equal((await op(backend.url, "ActiveTimer", {}, token)).status, 500);
        assert.equal(gate.answered, spared ? 2 : 3);
      } finally {
        gate.release();
      }
      assert.equal((await op(backend.url, "ActiveTimer", {}, token)).json.data.activeTimer, null, "nothing started while failing");
      const started = await op(backend.url, "StartTimer", { dto: {} }, token);
      assert.equal(started.status, 200);
      assert.equal(started.json.data.startTimer.status, "ACTIVE");
      assert.equal(gate.answered, spared ? 2 : 3, "no 500 after the release");
      await op(backend.url, "StopTimer", {}, token);
    });
  }

  it("a failed screenshot sync answers 500 and stores nothing until released; then each item once", async () => {
    const timerId = (await ok(backend.url, "StartTimer", { dto: {} }, token)).id;
    const items = [0, 1].map(() => ({
      client_screenshot_id: crypto.randomUUID(),
      image_base64: PNG.toString("base64"),
      file_name: "shot.png",
      mime_type: "image/png",
      timer_id: timerId,
      monitor_count: 1,
      open_windows: [],
      keyboard_activity: { count: 3 },
      mouse_activity: { clicks: 1, scrolls: 0 },
      capture_time: new Date().toISOString(),
    }));
    const sync = () => post(backend.url, "/api/screenshot/sync", { items }, { "x-desktop-cookie": token, "x-client-type": "desktop" });
    const stored = () => backend.store.all("SELECT client_screenshot_id FROM screenshots WHERE timer_id = ?", [timerId]).length;
    const gate = backend.failScreenshotSync();
    try {
      for (let i = 0; i < 2; i++) {
        const failed = await sync();
        assert.equal(failed.status, 500);
        assert.equal(failed.json.code, "INTERNAL_SERVER_ERROR");
      }
      // Only the screenshot sync fails.
      assert.equal((await op(backend.url, "ActiveTimer", {}, token)).json.data.activeTimer.id, timerId);
      assert.equal(gate.answered, 2);
      assert.equal(stored(), 0);
    } finally {
      gate.release();
    }
    const taken = await sync();
    assert.equal(taken.status, 200);
    assert.deepEqual(taken.json.results.map((r) => r.synced), [true, true]);
    assert.equal(stored(), 2);
    assert.equal(gate.answered, 2, "no 500 after the release");
    await op(backend.url, "StopTimer", {}, token);
  });

  it("a held reply: the operation has run when `reached` settles, and its reply follows the release", async () => {
    const hold = backend.holdReplies("StartTimer");
    let answered = false;
    const reply = op(backend.url, "StartTimer", { dto: {} }, token).then((r) => ((answered = true), r));
    await hold.reached;
    const open = (await op(backend.url, "ActiveTimer", {}, token)).json.data.activeTimer;
    assert.equal(open.status, "ACTIVE");
    assert.equal(answered, false);
    hold.release();
    assert.equal((await reply).json.data.startTimer.id, open.id);
    assert.equal(hold.abandoned, 0);
    await op(backend.url, "StopTimer", {}, token);
  });

  it("a held reply whose client gives up is counted as abandoned; the operation stays done", async () => {
    const hold = backend.holdReplies("StartTimer");
    const waiting = new AbortController();
    const reply = fetch(`${backend.url}/graphql`, {
      method: "POST",
      headers: { "content-type": "application/json", "x-desktop-cookie": token },
      body: JSON.stringify({ operationName: "StartTimer", variables: { dto: {} }, query: OPERATIONS.StartTimer }),
      signal: waiting.signal,
    });
    await hold.reached;
    waiting.abort();
    await assert.rejects(reply, { name: "AbortError" });
    await waitUntil(() => hold.abandoned === 1);
    hold.release();
    assert.equal((await op(backend.url, "ActiveTimer", {}, token)).json.data.activeTimer.status, "ACTIVE");
    await op(backend.url, "StopTimer", {}, token);
  });

  it("a dropped operation closes the connection with nothing run until released; other operations are served", async () => {
    const gate = backend.dropOperation("StartTimer");
    try {
      await assert.rejects(op(backend.url, "StartTimer", { dto: {} }, token), /fetch failed/);
      await assert.rejects(op(backend.url, "StartTimer", { dto: {} }, token), /fetch failed/);
      assert.equal((await op(backend.url, "ActiveTimer", {}, token)).json.data.activeTimer, null, "nothing started");
      assert.equal(gate.dropped, 2);
    } finally {
      gate.release();
    }
    const started = await op(backend.url, "StartTimer", { dto: {} }, token);
    assert.equal(started.json.data.startTimer.status, "ACTIVE");
    assert.equal(gate.dropped, 2, "nothing dropped after the release");
    assert.ok(backend.lines.some((l) => l === "POST /graphql StartTimer dropped"));
    await op(backend.url, "StopTimer", {}, token);
  });
});
