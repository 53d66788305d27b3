// A backend that holds its answer to one operation, in the real program against the development
// backend: a click made while a request of a sync run hangs is answered on screen once that
// request times out, and what it asked for reaches the backend once it answers again; and a resume and a stop pressed
// while the run's read of the timer is held leave nothing running once the answer is let go: no
// screenshot is taken after the stop, and the window's close request ends the program. Every case
// prints what the backend counted after each click.
import assert from "node:assert/strict";
import path from "node:path";
import { describe, it } from "node:test";

import {
  backendTimers,
  buildDir,
  CAPTURE_FLOOR,
  closeRequestTool,
  controllerState,
  DEMO,
  hasDevBackend,
  invokeOk,
  offlineSteps,
  pageHelpers,
  PROBE_WAIT_MS,
  runTool,
  sessionDb,
  sqliteRows,
  useProgramFixture,
  waitFor,
} from "./harness.mjs";

const artifacts = path.join(buildDir, "artifacts", "held-backend");
const ms = (iso) => Date.parse(iso);
const TASK = "Implement sign-in";
// The interface gives up on a request after 10 s; the click's answer is waited for well past it.
const ANSWER_WAIT_MS = 45000;

describe("a backend that holds an answer", { skip: !hasDevBackend && "dev-backend/ is not in this checkout" }, () => {
  const fx = useProgramFixture({ backend: true, session: { args: [CAPTURE_FLOOR] }, setup: () => signIn(DEMO.email, DEMO.password) });

  const helpers = pageHelpers(() => fx.session, artifacts);
  const { text, find, waitText, click, clock, signIn, press, pick } = helpers;
  const store = () => fx.backend.store;
  const { timersSince, openTimers, reached, clicked } = backendTimers(fx);

  const { goOffline, goOnline, startTimer, work, clockAtLeast } = offlineSteps(fx, helpers, TASK);
  const settled = () => waitFor(() => openTimers().length === 0, { what: "nothing open at the backend", timeout: 2 * PROBE_WAIT_MS });

  it("a click while a sync run's booking hangs is answered once the request times out, and the stop reaches the backend", async (t) => {
    const mark = store().nowIso();
    await startTimer("Held booking");
    clicked(t, mark, "Start");
    await clockAtLeast(2);
    await click("Pause");
    await find("//button[normalize-space()='Resume']", "the card paused");
    clicked(t, mark, "Pause");
    await goOffline();
    await click("Resume");
    await find("//button[normalize-space()='Pause']", "the card resumed offline");
    clicked(t, mark, "Resume (offline)");
    await work(3);
    // The stretch worked offline beside the paused timer is booked by CreateTimerEntry, whose
    // answer never comes.
    const hold = fx.backend.holdReplies("CreateTimerEntry");
    try {
      await goOnline();
      await reached(hold, "CreateTimerEntry");
      clicked(t, mark, "the return (booking held)");
      const pressedAt = Date.now();
      await click("Stop");
      await waitFor(async () => (await text()).includes("Ready to clock in?"), { what: "the stop answered on screen", timeout: ANSWER_WAIT_MS });
      t.diagnostic(`the stop was answered on screen ${((Date.now() - pressedAt) / 1000).toFixed(1)} s after the click, the booking still held`);
      clicked(t, mark, "Stop (booking held)");
      // The stop is not lost: once the backend answers again, it has it.
      hold.release();
      await settled();
      clicked(t, mark, "the stop reached the backend");
      const stoppedAt = Date.now();
      const rows = timersSince(mark);
      const booked = rows.reduce((sum, r) => sum + r.accumulated_seconds, 0);
      const worked = (stoppedAt - ms(rows[0].start_time)) / 1000;
      t.diagnostic(`${booked} s booked for at most ${worked.toFixed(1)} s from the start to the backend's stop`);
      assert.ok(rows.every((r) => r.status === "STOPPED"), JSON.stringify(rows.map((r) => r.status)));
    } finally {
      hold.release();
    }
  });

  it("a resume and a stop pressed while the run's read of the timer is held: after the stop no screenshot is taken, and closing ends the program", async (t) => {
    const mark = store().nowIso();
    await startTimer("Held read");
    clicked(t, mark, "Start");
    await clockAtLeast(2);
    await goOffline();
    await click("Pause");
    await find("//button[normalize-space()='Resume']", "the card paused offline");
    clicked(t, mark, "Pause (offline)");
    // The sync run at the return reads the backend's timer before it sends the queued pause.
    const hold = fx.backend.holdReplies("ActiveTimer");
    let stopAt;
    try {
      await goOnline();
      await reached(hold, "ActiveTimer");
      await click("Resume");
      clicked(t, mark, "Resume (read held)");
      await click("Stop");
      stopAt = Date.now();
      clicked(t, mark, "Stop (read held)");
    } finally {
      hold.release();
    }
    await waitText("Ready to clock in?");
    await settled();
    clicked(t, mark, "the read let go");
    const db = sessionDb(fx.session);
    // Whatever order the released actions took, the program has neither a capture nor a timer
    // running once the backend has them all, and the close request ends it.
    await waitFor(async () => (await invokeOk(fx.session, "get_screenshot_status")) === "Stopped", { what: "the capture stopped", timeout: PROBE_WAIT_MS });
    assert.equal(await invokeOk(fx.session, "get_timer_status"), "Stopped");
    assert.equal(await runTool(closeRequestTool, ["Tarnu"], fx.session.env), 0);
    await waitFor(() => !fx.session.programAlive(), { what: "the close request to end the program", timeout: PROBE_WAIT_MS });
    const all = sqliteRows(db, "SELECT id, timer_id, capture_time FROM screenshots ORDER BY capture_time");
    assert.ok(all.every((r) => Number.isFinite(ms(r.capture_time))), JSON.stringify(all));
    const after = all.filter((r) => ms(r.capture_time) > stopAt);
    t.diagnostic(`${all.length} screenshot(s) taken in all, ${after.length} after the stop`);
    assert.deepEqual(after, []);
  });
});
