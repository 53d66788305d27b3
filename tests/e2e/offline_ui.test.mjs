// Working without a connection in the real program against the development backend, whose
// port is closed while "offline" (connections refused). The demo account works offline (start,
// pause, resume, stop, start again) and, once the backend is back, the backend holds every
// stretch worked offline as one finished entry at its real moments, the running timer carried on
// by a server timer, and every screenshot once under the entry of the stretch it was taken in. Then the same across a SIGKILL while offline,
// and with a second user signing in on the same machine while the first user's offline work
// waits. PNGs of the home screen offline (running, paused) go to <build>/artifacts/offline/.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { describe, it } from "node:test";

import {
  buildDir,
  CAPTURE_FLOOR,
  COLLEAGUE,
  controllerState,
  DEMO,
  hasDevBackend,
  pageHelpers,
  PROBE_WAIT_MS,
  sessionDb,
  sqliteRows,
  SYNC_WAIT_MS,
  useProgramFixture,
  waitFor,
} from "./harness.mjs";

const artifacts = path.join(buildDir, "artifacts", "offline");
// The controller probes the connection every 20 s.
const PROBE_INTERVAL_MS = 20000;

const ms = (iso) => Date.parse(iso);
const secondsBetween = (fromIso, toIso) => (ms(toIso) - ms(fromIso)) / 1000;
// The seconds of stretches, to the millisecond.
const secondsOf = (stretches) => Math.round(stretches.reduce((sum, p) => sum + secondsBetween(p.startTime, p.endTime), 0) * 1000) / 1000;

describe("offline work reaches the backend", { skip: !hasDevBackend && "dev-backend/ is not in this checkout" }, () => {
  const fx = useProgramFixture({ colleague: true });

  const { text, find, shot, waitText, click, press, clock, signIn, signOut } = pageHelpers(() => fx.session, artifacts);
  const controller = () => controllerState(fx.session);
  const userId = (email) => fx.backend.store.get("SELECT id FROM users WHERE email = ?", [email]).id;
  const backendTimers = (email, since) =>
    fx.backend.store.all("SELECT * FROM timers WHERE user_id = ? AND created_at >= ? ORDER BY created_at", [userId(email), since]);
  const backendShots = (email) => fx.backend.store.all("SELECT client_screenshot_id, timer_id FROM screenshots WHERE user_id = ?", [userId(email)]);
  const localShots = () => sqliteRows(sessionDb(fx.session), "SELECT id, timer_id, synced, capture_time FROM screenshots ORDER BY capture_time");
  const shotsOf = (timerId) => localShots().filter((r) => r.timer_id === timerId);
  const store = () => JSON.parse(fs.readFileSync(path.join(fx.session.appDir(), "store.json"), "utf8"));
  const queue = () => JSON.parse(store().timerQueue ?? "[]");
  const entry = (id) => queue().find((e) => e.id === id);
  // Every offline timer id the program made in this file.
  const offlineIds = new Set();
  // When the controller's probe last found the connection gone.
  let probedAt = 0;
  // A PNG once the toasts and the screen have stopped moving (an endless animation, such as the
  // running clock's dot, aside).
  const settledShot = async (name) => {
    await waitFor(
      () =>
        fx.session.driver.executeScript(
          "return document.getAnimations().every((a) => a.effect.getTiming().iterations === Infinity || a.playState !== 'running')",
        ),
      { what: "the screen at rest" },
    );
    await shot(name);
  };

  const goOffline = async () => {
    await fx.backend.setReachable(false);
    await waitFor(async () => (await controller())?.isOnline === false, {
      what: "the program to notice it is offline",
      timeout: PROBE_WAIT_MS,
    });
    probedAt = performance.now();
  };

  // Starts a timer from the start dialog while offline; the queue's new entry.
  const startOffline = async (note) => {
    const before = new Set(queue().map((e) => e.id));
    await click("Clock In");
    await waitText("Start New Timer");
    const field = await find("//textarea[not(@disabled)]", "the note field");
    await field.sendKeys(note);
    await press("Start Timer");
    const added = await waitFor(() => queue().find((e) => !before.has(e.id)), { what: `the offline timer "${note}" queued` });
    assert.equal(added.action, "ACTIVE");
    assert.equal(added.origin, "offline");
    assert.equal(added.userId, userId(DEMO.email));
    assert.equal(added.note, note);
    offlineIds.add(added.id);
    await waitText("You're offline. Timer will start when connection is restored.");
    await find("//button[normalize-space()='Pause']", "the running timer's card");
    await waitText("Offline Mode");
    assert.equal((await controller()).timerId, added.id);
    return added;
  };
  // Presses `label` on the timer card and waits for the queue entry to take `action`.
  const act = async (label, id, action) => {
    await click(label);
    return waitFor(() => (entry(id)?.action === action ? entry(id) : null), {
      what: `the offline timer ${action}`,
    });
  };
  // The demo account's timers made at the backend since `mark`, once the queue holds no offline
  // work for the backend any more (a paused timer whose time is booked stays, the person's to
  // resume or stop) and at least `count` of them are there.
  const booked = (e) => e.origin !== "offline" || (e.action === "PAUSED" && !e.stretches?.length && !e.serverId && !e.sentPeriod);
  const reconciled = (mark, count, timeout = PROBE_WAIT_MS) =>
    waitFor(
      () => {
        const rows = backendTimers(DEMO.email, mark);
        return rows.length >= count && queue().every(booked) ? rows : null;
      },
      { what: "the offline work at the backend", timeout },
    );
  const shotsUnder = (id, n) =>
    waitFor(() => shotsOf(id).length >= n, {
      what: `${n} screenshot(s) under ${id}`,
      timeout: 30000,
    });

  // The backend's finished entries for the stretches a queue entry worked, one each, at the
  // stretch's own moments (the pauses between are no work), with the whole seconds the backend
  // counts for them. `rows` are the backend's timers, `note` the timer's note.
  const assertBooked = (rows, note, stretches) => {
    const entries = rows.filter((r) => r.note === note && r.status === "STOPPED").sort((x, y) => ms(x.start_time) - ms(y.start_time));
    assert.deepEqual(
      entries.map((r) => ({ startTime: r.start_time, endTime: r.end_time })),
      stretches,
      `"${note}": one finished entry per stretch, at its moments`,
    );
    for (const [i, r] of entries.entries()) {
      assert.equal(r.user_id, userId(DEMO.email));
      assert.equal(r.accumulated_seconds, Math.floor(secondsBetween(stretches[i].startTime, stretches[i].endTime)));
    }
    return entries;
  };

  // Every local screenshot is at the backend once, under the timer id it has locally, and no
  // local screenshot still carries an offline id.
  const assertScreenshotsOnce = async () => {
    const local = await waitFor(
      () => {
        const rows = localShots();
        return rows.every((r) => r.synced === 1) ? rows : null;
      },
      { what: "every screenshot uploaded", timeout: SYNC_WAIT_MS },
    );
    assert.deepEqual(
      local.filter((r) => offlineIds.has(r.timer_id)),
      [],
      "no screenshot left under an offline id",
    );
    const remote = backendShots(DEMO.email);
    const ids = remote.map((r) => r.client_screenshot_id);
    assert.equal(new Set(ids).size, ids.length, "no screenshot twice");
    assert.deepEqual(ids.sort(), local.map((r) => r.id).sort());
    const remoteTimer = new Map(remote.map((r) => [r.client_screenshot_id, r.timer_id]));
    for (const r of local) assert.equal(remoteTimer.get(r.id), r.timer_id, `screenshot ${r.id} under its timer`);
    assert.deepEqual(backendShots(COLLEAGUE.email), []);
  };
  // The screenshots `ids` now lie, locally, under the backend's entry of the stretch they were
  // taken in: the last of `entries` (in time order) begun at or before their capture, or the
  // first for one taken before any began.
  const assertRepointed = (ids, entries, what) => {
    const rows = localShots().filter((r) => ids.includes(r.id));
    assert.equal(rows.length, ids.length);
    const home = (r) => entries.findLast((e) => ms(e.start_time) <= ms(r.capture_time))?.id ?? entries[0].id;
    assert.deepEqual(
      rows.filter((r) => r.timer_id !== home(r)).map((r) => `${r.id} taken ${r.capture_time} under ${r.timer_id}`),
      [],
      `the screenshots of ${what} under the entries at the backend`,
    );
  };

  it("works offline: start, pause, resume, stop, start again; back online every second and screenshot reaches the backend once", async () => {
    await fx.start({ args: [CAPTURE_FLOOR] });
    await signIn(DEMO.email, DEMO.password);
    const mark = fx.backend.store.nowIso();
    await goOffline();

    const first = await startOffline("Offline draft");
    await waitFor(async () => ((await clock()) ?? 0) >= 1, {
      what: "the clock ticking",
    });
    await settledShot("01-home-offline-running");
    await shotsUnder(first.id, 2);

    const paused = await act("Pause", first.id, "PAUSED");
    await waitText("Paused");
    await waitText("You're offline. Timer will pause when connection is restored.");
    const held = await clock();
    assert.equal(held, Math.floor(paused.totalSeconds), "the clock shows the counted time");
    await settledShot("02-home-offline-paused");
    // A pause of a few seconds, long enough to matter if it were counted.
    await sleep(4000);
    assert.equal(await clock(), held, "the clock holds while paused");
    const resumed = await act("Resume", first.id, "RESUME");
    await waitFor(async () => ((await clock()) ?? 0) > held, {
      what: "the clock to move on",
    });
    await shotsUnder(first.id, shotsOf(first.id).length + 1);
    const stopped = await act("Stop", first.id, "STOPPED");
    await waitText("Ready to clock in?");

    // The program's own count: each stretch at its moments, the pause left out.
    assert.deepEqual(paused.stretches, [{ startTime: first.startTime, endTime: paused.startTime }]);
    assert.equal(paused.totalSeconds, secondsOf(paused.stretches));
    assert.equal(resumed.totalSeconds, paused.totalSeconds);
    const stretches = [...paused.stretches, { startTime: resumed.startTime, endTime: stopped.startTime }];
    assert.deepEqual(stopped.stretches, stretches);
    assert.equal(stopped.totalSeconds, secondsOf(stretches));
    assert.ok(ms(resumed.startTime) - ms(paused.startTime) >= 4000);
    // The native session of that timer spans it, pause included.
    const session = sqliteRows(sessionDb(fx.session), "SELECT start_time, end_time FROM sessions ORDER BY start_time DESC LIMIT 1")[0];
    assert.ok(Math.abs(ms(session.start_time) - ms(first.startTime)) < 1500, "the session began with the timer");
    assert.ok(Math.abs(ms(session.end_time) - ms(stopped.startTime)) < 1500, "the session ended with the stop");

    const second = await startOffline("Offline follow-up");
    await shotsUnder(second.id, 1);
    const firstShots = shotsOf(first.id).map((r) => r.id);
    const secondShots = shotsOf(second.id).map((r) => r.id);
    assert.deepEqual(backendTimers(DEMO.email, mark), [], "nothing reaches the backend while offline");

    await fx.backend.setReachable(true);
    const rows = await reconciled(mark, 4);
    assert.equal(rows.length, 4, "an entry per stretch and one running timer, nothing twice");
    const firstRows = assertBooked(rows, "Offline draft", stretches);
    const carried = rows.find((r) => r.note === "Offline follow-up" && r.status === "ACTIVE");
    assert.ok(carried, JSON.stringify(rows));
    // The running timer is booked from its start to where the server timer carrying it on begins.
    const secondEnd = rows.find((r) => r.note === "Offline follow-up" && r.status === "STOPPED")?.end_time;
    const [secondRow] = assertBooked(rows, "Offline follow-up", [{ startTime: second.startTime, endTime: secondEnd }]);
    assert.ok(ms(carried.start_time) >= ms(secondRow.end_time) - 1000 && ms(carried.start_time) - ms(secondRow.end_time) < 5000);
    await waitFor(async () => (await controller())?.timerId === carried.id, {
      what: "the server timer on screen",
    });
    assert.ok(!(await text()).includes("Offline Mode"));
    // The carried-on timer is the backend's now: mirrored locally, it leaves the queue.
    await waitFor(() => queue().length === 0, { what: "the queue emptied" });

    assertRepointed(firstShots, firstRows, "the first timer");
    assertRepointed(secondShots, [secondRow], "the second timer");
    await shotsUnder(carried.id, 1);
    // Stopped online, so that no new screenshot comes while they are compared (and ready for
    // the next case).
    await click("Stop");
    await waitText("Ready to clock in?");
    // The screen shows the stop at the click; the backend has it once its answer is in.
    await waitFor(() => fx.backend.store.get("SELECT status FROM timers WHERE id = ?", [carried.id]).status === "STOPPED", {
      what: "the stop at the backend",
    });
    await assertScreenshotsOnce();
  });

  it("keeps offline work across a SIGKILL and a restart while still offline", async () => {
    const mark = fx.backend.store.nowIso();
    await goOffline();
    const done = await startOffline("Before the crash");
    await shotsUnder(done.id, 1);
    const stopped = await act("Stop", done.id, "STOPPED");
    const running = await startOffline("Through the crash");
    await shotsUnder(running.id, 1);
    // Paused and resumed before the crash: it runs again from the resume.
    const pausedBefore = await act("Pause", running.id, "PAUSED");
    const resumed = await act("Resume", running.id, "RESUME");
    await shotsUnder(running.id, shotsOf(running.id).length + 1);

    await fx.restart({ kill: true });

    // Back, still offline, with the running timer on screen and its capture going on.
    await find("//button[normalize-space()='Pause']", "the running timer's card after the restart");
    await waitText("Offline Mode");
    assert.equal((await controller()).timerId, running.id);
    // The clock shows what the program counts: the time before the pause and all since the resume
    // (it reaches that count, and never shows more than it).
    const counted = () => resumed.totalSeconds + secondsBetween(resumed.startTime, new Date().toISOString());
    const from = Math.floor(counted());
    await waitFor(async () => ((await clock()) ?? 0) >= from, { what: `the clock at ${from} s after the restart` });
    const shown = await clock();
    const upTo = counted();
    assert.ok(shown <= upTo, `${shown} s shown after the restart, ${upTo} s counted`);
    const beforeRestart = shotsOf(running.id).length;
    await shotsUnder(running.id, beforeRestart + 1);
    assert.deepEqual(entry(done.id), stopped, "the stopped timer waits as it was");
    const shownAtPause = await clock();
    const paused = await act("Pause", running.id, "PAUSED");
    await waitText("Paused");
    assert.ok(paused.totalSeconds >= shownAtPause, `${paused.totalSeconds} s counted at the pause, ${shownAtPause} s shown`);
    await waitFor(async () => (await clock()) === Math.floor(paused.totalSeconds), { what: `the clock at ${paused.totalSeconds} s` });
    assert.deepEqual(stopped.stretches, [{ startTime: done.startTime, endTime: stopped.startTime }]);
    const runningStretches = [
      { startTime: running.startTime, endTime: pausedBefore.startTime },
      { startTime: resumed.startTime, endTime: paused.startTime },
    ];
    assert.deepEqual(paused.stretches, runningStretches, "a stretch before the pause and one from the resume through the crash");
    assert.equal(paused.totalSeconds, secondsOf(runningStretches), "the pause counts to the click, the pause before it left out");
    const doneShots = shotsOf(done.id).map((r) => r.id);
    const runningShots = shotsOf(running.id).map((r) => r.id);
    assert.deepEqual(backendTimers(DEMO.email, mark), []);

    await fx.backend.setReachable(true);
    const rows = await reconciled(mark, 3);
    assert.equal(rows.length, 3, "an entry per stretch, nothing twice");
    const doneRows = assertBooked(rows, "Before the crash", stopped.stretches);
    const pausedRows = assertBooked(rows, "Through the crash", runningStretches);
    // Still the person's paused timer, its whole time shown; stopped, nothing more is sent.
    assert.deepEqual(
      queue().map((e) => [e.id, e.action, e.totalSeconds, e.bookedSeconds, e.stretches]),
      [[running.id, "PAUSED", 0, paused.totalSeconds, []]],
    );
    await waitText("Paused");
    assert.equal(await clock(), Math.floor(paused.totalSeconds));
    await settledShot("03-home-online-paused-booked");
    await click("Stop");
    await waitText("Ready to clock in?");
    await waitFor(() => queue().length === 0, {
      what: "the booked paused timer gone from the queue",
    });
    assert.equal(backendTimers(DEMO.email, mark).length, 3, "nothing more sent for it");
    assertRepointed(doneShots, doneRows, "the timer stopped before the crash");
    assertRepointed(runningShots, pausedRows, "the timer running through the crash");
    await assertScreenshotsOnce();
  });

  it("keeps a user's offline work theirs while another user signs in on the machine", async (t) => {
    const mark = fx.backend.store.nowIso();
    await goOffline();
    const done = await startOffline("Mine, stopped");
    await shotsUnder(done.id, 1);
    const stopped = await act("Stop", done.id, "STOPPED");
    const held = await startOffline("Mine, paused");
    await shotsUnder(held.id, 1);
    const paused = await act("Pause", held.id, "PAUSED");
    await waitText("Paused");
    // Signing out offline stops the paused timer first (no timer is left open for a user who is
    // gone), adding nothing for the pause; the work stays queued as the demo account's.
    await signOut();
    const stoppedPaused = entry(held.id);
    assert.equal(stoppedPaused.action, "STOPPED");
    assert.equal(stoppedPaused.totalSeconds, paused.totalSeconds, "the pause is not counted at the stop");
    assert.deepEqual(stoppedPaused.stretches, paused.stretches);
    const demoId = userId(DEMO.email);
    assert.deepEqual(
      queue().map((e) => [e.id, e.userId, e.origin]),
      [
        [done.id, demoId, "offline"],
        [held.id, demoId, "offline"],
      ],
    );

    // The connection returns and a colleague signs in on the same machine, early in the
    // controller's 20 s between probes, so that it still counts itself offline when the colleague
    // arrives: their first screen comes from the offline road.
    const sincePhase = (performance.now() - probedAt) % PROBE_INTERVAL_MS;
    if (sincePhase > PROBE_INTERVAL_MS / 2) await sleep(PROBE_INTERVAL_MS - sincePhase + 1000);
    await fx.backend.setReachable(true);
    await signIn(COLLEAGUE.email, COLLEAGUE.password);
    const signedInAt = fx.backend.lines.length;
    const first = await controller();
    t.diagnostic(`the colleague signed in with the program ${first.isOnline ? "online" : "still offline"}`);
    assert.equal(first.timerId, null, "the demo account's timer is not the colleague's");
    // An online sync run for the colleague ends by reading their timer from the backend.
    await waitFor(async () => (await controller())?.isOnline === true, {
      what: "the program back online",
      timeout: PROBE_WAIT_MS,
    });
    await waitFor(() => fx.backend.lines.slice(signedInAt).some((l) => / ActiveTimer -> 200/.test(l)), { what: "a sync run for the colleague" });
    assert.deepEqual(backendTimers(COLLEAGUE.email, mark), [], "nothing created under the colleague's account");
    assert.deepEqual(backendShots(COLLEAGUE.email), []);
    assert.deepEqual(backendTimers(DEMO.email, mark), [], "the demo account's work waits for the demo account");
    assert.deepEqual(
      queue().map((e) => e.id),
      [done.id, held.id],
    );
    assert.ok(shotsOf(done.id).length >= 1 && shotsOf(held.id).length >= 1, "its screenshots wait under the offline ids");
    assert.ok((await text()).includes("Ready to clock in?"));
    await signOut();

    // The demo account signs in again: its work reaches its own account.
    const doneShots = shotsOf(done.id).map((r) => r.id);
    const heldShots = shotsOf(held.id).map((r) => r.id);
    await signIn(DEMO.email, DEMO.password);
    const rows = await reconciled(mark, 2, 15000);
    assert.deepEqual(queue(), []);
    assert.equal(rows.length, 2, "an entry per stretch, nothing twice");
    assertRepointed(doneShots, assertBooked(rows, "Mine, stopped", stopped.stretches), "the stopped timer");
    assertRepointed(heldShots, assertBooked(rows, "Mine, paused", paused.stretches), "the paused timer");
    assert.deepEqual(backendTimers(COLLEAGUE.email, mark), []);
    await assertScreenshotsOnce();
  });
});
