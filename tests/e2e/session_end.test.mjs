// How a person's work ends, in the real program against the development backend: a Quit from the
// window's "Active Session" dialog after the backend has ended the timer behind the program's back
// still closes the work session at the Quit with its key and click counts. Each case prints what
// the backend counted and what the screen showed. PNGs go to <build>/artifacts/session-end/.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { describe, it } from "node:test";

import {
  buildDir,
  closeRequestTool,
  DEMO,
  dropFocus,
  hasDevBackend,
  pageHelpers,
  runTool,
  sessionDb,
  sqliteRows,
  useProgramFixture,
  waitFor,
} from "./harness.mjs";

const artifacts = path.join(buildDir, "artifacts", "session-end");
const ms = (iso) => Date.parse(iso);

describe("the end of a work session", { skip: !hasDevBackend && "dev-backend/ is not in this checkout" }, () => {
  const fx = useProgramFixture({ backend: true });

  const { find, shot, text, waitText, click, press, clock, signIn } = pageHelpers(() => fx.session, artifacts);
  const store = () => fx.backend.store;
  const demo = () => store().get("SELECT id FROM users WHERE email = ?", [DEMO.email]);
  const timerRow = (id) => store().get("SELECT * FROM timers WHERE id = ?", [id]);
  const openTimers = () => store().all("SELECT * FROM timers WHERE user_id = ? AND status != 'STOPPED'", [demo().id]);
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
});
