// The offline queue's edges in the real program against the development backend: a timer begun
// offline and stopped once the connection is back but before the backend has taken it; a
// server timer paused offline (the clock holds what it showed); a server timer paused online and
// worked on offline; and a kill between the backend starting the carrying timer and the program
// saving its id. Each ends with the seconds at the backend compared with the seconds worked.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";

import { buildDir, CAPTURE_FLOOR, controllerState, DEMO, hasDevBackend, pageHelpers, PROBE_WAIT_MS, useProgramFixture, waitFor } from "./harness.mjs";

const artifacts = path.join(buildDir, "artifacts", "offline-queue");

const ms = (iso) => Date.parse(iso);
const wholeSeconds = (fromIso, toIso) => Math.floor((ms(toIso) - ms(fromIso)) / 1000);

describe("the offline queue in the real program", { skip: !hasDevBackend && "dev-backend/ is not in this checkout" }, () => {
  const fx = useProgramFixture({ backend: true, session: { args: [CAPTURE_FLOOR] }, setup: () => signIn(DEMO.email, DEMO.password) });

  const { text, find, shot, waitText, click, press, clock, signIn } = pageHelpers(() => fx.session, artifacts);
  const controller = () => controllerState(fx.session);
  const demoId = () => fx.backend.store.get("SELECT id FROM users WHERE email = ?", [DEMO.email]).id;
  const timersSince = (mark) =>
    fx.backend.store.all("SELECT * FROM timers WHERE user_id = ? AND created_at >= ? ORDER BY created_at", [demoId(), mark]);
  const openTimers = () => fx.backend.store.all("SELECT * FROM timers WHERE user_id = ? AND status IN ('ACTIVE', 'PAUSED')", [demoId()]);
  const queue = () => JSON.parse(JSON.parse(fs.readFileSync(path.join(fx.session.appDir(), "store.json"), "utf8")).timerQueue ?? "[]");
  const entry = (id) => queue().find((e) => e.id === id);

  const goOffline = async () => {
    await fx.backend.setReachable(false);
    await waitFor(async () => (await controller())?.isOnline === false, { what: "the program to notice it is offline", timeout: PROBE_WAIT_MS });
  };
  const goOnline = async () => {
    await fx.backend.setReachable(true);
    await waitFor(async () => (await controller())?.isOnline === true, { what: "the program to notice it is online", timeout: PROBE_WAIT_MS });
  };
  const startTimer = async (note, offline) => {
    const before = new Set(queue().map((e) => e.id));
    await click("Clock In");
    await waitText("Start New Timer");
    await (await find("//textarea[not(@disabled)]", "the note field")).sendKeys(note);
    await press("Start Timer");
    await find("//button[normalize-space()='Pause']", "the running timer's card");
    if (!offline) return null;
    return waitFor(() => queue().find((e) => !before.has(e.id)), { what: `the offline timer "${note}" queued` });
  };
  const clockAtLeast = (n) => waitFor(async () => ((await clock()) ?? 0) >= n, { what: `the clock at ${n} s` });
  // Nothing of the demo account open at the backend, nothing queued: the next case starts clean.
  const settled = async () => {
    await waitText("Ready to clock in?");
    await waitFor(() => openTimers().length === 0 && queue().every((e) => e.origin !== "offline"), { what: "nothing open" });
  };

  it("a timer begun offline and stopped once online, before the backend took it: stopped, booked once, never started", async (t) => {
    const mark = fx.backend.store.nowIso();
    await goOffline();
    const first = await startTimer("Queue only", true);
    await clockAtLeast(3);
    // Online again, but the backend will not start the carrying timer yet.
    fx.backend.refuseOperation("StartTimer", "Service busy");
    try {
      await goOnline();
      await waitFor(() => (entry(first.id)?.attempts ?? 0) >= 1, { what: "a refused reconciliation" });
      assert.equal((await controller()).timerId, first.id, "the queued timer is still on screen");
      assert.ok(!(await text()).includes("Offline Mode"));
      await shot("01-online-queue-only-running");
      await click("Stop");
      await waitText("Timer stopped successfully!");
      assert.ok(!(await text()).includes("Timer was already stopped"));
      await waitText("Ready to clock in?");
    } finally {
      fx.backend.refuseOperation("StartTimer", null);
    }
    const rows = await waitFor(() => (timersSince(mark).length >= 1 && queue().length === 0 ? timersSince(mark) : null), {
      what: "the stopped timer booked",
      timeout: PROBE_WAIT_MS,
    });
    assert.equal(rows.length, 1, JSON.stringify(rows));
    assert.equal(rows[0].status, "STOPPED");
    assert.equal(rows[0].start_time, new Date(ms(first.startTime)).toISOString());
    const worked = wholeSeconds(first.startTime, rows[0].end_time);
    t.diagnostic(`booked ${rows[0].accumulated_seconds} s for ${worked} s worked`);
    assert.equal(rows[0].accumulated_seconds, worked);
    assert.equal((await controller()).isActive, false);
    assert.deepEqual(openTimers(), []);
  });

  it("a server timer paused offline: the clock holds what it showed; the stop reaches the backend", async (t) => {
    const mark = fx.backend.store.nowIso();
    await startTimer("Server timer", false);
    await clockAtLeast(3);
    await goOffline();
    const shownBefore = await clock();
    await click("Pause");
    await waitText("You're offline. Timer will pause when connection is restored.");
    await waitText("Paused");
    const shownAfter = await clock();
    t.diagnostic(`${shownBefore} s shown before the pause, ${shownAfter} s after`);
    assert.ok(shownAfter >= shownBefore, `the clock went back from ${shownBefore} s to ${shownAfter} s`);
    await shot("02-offline-server-timer-paused");
    await click("Stop");
    await waitText("Ready to clock in?");
    await goOnline();
    const rows = await waitFor(() => (openTimers().length === 0 && queue().length === 0 ? timersSince(mark) : null), {
      what: "the stop at the backend",
      timeout: PROBE_WAIT_MS,
    });
    assert.equal(rows.length, 1);
    // The contract's limit: the stop reaches the backend at the reconnection.
    t.diagnostic(`booked ${rows[0].accumulated_seconds} s; ${shownAfter} s worked before the pause`);
    assert.ok(rows[0].accumulated_seconds >= shownAfter);
  });

  it("a server timer paused online and worked on offline: the offline stretch is booked exactly, the paused time as it was", async (t) => {
    const mark = fx.backend.store.nowIso();
    await startTimer("Paused online", false);
    await clockAtLeast(3);
    await click("Pause");
    await waitText("Timer paused successfully!");
    const server = openTimers()[0];
    assert.equal(server.status, "PAUSED");
    await goOffline();
    await click("Resume");
    await waitText("You're offline. Timer will resume when connection is restored.");
    const resumed = queue().find((e) => e.id === server.id);
    const shown = await clock();
    await clockAtLeast(shown + 5);
    await click("Stop");
    await waitText("Ready to clock in?");
    const stopped = await waitFor(() => (queue()[0]?.action === "STOPPED" ? queue()[0] : null), { what: "the stop queued" });
    const [resumeAt, stopAt] = stopped.actions.map((a) => a.at);
    assert.deepEqual(
      stopped.actions.map((a) => a.action),
      ["RESUME", "STOPPED"],
    );
    assert.ok(resumed);
    await goOnline();
    const rows = await waitFor(
      () => {
        const r = timersSince(mark);
        return r.length >= 2 && openTimers().length === 0 && queue().length === 0 ? r : null;
      },
      { what: "the offline stretch booked and the timer stopped", timeout: PROBE_WAIT_MS },
    );
    assert.equal(rows.length, 2, JSON.stringify(rows));
    const timer = rows.find((r) => r.id === server.id);
    const stretch = rows.find((r) => r.id !== server.id);
    assert.equal(timer.status, "STOPPED");
    assert.equal(timer.accumulated_seconds, server.accumulated_seconds, "nothing added to the paused timer");
    assert.equal(stretch.start_time, resumeAt);
    assert.equal(stretch.end_time, stopAt);
    const worked = server.accumulated_seconds + wholeSeconds(resumeAt, stopAt);
    const bookedTotal = timer.accumulated_seconds + stretch.accumulated_seconds;
    t.diagnostic(`booked ${bookedTotal} s for ${worked} s worked`);
    assert.equal(bookedTotal, worked);
  });

  it("killed after the backend started the carrying timer but before its id was saved: that timer is taken, no second one", async (t) => {
    const mark = fx.backend.store.nowIso();
    await goOffline();
    const first = await startTimer("Through a kill", true);
    await clockAtLeast(3);
    const hold = fx.backend.holdReplies("StartTimer");
    let released = false;
    try {
      await fx.backend.setReachable(true);
      await hold.reached;
      // The backend has made the timer; the program never hears of it.
      process.kill(fx.session.pid, "SIGKILL");
      await waitFor(() => !fx.session.programAlive(), { what: "the program to die" });
    } finally {
      hold.release();
      released = true;
    }
    assert.ok(released);
    const made = openTimers();
    assert.equal(made.length, 1);
    assert.ok(entry(first.id)?.startingAt, "the intent was saved before the request");
    assert.equal(entry(first.id).runningServerId, undefined);
    await fx.restart();
    await waitFor(async () => (await controller())?.timerId === made[0].id, { what: "the backend's timer taken up", timeout: PROBE_WAIT_MS });
    const rows = timersSince(mark);
    assert.equal(rows.length, 2, JSON.stringify(rows));
    const entryRow = rows.find((r) => r.status === "STOPPED");
    assert.deepEqual(
      openTimers().map((r) => r.id),
      [made[0].id],
      "one timer carries it on",
    );
    // The offline stretch ends where the carrying timer begins: no second counted twice.
    assert.ok(ms(entryRow.end_time) <= ms(made[0].start_time) + 1000, `${entryRow.end_time} ends after ${made[0].start_time}`);
    t.diagnostic(`booked ${entryRow.accumulated_seconds} s offline, carrying timer from ${made[0].start_time}`);
    await shot("03-after-kill-carried-on");
    await click("Stop");
    await settled();
  });
});
