// How a person's work ends, in the real program against the development backend: a Quit from the
// window's "Active Session" dialog after the backend has ended the timer behind the program's back
// still closes the work session at the Quit with its key and click counts; and a Sign Out online
// while the screenshot uploads fail keeps the session for the hand-over, which sends each of the
// screenshots once the backend takes them again, and only then ends the session. Each case prints
// what the backend counted and what the screen showed. PNGs go to <build>/artifacts/session-end/.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";

import {
  buildDir,
  CAPTURE_FLOOR,
  closeRequestTool,
  DEMO,
  dropFocus,
  hasDevBackend,
  PROBE_WAIT_MS,
  pageHelpers,
  runTool,
  sessionDb,
  sqliteRows,
  SYNC_WAIT_MS,
  useProgramFixture,
  waitFor,
} from "./harness.mjs";

const artifacts = path.join(buildDir, "artifacts", "session-end");
const ms = (iso) => Date.parse(iso);
// The hand-over tries again within 2 to 30 s while the backend fails: a wait for it allows this.
const HANDOVER_WAIT_MS = 2 * PROBE_WAIT_MS;

describe("the end of a work session", { skip: !hasDevBackend && "dev-backend/ is not in this checkout" }, () => {
  const fx = useProgramFixture({ backend: true });

  const { find, shot, text, waitText, click, press, clock, signIn, signOut } = pageHelpers(() => fx.session, artifacts);
  const store = () => fx.backend.store;
  const demo = () => store().get("SELECT id FROM users WHERE email = ?", [DEMO.email]);
  const timerRow = (id) => store().get("SELECT * FROM timers WHERE id = ?", [id]);
  const openTimers = () => store().all("SELECT * FROM timers WHERE user_id = ? AND status != 'STOPPED'", [demo().id]);
  const storeFile = () => JSON.parse(fs.readFileSync(path.join(fx.session.appDir(), "store.json"), "utf8"));
  const sessionRows = () =>
    sqliteRows(sessionDb(fx.session), "SELECT id, start_time, end_time, key_press_count, mouse_click_count FROM sessions ORDER BY start_time");
  const input = (args) => execFileSync("xdotool", args, { env: fx.session.env, stdio: "ignore" });
  const describeTimer = (r) =>
    `${r.status} ${r.start_time} .. ${r.end_time ?? "(open)"}, ${r.accumulated_seconds} s counted`;

  const startTimer = async (note) => {
    await click("Clock In");
    await waitText("Start New Timer");
    await (await find("//textarea[not(@disabled)]", "the note field")).sendKeys(note);
    await press("Start Timer");
    await find("//button[normalize-space()='Pause']", "the running timer's card");
    const [open] = openTimers();
    assert.equal(open?.status, "ACTIVE");
    return open;
  };

  // No screenshot is taken while the test types (the floor holds the first one off for ten
  // minutes): each capture restarts the counters, and the session's counts are what they hold.
  it("Quit after the backend ended the timer unnoticed: the session closes at the Quit with its counts", async (t) => {
    await fx.start({ args: ["--capture-floor-secs=600"] });
    await signIn(DEMO.email, DEMO.password);
    const mark = new Date().toISOString();
    const timer = await startTimer("Ended elsewhere");
    const [session] = sessionRows().filter((r) => ms(r.start_time) >= ms(mark) - 1000);
    assert.ok(session, "a session opened for the timer");

    // Typing and clicks outside the window (the window lies in the middle of the screen).
    dropFocus(fx.session.env);
    const KEYS = 6;
    const CLICKS = 3;
    for (let i = 0; i < KEYS / 2; ++i) input(["key", "x"]);
    for (let i = 0; i < CLICKS - 1; ++i) input(["mousemove", "1250", "1000", "click", "1"]);
    // The backend ends the timer (a stop from elsewhere, its session ended): the program is not told.
    const endedAt = new Date().toISOString();
    store().run("UPDATE timers SET status = 'STOPPED', end_time = ?, last_resumed_at = NULL, accumulated_seconds = ? WHERE id = ?", [
      endedAt,
      Math.floor((ms(endedAt) - ms(timer.start_time)) / 1000),
      timer.id,
    ]);
    t.diagnostic(`the backend ended the timer behind the program's back: ${describeTimer(timerRow(timer.id))}`);
    for (let i = 0; i < KEYS / 2; ++i) input(["key", "y"]);
    input(["mousemove", "1250", "1000", "click", "1"]);
    await waitFor(async () => ((await clock()) ?? 0) >= 3, { what: "the clock at 3 s" });
    t.diagnostic(`the screen before the close: ${JSON.stringify((await text()).replace(/\s+/g, " ").slice(0, 200))}`);

    assert.equal(await runTool(closeRequestTool, ["Tarnu"], fx.session.env), 0);
    await waitText("You have an active timer running. Are you sure you want to quit? The timer will be stopped and saved.");
    await shot("01-quit-dialog-after-the-backend-ended-the-timer");
    const quitAt = Date.now();
    await click("Quit");
    await waitFor(() => fx.session.exitCode() !== null, { what: "the program to end" });
    const exitedAt = Date.now();
    assert.equal(fx.session.exitCode(), 0);

    // The next start closes whatever a run left open: the session must have been closed already.
    await fx.restart();
    await waitText("Ready to clock in?");
    const row = sessionRows().find((r) => r.id === session.id);
    const seconds = row.end_time ? (ms(row.end_time) - ms(row.start_time)) / 1000 : null;
    t.diagnostic(
      `session after the restart: ${row.start_time} .. ${row.end_time ?? "(open)"} (${seconds?.toFixed(3) ?? "-"} s), ` +
        `${row.key_press_count ?? "no"} key presses, ${row.mouse_click_count ?? "no"} clicks; Quit pressed ` +
        `${((quitAt - ms(row.start_time)) / 1000).toFixed(3)} s after the start, the program ended ${((exitedAt - quitAt) / 1000).toFixed(3)} s later`,
    );
    t.diagnostic(`the backend: ${describeTimer(timerRow(timer.id))}`);
    assert.ok(row.end_time, "the session closed");
    assert.ok(ms(row.end_time) >= quitAt - 1000 && ms(row.end_time) <= exitedAt + 1000, `closed at ${row.end_time}, not at the Quit`);
    assert.deepEqual([row.key_press_count, row.mouse_click_count], [KEYS, CLICKS]);
    assert.equal(timerRow(timer.id).end_time, endedAt, "the backend's end stays its own");
    assert.deepEqual(openTimers(), []);
  });

  it("Sign Out online while the uploads fail: the session is kept and every screenshot goes up once the backend takes them", async (t) => {
    await fx.start({ args: [CAPTURE_FLOOR] });
    const me = demo().id;
    const sessionsAtBackend = () => store().all("SELECT token_hash FROM sessions WHERE user_id = ?", [me]).map((r) => r.token_hash);
    const before = new Set(sessionsAtBackend());
    await signIn(DEMO.email, DEMO.password);
    const failing = fx.backend.failScreenshotSync();
    let released = null;
    try {
      const timer = await startTimer("Uploads failing");
      const mine = sessionsAtBackend().filter((h) => !before.has(h));
      assert.equal(mine.length, 1, "the program's session at the backend");
      // The uploads of the signed-in user meet a 500 with screenshots in it: those wait out a
      // back-off when the user signs out.
      const failedWithShots = (line) => /failed with 500 \(([1-9]\d*) item/.test(line);
      await waitFor(() => fx.backend.lines.some(failedWithShots), { what: "an upload of screenshots answered 500", timeout: SYNC_WAIT_MS });
      const shotsOfTimer = () =>
        sqliteRows(sessionDb(fx.session), `SELECT id, synced, retry_count FROM screenshots WHERE timer_id = '${timer.id}' ORDER BY capture_time`);
      await waitFor(() => shotsOfTimer().some((r) => r.retry_count > 0), { what: "the failed upload counted against its screenshots" });
      const counted = shotsOfTimer().length;
      await waitFor(() => shotsOfTimer().length > counted, { what: "a screenshot taken after the failed upload" });
      await click("Stop");
      await waitText("Ready to clock in?");
      // The screen shows the stop at the click; the backend has it once its answer is in.
      await waitFor(() => timerRow(timer.id).status === "STOPPED", { what: "the backend's timer stopped" });
      const taken = shotsOfTimer();
      const waiting = taken.filter((r) => r.retry_count > 0).length;
      t.diagnostic(`${taken.length} screenshot(s) taken, none sent; ${waiting} of them in back-off after a failed upload`);
      assert.ok(waiting > 0, "screenshots in back-off");

      const answeredAtSignOut = failing.answered;
      await signOut();
      await shot("02-signed-out-while-uploads-fail");
      const kept = storeFile().signedOutSessions ?? [];
      t.diagnostic(`after Sign Out: ${kept.length} session(s) kept, ${sessionsAtBackend().filter((h) => !before.has(h)).length} open at the backend`);
      assert.equal(kept.length, 1, "the session kept for the screenshots");
      assert.equal(kept[0].userId, me);
      assert.ok(sessionsAtBackend().includes(mine[0]), "and still open at the backend");
      // The hand-over tries them, and meets the 500s.
      await waitFor(() => failing.answered > answeredAtSignOut, { what: "the hand-over to try the uploads", timeout: HANDOVER_WAIT_MS });
      t.diagnostic(`${failing.answered} upload(s) answered 500 in all, ${failing.answered - answeredAtSignOut} after the sign-out`);
      failing.release();
      released = Date.now();

      const received = () => store().all("SELECT client_screenshot_id, timer_id, user_id FROM screenshots WHERE timer_id = ?", [timer.id]);
      await waitFor(() => received().length >= taken.length && !sessionsAtBackend().includes(mine[0]), {
        what: "every screenshot at the backend and the session ended",
        timeout: HANDOVER_WAIT_MS,
      });
      const doneAt = Date.now();
      // Each screenshot sent once: the backend's log names every screenshot of every upload.
      const sends = new Map();
      for (const line of fx.backend.lines) {
        for (const m of line.matchAll(/([0-9a-f-]{36})=(stored|refused)/g)) sends.set(m[1], (sends.get(m[1]) ?? 0) + 1);
      }
      const local = shotsOfTimer();
      t.diagnostic(
        `${received().length} of ${taken.length} screenshot(s) at the backend ${((doneAt - released) / 1000).toFixed(1)} s after the 500s ended; ` +
          `sends per screenshot: ${[...new Set(taken.map((r) => sends.get(r.id) ?? 0))].join(", ")}; ` +
          `${local.filter((r) => r.synced === 1).length} marked sent here; the kept session ${storeFile().signedOutSessions ? "still kept" : "dropped"}`,
      );
      assert.deepEqual(
        received()
          .map((r) => [r.client_screenshot_id, r.user_id])
          .sort(),
        taken.map((r) => [r.id, me]).sort(),
      );
      assert.deepEqual(
        taken.map((r) => sends.get(r.id)),
        taken.map(() => 1),
        "each screenshot sent once",
      );
      await waitFor(() => shotsOfTimer().every((r) => r.synced === 1), { what: "every screenshot marked sent" });
      await waitFor(() => storeFile().signedOutSessions === undefined, { what: "the kept session dropped" });
      assert.ok((await text()).includes("Enter your credentials to access your account"), "nobody signed in meanwhile");
    } finally {
      if (released === null) failing.release();
    }
  });
});
