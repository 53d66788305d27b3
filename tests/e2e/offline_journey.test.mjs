// One person's day through the offline road, in the real program against the development
// backend, end to end: a timer started online and paused, worked on offline (resumed, paused,
// resumed), the program quit while offline, started again offline, a timer begun offline, a
// sign-out offline, a colleague signing in on the same machine once the connection is back and
// working there, and the first person signing in again. At the end the backend holds every
// second each person worked (as the program counted it at each action) once, under that person,
// and every screenshot once, under the person and the timer it was taken for. The figures are
// printed as the test's diagnostics; PNGs go to <build>/artifacts/journey/.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { describe, it } from "node:test";

import {
  buildDir,
  CAPTURE_FLOOR,
  closeRequestTool,
  COLLEAGUE,
  controllerState,
  DEMO,
  hasDevBackend,
  pageHelpers,
  PROBE_WAIT_MS,
  runTool,
  sessionDb,
  sqliteRows,
  SYNC_WAIT_MS,
  useProgramFixture,
  waitFor,
} from "./harness.mjs";

const artifacts = path.join(buildDir, "artifacts", "journey");

describe("a day on the offline road", { skip: !hasDevBackend && "dev-backend/ is not in this checkout" }, () => {
  const fx = useProgramFixture({ colleague: { member: true } });

  const { find, shot, waitText, click, press, clock, signIn, signOut } = pageHelpers(() => fx.session, artifacts);
  const controller = () => controllerState(fx.session);
  const userId = (email) => fx.backend.store.get("SELECT id FROM users WHERE email = ?", [email]).id;
  const timersOf = (email, since) =>
    fx.backend.store.all("SELECT * FROM timers WHERE user_id = ? AND created_at >= ? ORDER BY created_at", [userId(email), since]);
  const shotsAtBackend = () => fx.backend.store.all("SELECT client_screenshot_id, timer_id, user_id FROM screenshots");
  const localShots = () => sqliteRows(sessionDb(fx.session), "SELECT id, timer_id, user_id, synced FROM screenshots ORDER BY capture_time");
  // Every screenshot taken for `email` is uploaded.
  const uploadedFor = (email) =>
    waitFor(
      () =>
        localShots()
          .filter((r) => r.user_id === userId(email))
          .every((r) => r.synced === 1),
      {
        what: `every screenshot of ${email} uploaded (${JSON.stringify(localShots().filter((r) => r.synced !== 1))})`,
        timeout: SYNC_WAIT_MS,
      },
    );
  const queue = () => JSON.parse(JSON.parse(fs.readFileSync(path.join(fx.session.appDir(), "store.json"), "utf8")).timerQueue ?? "[]");

  const goOffline = async () => {
    await fx.backend.setReachable(false);
    await waitFor(async () => (await controller())?.isOnline === false, { what: "the program to notice it is offline", timeout: PROBE_WAIT_MS });
  };
  const startTimer = async (note) => {
    await click("Clock In");
    await waitText("Start New Timer");
    await (await find("//textarea[not(@disabled)]", "the note field")).sendKeys(note);
    await press("Start Timer");
    await find("//button[normalize-space()='Pause']", "the running timer's card");
  };
  // Works (or rests) for `seconds` by the program's own clock, which counts whole seconds.
  const clockAt = (n) => waitFor(async () => ((await clock()) ?? -1) >= n, { what: `the clock at ${n} s`, timeout: 20000 });
  const work = async (seconds) => clockAt(((await clock()) ?? 0) + seconds);
  const pause = async () => {
    await click("Pause");
    await find("//button[normalize-space()='Resume']", "the paused timer's card");
    return clock();
  };
  const resume = async () => {
    await click("Resume");
    await find("//button[normalize-space()='Pause']", "the running timer's card");
  };
  // The screenshots the program has taken so far, by the timer they were taken for.
  const screenshotsSoFar = new Map();
  const noteShots = () => {
    for (const r of localShots()) if (!screenshotsSoFar.has(r.id)) screenshotsSoFar.set(r.id, r.timer_id);
  };

  it("books every second once under the person who worked it, and every screenshot once under its owner", { timeout: 600000 }, async (t) => {
    const mark = fx.backend.store.nowIso();
    await fx.start({ args: [CAPTURE_FLOOR] });
    await signIn(DEMO.email, DEMO.password);

    // Online: started and paused.
    await startTimer("Journey: started online");
    await work(4);
    await pause();
    await waitText("Timer paused successfully!");
    // The backend's own count of the stretch worked online.
    const onlineSeconds = timersOf(DEMO.email, mark)[0].accumulated_seconds;

    // Offline: resumed, worked, paused, rested, resumed, worked; then the window is closed and
    // the program quit from its dialog (which stops the timer).
    await goOffline();
    await resume();
    await work(5);
    const afterFirstStretch = await pause();
    await sleep(3000);
    assert.equal(await clock(), afterFirstStretch, "the clock holds while paused");
    await resume();
    await work(4);
    noteShots();
    assert.equal(await runTool(closeRequestTool, ["Tarnu"], fx.session.env), 0);
    await waitText("Active Session");
    await shot("01-quit-dialog-offline");
    await click("Quit");
    await waitFor(() => !fx.session.programAlive(), { what: "the program to quit" });
    const serverEntry = queue().find((e) => e.origin === "server");
    assert.deepEqual(
      serverEntry?.actions?.map((a) => a.action),
      ["RESUME", "PAUSED", "RESUME", "STOPPED"],
      "the server timer's offline actions wait in the queue, in order",
    );
    // The stretches worked offline, from each resume to the next pause or stop, as the program
    // noted their moments.
    const stretches = [];
    for (let i = 0; i + 1 < serverEntry.actions.length; i += 2) {
      stretches.push((Date.parse(serverEntry.actions[i + 1].at) - Date.parse(serverEntry.actions[i].at)) / 1000);
    }
    const firstTimerSeconds = onlineSeconds + stretches.reduce((a, b) => a + b, 0);

    // Started again, still offline: a timer begun offline, paused, resumed, and the person signs out.
    await fx.restart();
    await waitText("Ready to clock in?");
    await waitFor(async () => (await controller())?.isOnline === false, { what: "the program offline after the restart", timeout: PROBE_WAIT_MS });
    await startTimer("Journey: begun offline");
    await work(4);
    await pause();
    await sleep(3000);
    await resume();
    await work(3);
    noteShots();
    await shot("02-home-offline-after-restart");
    await signOut();
    const offlineEntry = queue().find((e) => e.origin === "offline" && e.note === "Journey: begun offline");
    assert.equal(offlineEntry?.action, "STOPPED");
    const offlineSeconds = (offlineEntry.totalSeconds ?? 0) + (offlineEntry.bookedSeconds ?? 0);

    // The connection returns; a colleague signs in on the same machine and works online.
    await fx.backend.setReachable(true);
    await signIn(COLLEAGUE.email, COLLEAGUE.password);
    await waitFor(async () => (await controller())?.isOnline === true, { what: "the program back online", timeout: PROBE_WAIT_MS });
    await startTimer("Journey: the colleague's");
    await work(4);
    await click("Stop");
    await waitText("Ready to clock in?");
    noteShots();
    // The first person's server timer is stopped under their own session, whoever is signed in.
    await waitFor(() => timersOf(DEMO.email, mark).every((r) => r.status === "STOPPED"), {
      what: "the first person's server timer stopped at the backend",
      timeout: PROBE_WAIT_MS,
    });
    // The colleague's screenshots go up while they are signed in; a signed-out user's wait for them.
    await uploadedFor(COLLEAGUE.email);
    await signOut();

    // The first person signs in again: their timer begun offline reaches their account.
    await signIn(DEMO.email, DEMO.password);
    await waitFor(() => queue().length === 0, { what: "the queue emptied", timeout: PROBE_WAIT_MS });
    await uploadedFor(DEMO.email);
    assert.deepEqual(
      localShots().filter((r) => r.synced !== 1),
      [],
      "every screenshot uploaded",
    );
    await shot("03-home-back-online");

    // Seconds: the backend against the program's own counts.
    const mine = timersOf(DEMO.email, mark);
    const theirs = timersOf(COLLEAGUE.email, mark);
    const booked = (rows) => rows.reduce((sum, r) => sum + r.accumulated_seconds, 0);
    const worked = firstTimerSeconds + offlineSeconds;
    t.diagnostic(
      `first person: ${booked(mine)} s booked in ${mine.length} row(s) for ${worked.toFixed(1)} s worked ` +
        `(timer started online: ${onlineSeconds} s online + offline stretches of ${stretches.map((x) => x.toFixed(1)).join(" s and ")} s; ` +
        `timer begun offline: ${offlineSeconds} s)`,
    );
    for (const r of mine) t.diagnostic(`  ${r.status} ${r.start_time} .. ${r.end_time}: ${r.accumulated_seconds} s, "${r.note ?? ""}"`);
    t.diagnostic(`colleague: ${booked(theirs)} s booked in ${theirs.length} row(s)`);
    // Each stretch worked offline is one finished entry at its exact times, which the backend
    // counts in whole seconds: less than one second apart per finished entry.
    const finished = mine.length - 1;
    assert.ok(Math.abs(booked(mine) - worked) < finished, JSON.stringify(mine));
    assert.ok(
      mine.every((r) => r.status === "STOPPED"),
      "nothing left running for a person who left",
    );
    assert.equal(theirs.length, 1);

    // Screenshots: each once at the backend, under the person and the timer it has locally.
    noteShots();
    const local = localShots();
    const remote = shotsAtBackend();
    const ids = remote.map((r) => r.client_screenshot_id);
    assert.equal(new Set(ids).size, ids.length, "no screenshot twice");
    assert.deepEqual([...ids].sort(), local.map((r) => r.id).sort());
    const owner = new Map([...mine.map((r) => [r.id, userId(DEMO.email)]), ...theirs.map((r) => [r.id, userId(COLLEAGUE.email)])]);
    const where = new Map();
    for (const r of remote) {
      assert.equal(r.user_id, owner.get(r.timer_id), `screenshot ${r.client_screenshot_id} under the person whose timer it was taken for`);
      const row = [...mine, ...theirs].find((x) => x.id === r.timer_id);
      const key = `${row.user_id === userId(DEMO.email) ? "first person" : "colleague"}, "${row.note ?? ""}" (${row.status})`;
      where.set(key, (where.get(key) ?? 0) + 1);
    }
    for (const [key, n] of where) t.diagnostic(`  ${n} screenshot(s): ${key}`);
    t.diagnostic(`${remote.length} screenshot(s) at the backend, ${screenshotsSoFar.size} taken`);
  });
});
