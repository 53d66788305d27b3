// The test gates: an operation refused while a test asks, an operation answered with a server
// error, and a reply held back after the operation has run, as a connection lost on the way back.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { op, signIn, startTestBackend } from "./helpers.js";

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
    await op(backend.url, "StopTimer", {}, token);
  });
});
