// Queued work while the backend is reachable but failing, in the real program against the
// development backend: a sign-out whose stop waits behind a stretch worked offline still
// stops the timer once the backend answers again, with nobody signing in; a stop given while the
// backend answers 500 reaches it within seconds of the errors ending; and a booking whose answer
// was lost before a second drop counts on the clock. Every case prints, per entry, the seconds the
// backend counted after each click, against the seconds worked.
import assert from "node:assert/strict";
import path from "node:path";
import { beforeEach, describe, it } from "node:test";

import { buildDir, CAPTURE_FLOOR, controllerState, DEMO, hasDevBackend, offlineSteps,
  pageHelpers, PROBE_WAIT_MS, sessionDb, sqliteRows, timerQueue, useProgramFixture, waitFor } from "./harness.mjs";

const artifacts = path.join(buildDir, "artifacts", "offline-fifth");
const ms = (iso) => Date.parse(iso);
const TASK = "Implement sign-in";
// The longest a piece of queued work waits for its next try while online, with room for a slow
// machine: every wait for the backend to take queued work allows this much.
const QUEUED_WAIT_MS = 2 * PROBE_WAIT_MS;

describe("queued work while the backend fails", { skip: !hasDevBackend && "dev-backend/ is not in this checkout" }, () => {
  const fx = useProgramFixture({ backend: true, session: { args: [CAPTURE_FLOOR] }, setup: () => signIn(DEMO.email, DEMO.password) });

  const helpers = pageHelpers(() => fx.session, artifacts);
  const { text, find, shot, waitText, click, clock, signIn, signOut, press, pick } = helpers;
  const controller = () => controllerState(fx.session);
  const store = () => fx.backend.store;
  const demo = () => store().get("SELECT id FROM users WHERE email = ?", [DEMO.email]);
  const timersSince = (mark) => store().all("SELECT * FROM timers WHERE user_id = ? AND created_at >= ? ORDER BY start_time", [demo().id, mark]);
  const openTimers = () => store().all("SELECT * FROM timers WHERE user_id = ? AND status IN ('ACTIVE', 'PAUSED')", [demo().id]);
  const timer = (id) => store().get("SELECT * FROM timers WHERE id = ?", [id]);
  const nameOf = (table, id) => (id ? store().get(`SELECT name FROM ${table} WHERE id = ?`, [id])?.name : null) ?? "-";
  const queue = () => timerQueue(fx.session);
  const serverEntry = (id) => (queue() ?? []).find((e) => e.id === id);

  const { goOffline, goOnline, startTimer, work, clockAtLeast } = offlineSteps(fx, helpers, TASK);
  const isOnline = async () => (await controller())?.isOnline;
  const shows = { Pause: "Resume", Resume: "Pause" };
  // Clicks `action`; resolves with the moments just before the click and once its outcome shows.
  const act = async (action) => {
    const pressedAt = Date.now();
    await click(action);
    if (action === "Stop") await waitText("Ready to clock in?");
    // The card shows a pause at the click; its button is usable again once the pause has been
    // given to the backend or kept in the queue.
    else await find(`//button[normalize-space()='${shows[action]}'][not(@disabled)]`, `the card after ${action}`);
    return { pressedAt, doneAt: Date.now() };
  };
  const settled = () =>
    waitFor(() => openTimers().length === 0 && queue()?.length === 0, { what: "nothing open, nothing queued", timeout: QUEUED_WAIT_MS });

  // Each case begins signed in, online, with no timer, whatever the case before it left.
  beforeEach(async () => {
    await fx.backend.setReachable(true);
    if ((await text()).includes("Enter your credentials to access your account")) await signIn(DEMO.email, DEMO.password);
    await waitFor(async () => (await isOnline()) === true, { what: "the program online", timeout: PROBE_WAIT_MS });
    if (!(await text()).includes("Ready to clock in?")) await act("Stop");
    await settled();
  });

  // What the backend counted after a click: per entry its moments, exact and whole seconds,
  // organization and task; returns the sum of seconds booked.
  const report = (t, label, rows, worked) => {
    for (const r of rows) {
      const exact = r.end_time ? (ms(r.end_time) - ms(r.start_time)) / 1000 : null;
      t.diagnostic(
        `  ${r.status} ${r.start_time} .. ${r.end_time ?? "(open)"}: ${exact?.toFixed(3) ?? "-"} s between, ${r.accumulated_seconds} s counted; ` +
          `organization "${nameOf("organizations", r.organization_id)}", task "${nameOf("tasks", r.task_id)}"`,
      );
    }
    const booked = rows.reduce((sum, r) => sum + r.accumulated_seconds, 0);
    t.diagnostic(`${label}: ${booked} s booked${worked ? ` for ${worked[0].toFixed(3)}..${worked[1].toFixed(3)} s worked` : ""}`);
    return booked;
  };
  // Booked within the whole seconds the backend counts (each entry may lose a fraction) of the
  // span worked, which the test knows between two moments.
  const assertBooked = (booked, rows, [least, most]) => {
    assert.ok(booked >= Math.floor(least) - rows.length && booked <= Math.ceil(most), `${booked} s booked for ${least}..${most} s worked`);
  };
  // Each entry in the organization and with the task of `paused`; none shorter than a second.
  const assertPlaced = (rows, paused) => {
    for (const r of rows) {
      assert.deepEqual(
        { organization: r.organization_id, task: r.task_id },
        { organization: paused.organization_id, task: paused.task_id },
        `${r.status} ${r.start_time} placed as its timer`,
      );
      if (r.end_time) assert.ok(ms(r.end_time) - ms(r.start_time) >= 1000, `${r.start_time} .. ${r.end_time} is shorter than a second`);
    }
  };

  // Paused online, resumed offline and worked on: the server timer paused, a stretch in the
  // queue. Returns the paused timer and the moment of the resume given offline.
  const pausedOnlineResumedOffline = async (t, mark, note) => {
    await startTimer(note);
    await clockAtLeast(2);
    await act("Pause");
    const [paused] = openTimers();
    assert.equal(paused.status, "PAUSED");
    report(t, "after Pause (online)", timersSince(mark));
    await goOffline();
    await act("Resume");
    const resumeAt = serverEntry(paused.id).actions.find((a) => a.action === "RESUME").at;
    report(t, "after Resume (offline)", timersSince(mark));
    await work(4);
    return { paused, resumeAt };
  };
  // Back online while the GraphQL operation `name` ("*": every one) gets a 500, once the program's
  // run has met one: the stretch stays queued. Returns the gate.
  const onlineWhileFailing = async (paused, name) => {
    const failing = fx.backend.failOperation(name);
    await goOnline();
    await waitFor(() => failing.answered > 0, { what: "the run to meet a 500", timeout: PROBE_WAIT_MS });
    assert.ok(serverEntry(paused.id), "the stretch still queued");
    return failing;
  };
  // The moment the program next meets a 500, after the click just given.
  const metAgain = (failing) => {
    const seen = failing.answered;
    return waitFor(() => failing.answered > seen, { what: "a try after the click to meet a 500", timeout: PROBE_WAIT_MS });
  };
  const stoppedAtBackend = (id) =>
    waitFor(() => (timer(id).status === "STOPPED" ? timer(id) : null), { what: "the backend's timer stopped", timeout: QUEUED_WAIT_MS });

  // The hand-over books the stretch before it resumes the server timer: a booking that fails
  // leaves that timer paused, so it counts nothing the stretch booked after the sign-out holds.
  it(
    "Sign Out online while the backend answers 500: the stop queued behind the offline stretch reaches the backend with nobody signing in",
    async (t) => {
      const mark = store().nowIso();
      const { paused, resumeAt } = await pausedOnlineResumedOffline(t, mark, "Signed out while failing");
      // The booking of the stretch fails; the Logout goes through, as the backend takes it.
      const failing = await onlineWhileFailing(paused, "CreateTimerEntry");
      let released;
      let out;
      try {
        const met = metAgain(failing);
        const pressedAt = Date.now();
        await signOut();
        out = { pressedAt, doneAt: Date.now() };
        // The queued work tried again after the sign-out (a sign-out that dropped it tries nothing).
        await met.catch(() => t.diagnostic("no try met a 500 after the sign-out"));
        report(t, "after Sign Out (500s)", timersSince(mark));
        await shot("signed-out-while-failing");
      } finally {
        failing.release();
        released = Date.now();
      }
      const stopped = await stoppedAtBackend(paused.id);
      t.diagnostic(`the backend took the stop ${((ms(stopped.end_time) - released) / 1000).toFixed(3)} s after the 500s ended`);
      assert.ok((await text()).includes("Enter your credentials to access your account"), "still signed out");
      await waitFor(() => openTimers().length === 0 && timersSince(mark).length === 2, { what: "the stretch booked", timeout: QUEUED_WAIT_MS });
      // The stretch's screenshots follow under the same kept session, each once, under the user
      // who worked it and that timer's entries: nobody has to sign in for them either.
      const entries = timersSince(mark).map((r) => r.id);
      const taken = sqliteRows(sessionDb(fx.session), "SELECT id, capture_time FROM screenshots").filter(
        (s) => ms(s.capture_time) >= ms(resumeAt) && ms(s.capture_time) <= out.doneAt,
      );
      const received = () =>
        store()
          .all("SELECT client_screenshot_id, timer_id, user_id FROM screenshots")
          .filter((r) => taken.some((s) => s.id === r.client_screenshot_id));
      await waitFor(() => received().length >= taken.length, { what: "the stretch's screenshots at the backend", timeout: QUEUED_WAIT_MS }).catch(
        () => {},
      );
      t.diagnostic(`${taken.length} screenshot(s) taken for the stretch, ${received().length} received by the backend`);
      assert.ok(taken.length > 0, "screenshots taken for the stretch");
      assert.deepEqual(
        received()
          .map((r) => [r.client_screenshot_id, entries.includes(r.timer_id), r.user_id])
          .sort(),
        taken.map((s) => [s.id, true, demo().id]).sort(),
      );
      const rows = timersSince(mark);
      const worked = [
        paused.accumulated_seconds + (out.pressedAt - ms(resumeAt)) / 1000,
        paused.accumulated_seconds + (out.doneAt - ms(resumeAt)) / 1000,
      ];
      const booked = report(t, "once the 500s ended, nobody signed in", rows, worked);
      const stretch = rows.find((r) => r.id !== paused.id);
      assert.equal(stretch.start_time, resumeAt, "the stretch begins at the resume given offline");
      assertBooked(booked, rows, worked);
      assertPlaced(rows, paused);
    },
  );

  it("Stop online while the backend answers 500: success shown, and the stop reaches the backend within seconds of the 500s ending", async (t) => {
    const mark = store().nowIso();
    const { paused, resumeAt } = await pausedOnlineResumedOffline(t, mark, "Stopped while failing");
    const failing = await onlineWhileFailing(paused, "*");
    let released;
    let stop;
    try {
      const met = metAgain(failing);
      stop = await act("Stop");
      await waitText("Timer stopped successfully!");
      await met;
      report(t, "after Stop (500s)", timersSince(mark));
      assert.equal(timer(paused.id).status, "PAUSED", "nothing reached the backend while it failed");
      await shot("stopped-while-failing");
    } finally {
      failing.release();
      released = Date.now();
    }
    const stopped = await stoppedAtBackend(paused.id);
    const after = (ms(stopped.end_time) - released) / 1000;
    t.diagnostic(`the backend took the stop ${after.toFixed(3)} s after the 500s ended`);
    // Well under the half-minute of the sync period, with room for a slow machine.
    assert.ok(after < 20, `the stop reached the backend ${after} s after the 500s ended`);
    await settled();
    const rows = timersSince(mark);
    const worked = [
      paused.accumulated_seconds + (stop.pressedAt - ms(resumeAt)) / 1000,
      paused.accumulated_seconds + (stop.doneAt - ms(resumeAt)) / 1000,
    ];
    const booked = report(t, "once the 500s ended", rows, worked);
    assert.equal(rows.length, 2, JSON.stringify(rows));
    assert.equal(rows.find((r) => r.id !== paused.id).start_time, resumeAt, "the stretch begins at the resume given offline");
    assertBooked(booked, rows, worked);
    assertPlaced(rows, paused);
  });

  it("a booking whose answer was lost to a second drop counts on the clock until Stop", async (t) => {
    const mark = store().nowIso();
    const { paused, resumeAt } = await pausedOnlineResumedOffline(t, mark, "Booked, answer lost");
    await work(2);
    // Back online: the run books the stretch, and the connection drops again before its answer.
    const hold = fx.backend.holdReplies("CreateTimerEntry");
    try {
      await fx.backend.setReachable(true);
      await hold.reached;
      report(t, "after the booking's answer was held", timersSince(mark));
      await goOffline();
    } finally {
      hold.release();
    }
    await work(3);
    await goOnline();
    await waitFor(() => queue()?.length === 0 && openTimers().some((r) => r.status === "ACTIVE"), {
      what: "the stretch booked and the timer carried on at the backend",
      timeout: QUEUED_WAIT_MS,
    });
    report(t, "back online", timersSince(mark));
    const worked = (at) => paused.accumulated_seconds + (at - ms(resumeAt)) / 1000;
    // The clock over a few seconds, each reading between two moments.
    for (let i = 0; i < 3; i++) {
      const before = Date.now();
      const shown = await clock();
      const after = Date.now();
      t.diagnostic(`clock ${shown} s for ${worked(before).toFixed(3)}..${worked(after).toFixed(3)} s worked`);
      assert.ok(shown >= worked(before) - 2 && shown <= worked(after) + 2, `${shown} s shown for ${worked(before)}..${worked(after)} s worked`);
      await work(1);
    }
    await shot("clock-after-lost-booking");
    const stop = await act("Stop");
    await settled();
    const rows = timersSince(mark);
    const booked = report(t, "after Stop", rows, [worked(stop.pressedAt), worked(stop.doneAt)]);
    assertBooked(booked, rows, [worked(stop.pressedAt), worked(stop.doneAt)]);
    assertPlaced(rows, paused);
  });
});
