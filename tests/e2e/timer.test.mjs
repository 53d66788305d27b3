// The work timer in the real program: its commands through the bridge, its status events at
// the page, its session row in the program's own database, and input on the X display counted
// only while it runs.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { describe, it } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { invokeOk, recordEvents, recordedEvents, sessionDb, sqliteRows, useProgramFixture, waitFor } from "./harness.mjs";

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const fx = useProgramFixture({ session: {}, setup: () => recordEvents(fx.session, ["timer_status_update"]) });

// Synthetic input through XTest on the program's display, away from its window.
function input(...args) {
  execFileSync("xdotool", args, { env: fx.session.env, stdio: "ignore" });
}
function pressKeys(n) {
  for (let i = 0; i < n; ++i) input("key", "--delay", "0", "x");
}
function click(button, n) {
  input("mousemove", "5", "5");
  for (let i = 0; i < n; ++i) input("click", String(button));
}

const activity = () => invokeOk(fx.session, "get_activity_data");
const status = () => invokeOk(fx.session, "get_timer_status");

async function refusal(cmd) {
  const r = await fx.session.invoke(cmd);
  assert.equal(r.ok, false, `${cmd} should be refused`);
  assert.equal(r.type, "string");
  return r.error;
}

describe("timer through the bridge", () => {
  let sessionId;

  it("refuses what a stopped timer cannot do", async () => {
    assert.equal(await status(), "Stopped");
    assert.equal(await refusal("pause_timer"), "Timer is not running.");
    assert.equal(await refusal("resume_timer"), "Timer is not paused.");
    assert.equal(await refusal("stop_timer"), "Timer is already stopped.");
    assert.equal(await invokeOk(fx.session, "get_elapsed_time"), 0);
    assert.equal(await invokeOk(fx.session, "get_current_session_id"), null);
    assert.deepEqual(await recordedEvents(fx.session, "timer_status_update"), []);
  });

  it("starts a session: status, session id and the sessions row", async () => {
    // Input before the start is not the session's.
    pressKeys(2);
    assert.equal(await invokeOk(fx.session, "start_timer"), null);
    assert.equal(await status(), "Running");
    sessionId = await invokeOk(fx.session, "get_current_session_id");
    assert.match(sessionId, UUID);
    const rows = sqliteRows(sessionDb(fx.session), "SELECT * FROM sessions");
    assert.equal(rows.length, 1);
    assert.equal(rows[0].id, sessionId);
    assert.match(rows[0].start_time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|\+00:00)$/);
    assert.equal(rows[0].end_time, null);
    assert.equal(await refusal("start_timer"), "Timer is already running or paused.");
    assert.equal(await refusal("resume_timer"), "Timer is not paused.");
    const elapsed = await invokeOk(fx.session, "get_elapsed_time");
    assert.ok(Number.isInteger(elapsed) && elapsed >= 0 && elapsed < 10, String(elapsed));
  });

  it("counts key presses, clicks and wheel turns made on the display while running, not motion", async () => {
    // Key order as the page sees it (WebDriver's own transfer does not keep it).
    const keys = await fx.session.script(
      `const done = arguments[arguments.length - 1];
       window.__tarnu.invoke("get_activity_data", {}).then((v) => done(Object.keys(v)));`,
    );
    assert.deepEqual(keys, ["key_presses", "mouse_clicks", "mouse_scrolls"]);
    pressKeys(5);
    click(1, 2);
    click(3, 1);
    click(4, 2); // wheel up
    click(5, 1); // wheel down
    input("mousemove", "100", "100", "mousemove", "200", "300");
    await waitFor(
      async () => {
        const c = await activity();
        return c.key_presses >= 5 && c.mouse_clicks >= 3 && c.mouse_scrolls >= 3;
      },
      { what: "the input counted" },
    );
    await sleep(300); // anything counted twice would show by now
    assert.deepEqual(await activity(), { key_presses: 5, mouse_clicks: 3, mouse_scrolls: 3 });
  });

  it("pauses and resumes through the task, counting nothing while paused", async () => {
    assert.equal(await invokeOk(fx.session, "pause_timer"), null);
    await waitFor(async () => (await status()) === "Paused", { what: "Paused" });
    assert.equal(await refusal("pause_timer"), "Timer is not running.");
    assert.equal(await refusal("start_timer"), "Timer is already running or paused.");
    pressKeys(4);
    click(1, 2);
    await sleep(500);
    assert.deepEqual(await activity(), { key_presses: 5, mouse_clicks: 3, mouse_scrolls: 3 });
    // The session and its start stay across the pause; paused time is part of the elapsed time.
    assert.equal(await invokeOk(fx.session, "get_current_session_id"), sessionId);

    assert.equal(await invokeOk(fx.session, "resume_timer"), null);
    await waitFor(async () => (await status()) === "Running", { what: "Running again" });
    pressKeys(1);
    click(2, 1);
    await waitFor(
      async () => {
        const c = await activity();
        return c.key_presses === 6 && c.mouse_clicks === 4;
      },
      { what: "the input after resume counted" },
    );
  });

  it("stops: events in order, the session row closed with the counts", async () => {
    assert.equal(await invokeOk(fx.session, "stop_timer"), null);
    await waitFor(async () => (await status()) === "Stopped", { what: "Stopped" });
    await waitFor(async () => (await recordedEvents(fx.session, "timer_status_update")).length >= 4, { what: "four events" });
    await sleep(200); // a stray fifth event would land by now
    assert.deepEqual(await recordedEvents(fx.session, "timer_status_update"), ["Running", "Paused", "Running", "Stopped"]);

    const rows = sqliteRows(sessionDb(fx.session), "SELECT * FROM sessions");
    assert.equal(rows.length, 1);
    assert.equal(rows[0].id, sessionId);
    assert.equal(rows[0].key_press_count, 6);
    assert.equal(rows[0].mouse_click_count, 4);
    assert.ok(rows[0].end_time >= rows[0].start_time, JSON.stringify(rows[0]));
    assert.equal(rows[0].synced, 0);

    assert.equal(await invokeOk(fx.session, "get_current_session_id"), null);
    assert.equal(await invokeOk(fx.session, "get_elapsed_time"), 0);
    assert.equal(await refusal("stop_timer"), "Timer is already stopped.");
    // Counting ends with the session.
    pressKeys(3);
    await sleep(500);
    assert.equal((await activity()).key_presses, 6);
  });

  it("a second session gets a row of its own and counts from zero", async () => {
    await invokeOk(fx.session, "start_timer");
    assert.deepEqual(await activity(), { key_presses: 0, mouse_clicks: 0, mouse_scrolls: 0 });
    const second = await invokeOk(fx.session, "get_current_session_id");
    assert.notEqual(second, sessionId);
    pressKeys(2);
    await waitFor(async () => (await activity()).key_presses === 2, { what: "two key presses" });
    await invokeOk(fx.session, "stop_timer");
    await waitFor(async () => (await status()) === "Stopped", { what: "Stopped" });
    const rows = sqliteRows(sessionDb(fx.session), `SELECT id, key_press_count, mouse_click_count FROM sessions ORDER BY start_time`);
    assert.deepEqual(rows, [
      { id: sessionId, key_press_count: 6, mouse_click_count: 4 },
      { id: second, key_press_count: 2, mouse_click_count: 0 },
    ]);
  });

  it("attaches a timer task to a given id and detaches it", async () => {
    const upper = "6F9619FF-8B86-4D11-B42D-00C04FC964FF";
    assert.equal(await invokeOk(fx.session, "trigger_screen_shot_capture", { timerId: upper }), upper.toLowerCase());
    const bad = await fx.session.invoke("trigger_screen_shot_capture", { timerId: "timer-1" });
    assert.equal(bad.ok, false);
    assert.match(bad.error, /^Invalid timer ID format: /);
    const before = (await recordedEvents(fx.session, "timer_status_update")).length;
    assert.equal(await invokeOk(fx.session, "stop_screen_shot_capture"), null);
    await waitFor(async () => (await recordedEvents(fx.session, "timer_status_update")).length === before + 1, {
      what: "the detached task's Stopped",
    });
    assert.equal((await recordedEvents(fx.session, "timer_status_update")).at(-1), "Stopped");
    assert.equal(await status(), "Stopped");
  });
});
