// The X server going away under the running program (the desktop session ends): the loss is
// logged, the running work session is ended as a stop would end it, and the program exits;
// the next start finds no image without its row and no session left open.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, describe, it } from "node:test";

import { invokeOk, sessionDb, sqliteRows, startXvfb, useProgramFixture, waitFor } from "./harness.mjs";

const TIMER_ID = "3a9b8c7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d";
const IMAGE_NAME = /^\d{8}_\d{6}_[0-9a-f-]{36}_m\d+\.(jpg|png)$/;

function imagesWithoutRows(session) {
  const dir = path.join(session.appDir(), "screenshots");
  const paths = new Set(sqliteRows(sessionDb(session), "SELECT file_path FROM screenshots").map((r) => r.file_path));
  return fs.readdirSync(dir).filter((n) => IMAGE_NAME.test(n) && !paths.has(path.join(dir, n)));
}

describe("loss of the X display", () => {
  const fx = useProgramFixture();
  // The X server of the next start, once the first is gone; stopped after the program on it.
  let xvfb2;
  after(async () => {
    await xvfb2?.stop();
  });

  it("logs it, ends the running session and exits; nothing is left half-done", { timeout: 90000 }, async () => {
    const env = { MIN_INTERVAL_SECS: "1", MAX_INTERVAL_SECS: "1" };
    const s = await fx.start({ extraEnv: env, args: ["--capture-floor-secs=1"] });
    const rid = await invokeOk(s, "plugin:store|load", { path: "store.json" });
    await invokeOk(s, "plugin:store|set", { rid, key: "accessToken", value: "e2e-token" });
    await invokeOk(s, "plugin:store|save", { rid });
    await invokeOk(s, "start_timer");
    const sessionId = await invokeOk(s, "get_current_session_id");
    await invokeOk(s, "start_screenshot_capture", { timerId: TIMER_ID });
    await waitFor(() => sqliteRows(sessionDb(s), "SELECT id FROM screenshots").length >= 2, {
      timeout: 20000,
      what: "two captures",
    });

    await fx.xvfb.stop();
    await waitFor(() => s.exitCode() !== null, { timeout: 20000, what: "the program to exit" });
    assert.equal(s.exitCode(), 1);
    assert.match(s.logText(), /\[ERROR\] Lost the connection to X display :\d+ \(.+\): ending the work session and exiting/);
    assert.match(s.logText(), new RegExp(`Ended session with ID: ${sessionId} and saved activity counts\\.`));
    const [row] = sqliteRows(sessionDb(s), `SELECT end_time, key_press_count, mouse_click_count FROM sessions WHERE id = '${sessionId}'`);
    assert.ok(row.end_time, JSON.stringify(row));
    assert.equal(row.key_press_count, 0);
    assert.equal(row.mouse_click_count, 0);
    assert.deepEqual(imagesWithoutRows(s), []);

    // The next start, on a new server, finishes or removes any image the last cycle left unfinished.
    xvfb2 = await startXvfb();
    const again = await fx.restart({ display: xvfb2.display, args: [] });

    const dir = path.join(again.appDir(), "screenshots");
    assert.deepEqual(
      fs.readdirSync(dir).filter((n) => !IMAGE_NAME.test(n)),
      [],
    );
    assert.deepEqual(imagesWithoutRows(again), []);
    for (const r of sqliteRows(sessionDb(again), "SELECT file_path FROM screenshots")) assert.ok(fs.existsSync(r.file_path), r.file_path);
    assert.deepEqual(sqliteRows(sessionDb(again), "SELECT id FROM sessions WHERE end_time IS NULL"), []);
  });
});
