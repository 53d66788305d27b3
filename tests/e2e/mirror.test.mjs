// The offline timer mirror in the real program: the signed-in user reaches `users` and
// `team_members`, their timer actions land in `timers`, and a timer started offline (with a
// screenshot captured under its id) moves to the id the backend gives it.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { invokeOk, recordEvents, recordedEvents, sessionDb, sqliteRows, useProgramFixture, waitFor } from "./harness.mjs";

const DONE = "Timer action processed successfully.";
const USER = {
  id: "user-7f3a",
  email: "worker@example.org",
  name: "Wörker",
  activeOrganizationId: "org-main",
  organizations: [{ id: "org-main", name: "Main" }, { id: "org-side" }],
};
const CLIENT_ID = "3f0c9a52-7d1e-4b6a-8c4f-2e9d1b7a6c55";
const SERVER_ID = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";

let db;
const fx = useProgramFixture({
  session: {},
  async setup() {
    db = sessionDb(fx.session);
    await recordEvents(fx.session, ["screenshot_captured", "screenshot_error"]);
    // A timer started while the backend was out of reach: its screenshots name the client's
    // id. The first cycle comes after the capture's floor of 15 s, while the tests below run.
    const rid = await invokeOk(fx.session, "plugin:store|load", { path: "store.json" });
    await invokeOk(fx.session, "plugin:store|set", { rid, key: "accessToken", value: "e2e-token" });
    await invokeOk(fx.session, "start_screenshot_capture", { timerId: CLIENT_ID });
  },
});

// Every timer row but the one the running capture may add any moment.
const timers = () => sqliteRows(db, `SELECT * FROM timers WHERE id != '${CLIENT_ID}' ORDER BY id`);
const payload = (fields) => ({
  payload: {
    id: "",
    userId: USER.id,
    action: "ACTIVE",
    note: null,
    taskId: null,
    startTime: "2026-12-14T10:00:00+02:00",
    totalSeconds: null,
    isResume: null,
    ...fields,
  },
});
const iso = (text) => new Date(text).toISOString();

describe("offline timer mirror", () => {
  let timerId;
  let memberId;

  it("refuses the action of a user it does not know, writing nothing", async () => {
    const r = await fx.session.invoke("handle_timer_action", payload({}));
    assert.deepEqual(r, { ok: false, error: "User not found", type: "string" });
    assert.deepEqual(sqliteRows(db, "SELECT id, status FROM timers WHERE status IS NOT NULL"), []);
  });

  it("keeps the signed-in user and their memberships", async () => {
    assert.equal(await invokeOk(fx.session, "mirror_signed_in_user", { user: USER }), null);
    assert.deepEqual(sqliteRows(db, "SELECT * FROM users"), [{ id: USER.id, email: USER.email, name: USER.name, activeOrganizationId: "org-main" }]);
    const members = sqliteRows(
      db,
      `SELECT id, organizationId, status, isArchive FROM team_members WHERE userId = '${USER.id}' ORDER BY organizationId`,
    );
    assert.deepEqual(
      members.map((m) => [m.organizationId, m.status, m.isArchive]),
      [
        ["org-main", "active", 0],
        ["org-side", "active", 0],
      ],
    );
    memberId = members[0].id;
    // Signing in again (the page does so at every start) changes nothing but the data it brings.
    assert.equal(await invokeOk(fx.session, "mirror_signed_in_user", { user: USER }), null);
    assert.deepEqual(sqliteRows(db, "SELECT id FROM team_members ORDER BY organizationId").map((m) => m.id)[0], memberId);
    assert.equal(sqliteRows(db, "SELECT count(*) AS n FROM team_members")[0].n, 2);
  });

  it("mirrors an offline start, pause and resume in `timers`", async () => {
    assert.equal(await invokeOk(fx.session, "handle_timer_action", payload({ note: "offline work" })), DONE);
    let rows = sqliteRows(db, "SELECT * FROM timers WHERE status IS NOT NULL");
    assert.equal(rows.length, 1);
    const [row] = rows;
    timerId = row.id;
    assert.match(timerId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(row.userId, USER.id);
    assert.equal(row.memberId, memberId);
    assert.equal(row.organizationId, "org-main");
    assert.equal(iso(row.startTime), "2026-12-14T08:00:00.000Z");
    assert.equal(row.totalSeconds, 0);
    assert.equal(row.status, "ACTIVE");
    assert.equal(row.note, "offline work");

    // No id: the member's active timer is the one paused.
    assert.equal(await invokeOk(fx.session, "handle_timer_action", payload({ action: "PAUSED", totalSeconds: 95, note: null })), DONE);
    rows = sqliteRows(db, "SELECT * FROM timers WHERE status IS NOT NULL");
    assert.equal(rows.length, 1);
    assert.equal(rows[0].id, timerId);
    assert.equal(rows[0].status, "PAUSED");
    assert.equal(rows[0].totalSeconds, 95);
    assert.equal(rows[0].note, "offline work");
    assert.equal(iso(rows[0].startTime), "2026-12-14T08:00:00.000Z");
    assert.ok(rows[0].endTime && rows[0].updatedAt, JSON.stringify(rows[0]));

    // The array form, resuming the paused timer by its id.
    const resume = [timerId, USER.id, "RESUME", null, null, "2026-12-14T09:30:00Z", 95, true];
    assert.equal(await invokeOk(fx.session, "handle_timer_action", { payload: resume }), DONE);
    rows = sqliteRows(db, "SELECT * FROM timers WHERE status IS NOT NULL");
    assert.equal(rows[0].status, "ACTIVE");
    assert.equal(iso(rows[0].startTime), "2026-12-14T09:30:00.000Z");
  });

  it("refuses bad actions through the bridge and leaves `timers` as it was", async () => {
    const before = timers();
    for (const [fields, error] of [
      [{ action: "paused" }, /^invalid args `payload` for command `handle_timer_action`: unknown variant `paused`/],
      [{ id: "timer-1" }, /^Invalid timer ID format: /],
      [{ id: timerId }, /^Failed to start timer: /],
      [{ startTime: "yesterday" }, /^Invalid datetime format: /],
      [{ startTime: null }, /^start_time is required$/],
      [{ action: "STOPPED", id: SERVER_ID }, new RegExp(`^No timer found with ID ${SERVER_ID} to update status to STOPPED$`)],
    ]) {
      const r = await fx.session.invoke("handle_timer_action", payload(fields));
      assert.equal(r.ok, false, JSON.stringify(fields));
      assert.match(r.error, error);
    }
    assert.deepEqual(timers(), before);
  });

  it("fills the offline timer's bare row and moves it, with its screenshot, to the server's id", { timeout: 40000 }, async () => {
    const [shot] = await waitFor(
      async () => {
        const e = await recordedEvents(fx.session, "screenshot_captured");
        return e.length ? e : null;
      },
      { timeout: 35000, interval: 250, what: "a screenshot of the offline timer" },
    );
    assert.equal(await invokeOk(fx.session, "stop_screenshot_capture"), null);
    assert.deepEqual(await recordedEvents(fx.session, "screenshot_error"), []);
    // The cycle left a row holding only the id; the offline start fills it in.
    assert.deepEqual(sqliteRows(db, `SELECT id, userId, status FROM timers WHERE id = '${CLIENT_ID}'`), [
      { id: CLIENT_ID, userId: null, status: null },
    ]);
    assert.equal(await invokeOk(fx.session, "handle_timer_action", payload({ id: CLIENT_ID, note: "on the train" })), DONE);
    const offline = sqliteRows(db, `SELECT * FROM timers WHERE id = '${CLIENT_ID}'`)[0];
    assert.deepEqual(
      [offline.userId, offline.memberId, offline.organizationId, offline.status, offline.note],
      [USER.id, memberId, "org-main", "ACTIVE", "on the train"],
    );

    const shots = sqliteRows(db, `SELECT id FROM screenshots WHERE timer_id = '${CLIENT_ID}'`).map((r) => r.id);
    assert.ok(shots.includes(shot.id), JSON.stringify(shots));
    sqliteRows(db, `UPDATE screenshots SET retry_count = 3, last_retry_at = '2026-12-14T09:00:00Z' WHERE timer_id = '${CLIENT_ID}'`);
    const moved = await invokeOk(fx.session, "remap_screenshot_timer_id_cmd", { clientTimerId: CLIENT_ID, serverTimerId: SERVER_ID });
    assert.equal(moved, shots.length);
    assert.deepEqual(sqliteRows(db, `SELECT id FROM timers WHERE id = '${CLIENT_ID}'`), []);
    const server = sqliteRows(db, `SELECT * FROM timers WHERE id = '${SERVER_ID}'`)[0];
    assert.deepEqual({ ...server, id: CLIENT_ID }, offline);
    assert.deepEqual(sqliteRows(db, `SELECT id, timer_id, retry_count, last_retry_at FROM screenshots WHERE id = '${shot.id}'`), [
      { id: shot.id, timer_id: SERVER_ID, retry_count: 0, last_retry_at: null },
    ]);
    // Nothing is left to move; the other timer is untouched.
    assert.equal(await invokeOk(fx.session, "remap_screenshot_timer_id_cmd", { clientTimerId: CLIENT_ID, serverTimerId: SERVER_ID }), 0);
    assert.equal(sqliteRows(db, `SELECT status FROM timers WHERE id = '${timerId}'`)[0].status, "ACTIVE");
    const blank = await fx.session.invoke("remap_screenshot_timer_id_cmd", { clientTimerId: " ", serverTimerId: SERVER_ID });
    assert.equal(blank.error, "Both client_timer_id and server_timer_id are required");
  });
});
