// The local record store through the real program and its bridge: session records, and the
// screenshot upload queue over image files in the program's own screenshots folder.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { before, describe, it } from "node:test";

import { invokeOrdered, useProgramFixture, waitFor } from "./harness.mjs";

// Runs SQL on the program's database beside it (the program keeps its connection open).
function sql(db, text) {
  const out = execFileSync("sqlite3", ["-json", "-cmd", ".timeout 5000", db], { input: text }).toString().trim();
  return out ? JSON.parse(out) : [];
}

const quote = (s) => `'${String(s).replaceAll("'", "''")}'`;

let db;
const fx = useProgramFixture({
  session: {},
  async setup() {
    db = path.join(fx.session.appDir(), "tarnu.db");
    await waitFor(() => fs.existsSync(db), { what: "the database file" });
  },
});

// The value with its keys in the order the page received them.
async function ok(cmd, args) {
  const r = await invokeOrdered(fx.session, cmd, args);
  assert.equal(r.ok, true, `${cmd}: ${r.error}`);
  return r.value;
}

async function refused(cmd, args) {
  const r = await fx.session.invoke(cmd, args);
  assert.equal(r.ok, false, `${cmd} resolved with ${JSON.stringify(r.value)}`);
  assert.equal(r.type, "string");
  return r.error;
}

describe("session records", () => {
  it("round-trip through create, get, list and mark with canonical ids and UTC times", async () => {
    const uuid = crypto.randomUUID();
    const given = `{${uuid.toUpperCase()}}`;
    assert.equal(await ok("create_local_session", { session: { id: given, start_time: "2026-12-14T10:30:00+02:00" } }), given);

    const running = await ok("get_local_session_cmd", { sessionId: `urn:uuid:${uuid}` });
    assert.deepEqual(Object.keys(running), ["id", "start_time", "end_time", "key_press_count", "mouse_click_count", "synced"]);
    assert.deepEqual(running, {
      id: uuid,
      start_time: "2026-12-14T08:30:00+00:00",
      end_time: null,
      key_press_count: null,
      mouse_click_count: null,
      synced: null,
    });
    // A running session is not listed.
    assert.ok(!(await ok("get_unsynced_sessions_cmd")).some((r) => r.id === uuid));

    // The same id again ends it: end and counts replaced, the start kept.
    await ok("create_local_session", {
      session: { id: uuid, start_time: "2020-01-01T00:00:00Z", end_time: "2026-12-14T12:45:30.5+02:00", key_press_count: 12, mouse_click_count: 3 },
    });
    const ended = await ok("get_local_session_cmd", { sessionId: uuid.replaceAll("-", "") });
    assert.deepEqual(ended, {
      id: uuid,
      start_time: "2026-12-14T08:30:00+00:00",
      end_time: "2026-12-14T10:45:30.500+00:00",
      key_press_count: 12,
      mouse_click_count: 3,
      synced: null,
    });
    const listed = (await ok("get_unsynced_sessions_cmd")).find((r) => r.id === uuid);
    assert.deepEqual(listed, { ...ended, synced: false });

    assert.equal(await ok("mark_session_synced_cmd", { sessionId: uuid }), null);
    assert.ok(!(await ok("get_unsynced_sessions_cmd")).some((r) => r.id === uuid));
    assert.equal(await ok("get_local_session_cmd", { sessionId: crypto.randomUUID() }), null);
  });

  it("refuses bad ids, times and records with their texts and writes nothing", async () => {
    const before = sql(db, "SELECT COUNT(*) AS n FROM sessions")[0].n;
    const cases = [
      ["create_local_session", { session: { id: "not-a-uuid", start_time: "2026-12-14T10:30:00Z" } }, /^Invalid session ID format: ./],
      ["create_local_session", { session: { id: crypto.randomUUID(), start_time: "yesterday" } }, /^Invalid start_time format: ./],
      ["create_local_session", { session: { id: crypto.randomUUID(), start_time: "2026-12-14T10:30:00" } }, /^Invalid start_time format: ./],
      [
        "create_local_session",
        { session: { id: crypto.randomUUID() } },
        /^invalid args `session` for command `create_local_session`: missing field `start_time`/,
      ],
      ["create_local_session", {}, /^invalid args `session` for command `create_local_session`: /],
      ["get_local_session_cmd", { sessionId: "12345" }, /^Invalid session ID format: ./],
    ];
    for (const [cmd, args, expected] of cases) assert.match(await refused(cmd, args), expected, JSON.stringify(args));
    assert.equal(sql(db, "SELECT COUNT(*) AS n FROM sessions")[0].n, before);
  });
});

describe("screenshot upload queue", () => {
  let shots;
  let outsideDir;
  let sessionId;
  const files = {}; // name -> bytes
  const rows = {}; // name -> { id, file_path }

  // A screenshot row through the bridge, then the capture task's columns set beside it.
  async function addRow(name, filePath, captureTime, extra = {}) {
    const id = crypto.randomUUID();
    await ok("create_local_screenshot", {
      screenshot: { id, session_id: sessionId, capture_time: captureTime, file_path: filePath, ...extra.record },
    });
    if (extra.columns) {
      const set = Object.entries(extra.columns).map(([k, v]) => `${k} = ${v === null ? "NULL" : typeof v === "number" ? v : quote(v)}`);
      sql(db, `UPDATE screenshots SET ${set.join(", ")} WHERE id = ${quote(id)};`);
    }
    rows[name] = { id, file_path: filePath };
    return id;
  }

  function writeFile(p, size) {
    const bytes = crypto.randomBytes(size);
    fs.writeFileSync(p, bytes, { mode: 0o600 });
    return bytes;
  }

  const row = (name) =>
    sql(db, `SELECT synced, remote_id, file_path, retry_count, last_retry_at, timer_id FROM screenshots WHERE id = ${quote(rows[name].id)}`)[0];

  before(async () => {
    shots = path.join(fx.session.appDir(), "screenshots");
    fs.mkdirSync(shots, { recursive: true, mode: 0o700 });
    outsideDir = fs.mkdtempSync(path.join(fx.session.dir, "outside-"));
    sessionId = crypto.randomUUID();
    await ok("create_local_session", { session: { id: sessionId, start_time: "2026-12-14T09:00:00Z" } });

    const timed = (n) => ({ timer_id: "timer-42", key_presses: 7 + n, mouse_clicks: 2, mouse_scrolls: n });
    // Readable files in the folder, captured in the order a, b, c.
    files.a = writeFile(path.join(shots, "a.jpg"), 3000);
    files.b = writeFile(path.join(shots, "b.png"), 1);
    files.c = writeFile(path.join(shots, "capture"), 0);
    // Files the queue must never read or delete, captured before all of them.
    files.secret = writeFile(path.join(outsideDir, "secret.jpg"), 64);
    files.beside = writeFile(path.join(fx.session.appDir(), "beside.jpg"), 64);
    fs.symlinkSync(path.join(outsideDir, "secret.jpg"), path.join(shots, "link.jpg"));
    files.untimed = writeFile(path.join(shots, "untimed.jpg"), 16);

    await addRow("secret", path.join(outsideDir, "secret.jpg"), "2026-12-14T09:00:01Z", { columns: timed(0) });
    await addRow("traversal", `${shots}/../beside.jpg`, "2026-12-14T09:00:02Z", { columns: timed(0) });
    await addRow("link", path.join(shots, "link.jpg"), "2026-12-14T09:00:03Z", { columns: timed(0) });
    await addRow("untimed", path.join(shots, "untimed.jpg"), "2026-12-14T09:00:04Z");
    await addRow("empty_timer", path.join(shots, "untimed.jpg"), "2026-12-14T09:00:04.5Z", { columns: { timer_id: "" } });
    await addRow("c", path.join(shots, "capture"), "2026-12-14T11:00:07+02:00", { columns: timed(3) });
    await addRow("a", path.join(shots, "a.jpg"), "2026-12-14T09:00:05.25Z", {
      record: { monitor_count: 2, open_windows: ["Editor — notes.txt", "Terminal"] },
      columns: { ...timed(1), capture_group_id: "group-1", monitor_index: 0, monitor_name: "HDMI-1" },
    });
    await addRow("b", path.join(shots, "b.png"), "2026-12-14T09:00:06Z", { columns: timed(2) });
  });

  const hostile = ["secret", "traversal", "link"];
  const untouched = () => {
    assert.deepEqual(fs.readFileSync(path.join(outsideDir, "secret.jpg")), files.secret);
    assert.deepEqual(fs.readFileSync(path.join(fx.session.appDir(), "beside.jpg")), files.beside);
    assert.deepEqual(fs.readFileSync(path.join(shots, "untimed.jpg")), files.untimed);
  };

  it("offers the timed rows of the folder oldest first with their files in Base64", async () => {
    const batch = await ok("get_unsynced_screenshot_batch_cmd");
    assert.deepEqual(
      batch.map((i) => i.id),
      [rows.a.id, rows.b.id, rows.c.id],
    );
    assert.deepEqual(Object.keys(batch[0]), [
      "id",
      "file_data_base64",
      "file_name",
      "mime_type",
      "monitor_count",
      "capture_group_id",
      "monitor_index",
      "monitor_name",
      "open_windows",
      "session_id",
      "timer_id",
      "capture_time",
      "key_presses",
      "mouse_clicks",
      "mouse_scrolls",
    ]);
    assert.deepEqual(batch[0], {
      id: rows.a.id,
      file_data_base64: files.a.toString("base64"),
      file_name: "a.jpg",
      mime_type: "image/jpeg",
      monitor_count: 2,
      capture_group_id: "group-1",
      monitor_index: 0,
      monitor_name: "HDMI-1",
      open_windows: ["Editor — notes.txt", "Terminal"],
      session_id: sessionId,
      timer_id: "timer-42",
      capture_time: "2026-12-14T09:00:05.250+00:00",
      key_presses: 8,
      mouse_clicks: 2,
      mouse_scrolls: 1,
    });
    assert.deepEqual(
      batch
        .slice(1)
        .map((i) => [i.file_name, i.mime_type, Buffer.from(i.file_data_base64, "base64").equals(i.file_name === "b.png" ? files.b : files.c)]),
      [
        ["b.png", "image/png", true],
        ["capture", "image/webp", true],
      ],
    );
    assert.deepEqual(
      [batch[2].monitor_count, batch[2].monitor_index, batch[2].open_windows, batch[2].capture_time],
      [1, null, [], "2026-12-14T09:00:07+00:00"],
    );

    // The rows outside the folder were counted as failed reads; the rows without a timer untouched.
    for (const name of hostile) {
      const r = row(name);
      assert.equal(r.retry_count, 1, name);
      assert.ok(Date.now() - Date.parse(r.last_retry_at) < 60000, `${name}: ${r.last_retry_at}`);
    }
    for (const name of ["untimed", "empty_timer"]) assert.deepEqual([row(name).retry_count, row(name).last_retry_at], [0, null]);
    untouched();
  });

  it("marks one synced (deleting its file), records a failure for another, and offers the rest", async () => {
    assert.equal(await ok("mark_screenshot_synced_with_remote_cmd", { screenshotId: rows.a.id, remoteId: "remote-a" }), null);
    assert.ok(!fs.existsSync(path.join(shots, "a.jpg")));
    assert.deepEqual(row("a"), { synced: 1, remote_id: "remote-a", file_path: "", retry_count: 0, last_retry_at: null, timer_id: "timer-42" });
    await waitFor(() => fx.session.logText().includes(`Deleted synced screenshot file: ${rows.a.file_path}`), { what: "the deletion record" });

    assert.equal(await ok("record_screenshot_upload_failure_cmd", { screenshotId: rows.b.id }), null);
    const b = row("b");
    assert.equal(b.retry_count, 1);
    assert.equal(b.synced, 0);
    assert.ok(Date.now() - Date.parse(b.last_retry_at) < 60000, b.last_retry_at);
    assert.deepEqual(fs.readFileSync(path.join(shots, "b.png")), files.b);

    // b waits out its back-off; the hostile rows, their back-off cleared, are still never offered.
    sql(db, `UPDATE screenshots SET last_retry_at = NULL, retry_count = 0 WHERE id IN (${hostile.map((n) => quote(rows[n].id)).join(", ")});`);
    assert.deepEqual(
      (await ok("get_unsynced_screenshot_batch_cmd")).map((i) => i.id),
      [rows.c.id],
    );
    untouched();
  });

  it("never reads or deletes a file outside the screenshots folder", async () => {
    for (const name of hostile) {
      const error = await refused("get_screenshot_upload_data_cmd", { screenshotId: rows[name].id });
      assert.equal(error, "Failed to read screenshot file: path lies outside the screenshots folder", name);
    }
    const data = await ok("get_screenshot_upload_data_cmd", { screenshotId: rows.c.id });
    assert.deepEqual([data.file_data_base64, data.file_name, data.format, data.timer_id], ["", "capture", "webp", "timer-42"]);

    // Marked synced (as a page could ask for any id): the row is synced, a file outside the
    // folder stays, and a link inside it goes itself, never the file it points to.
    for (const name of hostile) {
      assert.equal(await ok("mark_screenshot_synced_with_remote_cmd", { screenshotId: rows[name].id, remoteId: null }), null);
      assert.equal(row(name).synced, 1);
    }
    assert.throws(() => fs.lstatSync(path.join(shots, "link.jpg")), { code: "ENOENT" });
    // The clean-up meets them again with their paths (as another writer may leave them)
    // beside a synced row of the folder: only that row's file goes.
    sql(db, hostile.map((n) => `UPDATE screenshots SET file_path = ${quote(rows[n].file_path)} WHERE id = ${quote(rows[n].id)};`).join("\n"));
    sql(db, `UPDATE screenshots SET synced = TRUE WHERE id = ${quote(rows.untimed.id)};`);
    assert.equal(await ok("cleanup_old_screenshots_cmd"), 1);
    assert.ok(!fs.existsSync(path.join(shots, "untimed.jpg")));
    assert.deepEqual(fs.readFileSync(path.join(outsideDir, "secret.jpg")), files.secret);
    assert.deepEqual(fs.readFileSync(path.join(fx.session.appDir(), "beside.jpg")), files.beside);
  });
});
