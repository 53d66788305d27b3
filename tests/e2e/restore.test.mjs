// Timers that outlive a program life, in the real program against the development backend.
// A timer running when the program is killed is, after the restart, tracked natively again: the
// close request is refused and the quit dialog asks, typing is counted and screenshots are taken
// for it; paused and killed again, it resumes after the next restart and the backend agrees.
// And a user who signs out offline has the stop of their running timer, and their Logout, reach
// the backend under their own session once the connection returns, while another user is signed
// in; the kept session is gone from store.json afterwards. PNGs go to <build>/artifacts/restore/.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";

import {
  buildDir,
  CAPTURE_FLOOR,
  closeRequestTool,
  COLLEAGUE,
  controllerState,
  DEMO,
  dropFocus,
  hasDevBackend,
  invokeOk,
  pageHelpers,
  PROBE_WAIT_MS,
  runTool,
  sessionDb,
  sqliteRows,
  useProgramFixture,
  waitFor,
} from "./harness.mjs";

const artifacts = path.join(buildDir, "artifacts", "restore");

describe("timers across program lives and users", { skip: !hasDevBackend && "dev-backend/ is not in this checkout" }, () => {
  const fx = useProgramFixture({ colleague: true });

  const { find, shot, waitText, click, press, signIn, signOut } = pageHelpers(() => fx.session, artifacts);
  const userId = (email) => fx.backend.store.get("SELECT id FROM users WHERE email = ?", [email]).id;
  const openTimers = (email) => fx.backend.store.all("SELECT * FROM timers WHERE user_id = ? AND status != 'STOPPED'", [userId(email)]);
  const timerRow = (id) => fx.backend.store.get("SELECT * FROM timers WHERE id = ?", [id]);
  const sessionsOf = (email) => fx.backend.store.all("SELECT token_hash FROM sessions WHERE user_id = ?", [userId(email)]);
  const store = () => JSON.parse(fs.readFileSync(path.join(fx.session.appDir(), "store.json"), "utf8"));
  const nativeStatus = async () => invokeOk(fx.session, "get_timer_status");
  const sessionRows = () => sqliteRows(sessionDb(fx.session), "SELECT id, start_time, end_time FROM sessions ORDER BY start_time");
  const after$ = (iso, sinceIso) => Date.parse(iso) >= Date.parse(sinceIso);
  // The timer ids are UUIDs the backend made: safe inside the statement.
  const shotsOf = (timerId, sinceIso) =>
    sqliteRows(
      sessionDb(fx.session),
      `SELECT id, capture_time, key_presses FROM screenshots WHERE timer_id = '${timerId}' ORDER BY capture_time`,
    ).filter((r) => after$(r.capture_time, sinceIso));
  const errorToasts = async () =>
    fx.session.driver.executeScript("return [...document.querySelectorAll('[data-sonner-toast][data-type=error]')].map((t) => t.innerText)");

  const startTimer = async (note) => {
    await click("Clock In");
    await waitText("Start New Timer");
    const field = await find("//textarea[not(@disabled)]", "the note field");
    await field.sendKeys(note);
    await press("Start Timer");
    await find("//button[normalize-space()='Pause']", "the running timer's card");
  };

  it("a timer restored after a kill is tracked natively: close guard, input, capture, pause and resume", async () => {
    await fx.start({ args: [CAPTURE_FLOOR] });
    await signIn(DEMO.email, DEMO.password);
    await startTimer("Through the kill");
    const [timer] = openTimers(DEMO.email);
    assert.equal(timer.status, "ACTIVE");

    await fx.restart({ kill: true });
    const restartedAt = new Date().toISOString();
    await find("//button[normalize-space()='Pause']", "the restored running timer's card");
    await waitFor(async () => (await nativeStatus()) === "Running", { what: "the native timer running again" });
    // One session for this program life, opened by the restore.
    const opened = sessionRows().filter((r) => after$(r.start_time, restartedAt));
    assert.equal(opened.length, 1, JSON.stringify(sessionRows()));
    assert.equal(opened[0].end_time, null);

    // Closing the window does not drop the running timer silently: the dialog asks.
    dropFocus(fx.session.env);
    assert.equal(await runTool(closeRequestTool, ["Tarnu"], fx.session.env), 0);
    await waitText("You have an active timer running. Are you sure you want to quit? The timer will be stopped and saved.");
    await shot("01-restored-quit-dialog");
    assert.ok(fx.session.programAlive(), "the window stays while the dialog asks");
    await click("Cancel");
    await waitFor(async () => !(await fx.session.driver.executeScript("return document.body.innerText")).includes("Active Session"), {
      what: "the dialog closed",
    });

    // Typing is counted for the restored timer, and the capture runs for it.
    // (No key was pressed in this program life before: the counts start at the restore.)
    dropFocus(fx.session.env);
    for (let i = 0; i < 4; ++i) execFileSync("xdotool", ["key", "x"], { env: fx.session.env, stdio: "ignore" });
    await waitFor(() => shotsOf(timer.id, restartedAt).some((r) => r.key_presses > 0), {
      what: "a screenshot of the restored timer with the typing counted",
      timeout: 30000,
    });
    await shot("02-restored-running");

    // Paused, killed again: the paused timer is taken up paused, and resumes on both sides.
    await click("Pause");
    await waitFor(() => timerRow(timer.id).status === "PAUSED", { what: "the backend timer paused" });
    await waitFor(async () => (await nativeStatus()) === "Paused", { what: "the native timer paused" });
    await fx.restart({ kill: true });
    const secondStart = new Date().toISOString();
    await find("//button[normalize-space()='Resume']", "the restored paused timer's card");
    await waitFor(async () => (await nativeStatus()) === "Paused", { what: "the native timer taken up paused" });
    await shot("03-restored-paused");
    await click("Resume");
    await find("//button[normalize-space()='Pause']", "the resumed timer's card");
    await waitFor(() => timerRow(timer.id).status === "ACTIVE", { what: "the backend timer running again" });
    await waitFor(async () => (await nativeStatus()) === "Running", { what: "the native timer running again" });
    assert.deepEqual(await errorToasts(), []);
    const resumedAt = new Date().toISOString();
    await waitFor(() => shotsOf(timer.id, resumedAt).length > 0, { what: "a screenshot after the resume", timeout: 30000 });
    assert.equal(sessionRows().filter((r) => after$(r.start_time, secondStart)).length, 1, "one session for this life");

    await click("Stop");
    await waitText("Ready to clock in?");
    // The screen shows the stop at the click; the backend has it once its answer is in.
    await waitFor(() => timerRow(timer.id).status === "STOPPED", { what: "the stop at the backend" });
    await waitFor(async () => (await nativeStatus()) === "Stopped", { what: "the native timer stopped" });
    assert.ok(
      sessionRows().every((r) => !after$(r.start_time, secondStart) || r.end_time !== null),
      "the session of the stop is closed",
    );
  });

  // The sealed session in store.json, opened with the key beside it.
  const openKept = (kept) => {
    const key = Buffer.from(store()["tarnu-token-key"]);
    const bytes = Buffer.from(kept.session, "base64");
    const decipher = crypto.createDecipheriv("aes-256-gcm", key, bytes.subarray(0, 12));
    decipher.setAuthTag(bytes.subarray(bytes.length - 16));
    return Buffer.concat([decipher.update(bytes.subarray(12, bytes.length - 16)), decipher.final()]).toString("utf8");
  };
  const sha256 = (text) => crypto.createHash("sha256").update(text).digest("hex");

  it("signing out offline: the stop and the Logout reach the backend under the leaving user's session", async () => {
    await fx.start({ args: [CAPTURE_FLOOR] });
    const earlier = new Set(sessionsOf(DEMO.email).map((r) => r.token_hash));
    await signIn(DEMO.email, DEMO.password);
    await startTimer("Left running");
    const [timer] = openTimers(DEMO.email);
    const mine = sessionsOf(DEMO.email)
      .map((r) => r.token_hash)
      .filter((h) => !earlier.has(h));
    assert.equal(mine.length, 1);
    const hasSession = (hash) => sessionsOf(DEMO.email).some((r) => r.token_hash === hash);

    await fx.backend.setReachable(false);
    await waitFor(async () => (await controllerState(fx.session))?.isOnline === false, { what: "the program offline", timeout: PROBE_WAIT_MS });
    // The sync run that follows has put the server's timer in the queue, where the stop acts on it.
    await waitFor(() => JSON.parse(store().timerQueue ?? "[]").some((e) => e.id === timer.id), { what: "the timer queued" });
    await signOut();
    assert.deepEqual(
      JSON.parse(store().timerQueue).map((e) => [e.id, e.action, e.origin, e.userId]),
      [[timer.id, "STOPPED", "server", userId(DEMO.email)]],
    );
    const { signedOutSessions: kept, accessToken } = store();
    assert.equal(accessToken, undefined);
    assert.equal(kept.length, 1);
    assert.equal(kept[0].userId, userId(DEMO.email));
    const token = openKept(kept[0]);
    assert.ok(!kept[0].session.includes(token), "kept sealed");
    assert.equal(sha256(token), mine[0], "the demo user's own session is kept");
    assert.ok(hasSession(mine[0]), "and still open at the backend");
    assert.equal(timerRow(timer.id).status, "ACTIVE", "nothing reached the backend offline");
    assert.ok(!fx.session.logText().includes(token), "the session is in no log");

    await fx.backend.setReachable(true);
    await signIn(COLLEAGUE.email, COLLEAGUE.password);
    await waitFor(() => timerRow(timer.id).status === "STOPPED", { what: "the demo user's timer stopped", timeout: PROBE_WAIT_MS });
    await waitFor(() => !hasSession(mine[0]), { what: "the demo user's session ended by its Logout" });
    await waitFor(() => store().signedOutSessions === undefined, { what: "the kept session gone from store.json" });
    assert.ok(!fs.readFileSync(path.join(fx.session.appDir(), "store.json"), "utf8").includes(kept[0].session));
    // The colleague is still signed in, under their own session, with nothing of theirs touched.
    assert.ok(sessionsOf(COLLEAGUE.email).length >= 1);
    assert.deepEqual(fx.backend.store.all("SELECT id FROM timers WHERE user_id = ?", [userId(COLLEAGUE.email)]), []);
    await waitText("Ready to clock in?");
    await shot("04-colleague-after-handover");
    assert.ok(!fx.session.logText().includes(token), "the session is in no log");
    await signOut();
  });
});
