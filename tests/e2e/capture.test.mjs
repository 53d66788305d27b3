// Screenshot capture in the real program on a screen of two RandR monitors: the commands
// through the bridge, the files and rows of each cycle, and the events at the page.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";

import { invokeOk, recordEvents, recordedEvents, sessionDb, setMonitors, sqliteRows, useProgramFixture, waitFor } from "./harness.mjs";

const MONITORS = [
  { name: "E2E-LEFT", x: 0, y: 0, width: 1280, height: 1024 },
  { name: "E2E-RIGHT", x: 1280, y: 0, width: 1024, height: 768 },
];
const TIMER_ID = "0b7c2d4e-5f60-4a1b-9c2d-3e4f5a6b7c8d";
// The program never waits less than this between cycles, whatever the environment asks for.
const FLOOR_SECS = 15;

// The program is started once the screen shows the two monitors.
const fx = useProgramFixture({
  screen: "2304x1024x24",
  async setup() {
    const listed = setMonitors(fx.xvfb.display, MONITORS);
    assert.match(listed, /Monitors: 2/, listed);
    await fx.start({ extraEnv: { MIN_INTERVAL_SECS: "1", MAX_INTERVAL_SECS: "2" } });
    await recordEvents(fx.session, ["screenshot_captured", "screenshot_status", "screenshot_error"]);
  },
});

// Width and height from a JPEG's start-of-frame segment.
function jpegSize(file) {
  const b = fs.readFileSync(file);
  assert.deepEqual([...b.subarray(0, 3)], [0xff, 0xd8, 0xff], `${file} is not a JPEG`);
  let i = 2;
  while (i + 9 < b.length) {
    assert.equal(b[i], 0xff);
    const marker = b[i + 1];
    const len = b.readUInt16BE(i + 2);
    if (marker >= 0xc0 && marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marker)) {
      return { height: b.readUInt16BE(i + 5), width: b.readUInt16BE(i + 7) };
    }
    i += 2 + len;
  }
  throw new Error(`${file}: no frame header`);
}

describe("screenshot capture", () => {
  it("refuses to start without a stored access token", async () => {
    const r = await fx.session.invoke("start_screenshot_capture", { timerId: TIMER_ID });
    assert.deepEqual(r, { ok: false, error: "User must be logged in to start screenshot capture.", type: "string" });
    assert.equal(await invokeOk(fx.session, "get_screenshot_status"), "Stopped");
  });

  it("captures every monitor each cycle: files, rows and events", { timeout: 2 * FLOOR_SECS * 1000 + 20000 }, async () => {
    // The user interface keeps the token in store.json; any stored text counts as signed in.
    const rid = await invokeOk(fx.session, "plugin:store|load", { path: "store.json" });
    await invokeOk(fx.session, "plugin:store|set", { rid, key: "accessToken", value: "e2e-token" });
    await invokeOk(fx.session, "plugin:store|save", { rid });
    // Input while the timer runs goes to the first monitor's row of the next cycle.
    await invokeOk(fx.session, "start_timer");
    const started = performance.now();
    assert.equal(await invokeOk(fx.session, "start_screenshot_capture", { timerId: TIMER_ID }), null);
    assert.equal(await invokeOk(fx.session, "get_screenshot_status"), "Running");
    const again = await fx.session.invoke("start_screenshot_capture", {});
    assert.equal(again.error, "Screenshot capture is already running or paused.");
    for (let i = 0; i < 3; ++i) execFileSync("xdotool", ["key", "x"], { env: fx.session.env, stdio: "ignore" });
    await waitFor(async () => (await invokeOk(fx.session, "get_activity_data")).key_presses === 3, { what: "three key presses" });

    const events = await waitFor(
      async () => {
        const e = await recordedEvents(fx.session, "screenshot_captured");
        return e.length >= 4 ? e : null;
      },
      { timeout: 2 * FLOOR_SECS * 1000 + 15000, interval: 250, what: "two capture cycles" },
    );
    // No cycle came before the floor.
    assert.ok(performance.now() - started >= 2 * FLOOR_SECS * 1000 - 1000, `${performance.now() - started} ms`);
    assert.deepEqual(await recordedEvents(fx.session, "screenshot_error"), []);
    // The counts went to the first cycle's row and were taken from the counters.
    assert.equal((await invokeOk(fx.session, "get_activity_data")).key_presses, 0);

    const groups = new Map();
    // Key order as the page sees it (WebDriver's own transfer does not keep it).
    const keyOrders = await fx.session.driver.executeScript("return window.__e2eEvents.screenshot_captured.map((e) => Object.keys(e))");
    for (const keys of keyOrders) assert.deepEqual(keys, [...keys].sort());
    for (const e of events.slice(0, 4)) {
      assert.equal(e.id, e.local_id);
      assert.equal(e.backend_id, null);
      assert.equal(e.image_url, null);
      assert.equal(e.monitor_count, 2);
      assert.ok(e.open_windows.includes("Tarnu"), JSON.stringify(e.open_windows));
      if (!groups.has(e.capture_group_id)) groups.set(e.capture_group_id, []);
      groups.get(e.capture_group_id).push(e);
    }
    assert.equal(groups.size, 2);
    for (const group of groups.values()) {
      assert.deepEqual(group.map((e) => [e.monitor_index, e.monitor_name]).sort(), [
        [0, "E2E-LEFT"],
        [1, "E2E-RIGHT"],
      ]);
    }

    const dir = path.join(fx.session.appDir(), "screenshots");
    assert.equal(fs.statSync(dir).mode & 0o777, 0o700);
    const rows = sqliteRows(
      sessionDb(fx.session),
      `SELECT id, capture_group_id, monitor_index, monitor_name, monitor_count, timer_id, file_path, key_presses,
              mouse_clicks, mouse_scrolls, synced, open_windows, capture_time
       FROM screenshots ORDER BY capture_time, monitor_index`,
    );
    assert.equal(rows.length, events.length);
    const byId = new Map(events.map((e) => [e.id, e]));
    for (const row of rows) {
      const e = byId.get(row.id);
      assert.ok(e, `row ${row.id} was announced`);
      assert.equal(row.capture_group_id, e.capture_group_id);
      assert.equal(row.monitor_name, e.monitor_name);
      assert.equal(row.monitor_index, e.monitor_index);
      assert.equal(row.monitor_count, 2);
      assert.equal(row.timer_id, TIMER_ID);
      assert.equal(row.file_path, e.file_path);
      assert.equal(row.capture_time, e.capture_time);
      assert.equal(row.synced, 0);
      assert.deepEqual(JSON.parse(row.open_windows), e.open_windows);
      assert.equal(path.dirname(row.file_path), dir);
      assert.match(path.basename(row.file_path), new RegExp(`^\\d{8}_\\d{6}_${row.id}_m${row.monitor_index}\\.jpg$`));
      assert.equal(fs.statSync(row.file_path).mode & 0o777, 0o600);
      const m = MONITORS[row.monitor_index];
      assert.deepEqual(jpegSize(row.file_path), { width: m.width, height: m.height });
    }
    const [first] = rows;
    assert.deepEqual([first.monitor_index, first.key_presses, first.mouse_clicks, first.mouse_scrolls], [0, 3, 0, 0]);
    assert.ok(
      rows.slice(1).every((r) => r.key_presses === 0),
      JSON.stringify(rows.map((r) => r.key_presses)),
    );
    // The cycle keeps a row for the timer the screenshots name.
    assert.deepEqual(sqliteRows(sessionDb(fx.session), "SELECT id, status FROM timers"), [{ id: TIMER_ID, status: null }]);
    assert.equal(fs.readdirSync(dir).length, rows.length);
    await invokeOk(fx.session, "stop_timer");
  });

  it("stops at once, announcing it, and refuses pause and resume when stopped", async () => {
    const before = (await recordedEvents(fx.session, "screenshot_status")).length;
    assert.equal(await invokeOk(fx.session, "stop_screenshot_capture"), null);
    assert.equal(await invokeOk(fx.session, "get_screenshot_status"), "Stopped");
    await waitFor(async () => (await recordedEvents(fx.session, "screenshot_status")).length > before, { what: "the status event" });
    assert.deepEqual((await recordedEvents(fx.session, "screenshot_status")).slice(before), ["Stopped"]);
    assert.equal((await fx.session.invoke("pause_screenshot_capture")).error, "Screenshot capture is not running.");
    assert.equal((await fx.session.invoke("resume_screenshot_capture")).error, "Screenshot capture is not paused.");
    // Stopped again is no error.
    assert.equal(await invokeOk(fx.session, "stop_screenshot_capture"), null);
  });
});
