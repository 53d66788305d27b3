// The screenshot endpoints: batch sync with deduplication and its body limit, the native
// multipart upload, the last-screenshot query and the image files.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { after, before, describe, it } from "node:test";

import { PNG, ok, post, register, signIn, startTestBackend } from "./helpers.js";

// Bytes that start like a JPEG.
const JPEG = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), crypto.randomBytes(64)]);

function item(timerId, extra = {}) {
  return {
    client_screenshot_id: crypto.randomUUID(),
    image_base64: PNG.toString("base64"),
    file_name: "shot.png",
    mime_type: "image/png",
    timer_id: timerId,
    monitor_count: 2,
    capture_group_id: "group-1",
    monitor_index: 0,
    monitor_name: "DP-1",
    open_windows: ["Editor", "Terminal"],
    keyboard_activity: { count: 7 },
    mouse_activity: { clicks: 2, scrolls: 0 },
    capture_time: "2024-05-06T10:00:00+00:00",
    ...extra,
  };
}

describe("screenshot endpoints", () => {
  let backend;
  let base;
  let token;
  let timerId;
  const sync = (items, t = token) => post(base, "/api/screenshot/sync", { items }, t ? { "x-desktop-cookie": t, "x-client-type": "desktop" } : {});
  const last = (path = "", t = token) => fetch(`${base}/api/screenshot/last${path}`, { headers: t ? { authorization: `Bearer ${t}` } : {} });

  before(async () => {
    backend = await startTestBackend();
    base = backend.url;
    token = await signIn(base);
    timerId = (await ok(base, "StartTimer", { dto: { note: "shots" } }, token)).id;
  });
  after(() => backend.close());

  it("sync stores each item once: a resent or repeated client id gets its first server id", async () => {
    const a = item(timerId);
    const b = item(timerId, { session_id: crypto.randomUUID() });
    const first = await sync([a, b]);
    assert.equal(first.status, 200);
    assert.deepEqual(first.json.results.map((r) => [r.client_screenshot_id, r.synced]), [
      [a.client_screenshot_id, true],
      [b.client_screenshot_id, true],
    ]);
    const [idA, idB] = first.json.results.map((r) => r.id);
    assert.notEqual(idA, idB);

    // The reply was lost and the client sends the same items again, one of them twice.
    const again = await sync([b, a, a]);
    assert.deepEqual(again.json.results.map((r) => [r.id, r.synced]), [
      [idB, true],
      [idA, true],
      [idA, true],
    ]);
    const { n } = backend.store.get("SELECT COUNT(*) AS n FROM screenshots WHERE client_screenshot_id IN (?, ?)", [
      a.client_screenshot_id,
      b.client_screenshot_id,
    ]);
    assert.equal(n, 2);
    // Each request is logged with the user whose session sent it and what became of each item.
    const userId = backend.store.get("SELECT user_id FROM screenshots WHERE id = ?", [idA]).user_id;
    assert.deepEqual(
      backend.lines.filter((l) => l.startsWith("screenshot sync by user ")).slice(-2),
      [
        `screenshot sync by user ${userId}: ${a.client_screenshot_id}=stored ${b.client_screenshot_id}=stored`,
        `screenshot sync by user ${userId}: ${b.client_screenshot_id}=stored ${a.client_screenshot_id}=stored ${a.client_screenshot_id}=stored`,
      ],
    );
    const row = backend.store.get("SELECT * FROM screenshots WHERE id = ?", [idA]);
    assert.deepEqual(
      [row.monitor_count, row.monitor_name, row.open_windows, row.key_presses, row.mouse_clicks, row.capture_time],
      [2, "DP-1", '["Editor","Terminal"]', 7, 2, "2024-05-06T10:00:00.000Z"],
    );
  });

  it("sync refuses bad items one by one and keeps the good ones", async () => {
    const other = await register(backend, "shots-other@tarnu.dev");
    const othersTimer = (await ok(base, "StartTimer", { dto: {} }, other)).id;
    const cases = [
      [item(timerId, { image_base64: "not base64!" }), /Base64/],
      [item(timerId, { image_base64: "" }), /Base64/],
      [item(timerId, { mime_type: "image/gif" }), /mime_type/],
      [item(timerId, { mime_type: "image/jpeg" }), /not image\/jpeg/],
      [item(timerId, { timer_id: "" }), /timer_id/],
      [item(crypto.randomUUID()), /Timer not found/],
      [item(othersTimer), /Timer not found/],
      [item(timerId, { open_windows: "Editor" }), /open_windows/],
      [item(timerId, { keyboard_activity: { count: -1 } }), /keyboard_activity/],
      [item(timerId, { monitor_count: "2" }), /monitor_count/],
      [item(timerId, { capture_time: "soon" }), /capture_time/],
      [item(timerId, { client_screenshot_id: 42 }), /client_screenshot_id/],
    ];
    const good = item(timerId, { image_base64: JPEG.toString("base64"), mime_type: "image/jpeg", session_id: undefined });
    const reply = await sync([...cases.map(([i]) => i), good]);
    assert.equal(reply.status, 200);
    cases.forEach(([sent, pattern], i) => {
      const result = reply.json.results[i];
      assert.equal(result.synced, false, pattern.source);
      assert.equal(result.id, null);
      assert.match(result.error, pattern);
      if (typeof sent.client_screenshot_id === "string") assert.equal(result.client_screenshot_id, sent.client_screenshot_id);
    });
    assert.equal(reply.json.results.at(-1).synced, true);
  });

  it("sync needs a live session (401) and a body of items (400)", async () => {
    assert.equal((await sync([item(timerId)], null)).status, 401);
    assert.equal((await sync([item(timerId)], "stale-token")).status, 401);
    for (const body of ["{", "[]", '{"items": {}}']) {
      const reply = await post(base, "/api/screenshot/sync", body, { "x-desktop-cookie": token });
      assert.equal(reply.status, 400, body);
      assert.equal(typeof reply.json.message, "string");
    }
    assert.deepEqual((await sync([])).json, { results: [] });
  });

  it("sync takes a request of more than 16 MiB and refuses one above its limit with 413, then goes on", async () => {
    // A PNG signature followed by 13 MiB: 17.3 MiB of Base64.
    const big = Buffer.concat([PNG.subarray(0, 8), crypto.randomBytes(13 * 1024 * 1024)]);
    const large = item(timerId, { image_base64: big.toString("base64") });
    const accepted = await sync([large]);
    assert.equal(accepted.status, 200);
    assert.equal(accepted.json.results[0].synced, true);
    const stored = backend.store.get("SELECT byte_size FROM screenshots WHERE id = ?", [accepted.json.results[0].id]);
    assert.equal(stored.byte_size, big.length);

    const huge = item(timerId, { image_base64: "A".repeat(33 * 1024 * 1024) });
    const refused = await sync([huge]);
    assert.equal(refused.status, 413);
    assert.equal(refused.json.code, "PAYLOAD_TOO_LARGE");
    assert.equal((await sync([item(timerId)])).json.results[0].synced, true);
  });

  it("the native upload takes its multipart form and answers the stored screenshot", async () => {
    const form = new FormData();
    form.append("screenshot", new Blob([PNG], { type: "image/png" }), "capture.png");
    form.append("monitor_count", "3");
    form.append("keyboard_activity", '{"count":5}');
    form.append("mouse_activity", '{"clicks":1,"scrolls":4}');
    form.append("open_windows", '["A","B"]');
    form.append("timer_id", timerId);
    const headers = { "x-desktop-cookie": token, "x-client-type": "desktop", origin: "http://localhost:4000" };
    const res = await fetch(`${base}/api/screenshot/upload`, { method: "POST", body: form, headers });
    assert.equal(res.status, 201);
    const reply = await res.json();
    assert.deepEqual(Object.keys(reply), ["id", "image_url", "capture_time", "monitor_count", "open_windows", "timer_id", "keyboard_activity", "mouse_activity"]);
    assert.equal(reply.image_url, `/files/screenshots/${reply.id}.png`);
    assert.deepEqual([reply.monitor_count, reply.open_windows, reply.timer_id], [3, ["A", "B"], timerId]);
    assert.deepEqual([reply.keyboard_activity, reply.mouse_activity], [{ count: 5 }, { clicks: 1, scrolls: 4 }]);

    const image = await fetch(base + reply.image_url);
    assert.equal(image.headers.get("content-type"), "image/png");
    assert.deepEqual(Buffer.from(await image.arrayBuffer()), PNG);
    assert.equal((await fetch(`${base}/files/screenshots/${crypto.randomUUID()}.png`)).status, 404);
  });

  it("upload refusals: no session, no file, a file not of its type, an unknown timer, a bad count", async () => {
    const send = (parts, t = token) => {
      const form = new FormData();
      for (const [k, v] of parts) form.append(k, ...(Array.isArray(v) ? v : [v]));
      return fetch(`${base}/api/screenshot/upload`, { method: "POST", body: form, headers: t ? { "x-desktop-cookie": t } : {} });
    };
    const file = ["screenshot", [new Blob([PNG], { type: "image/png" }), "a.png"]];
    const cases = [
      [[file], null, 401],
      [[["monitor_count", "1"]], token, 400],
      [[["screenshot", [new Blob([PNG], { type: "image/jpeg" }), "a.jpg"]]], token, 400],
      [[file, ["timer_id", crypto.randomUUID()]], token, 404],
      [[file, ["monitor_count", "many"]], token, 400],
      [[file, ["open_windows", "[1]"]], token, 400],
    ];
    for (const [parts, t, status] of cases) {
      const res = await send(parts, t);
      assert.equal(res.status, status, JSON.stringify(parts.map(([k]) => k)));
      await res.arrayBuffer();
    }
    const plain = await fetch(`${base}/api/screenshot/upload`, { method: "POST", body: "x", headers: { "x-desktop-cookie": token, "content-type": "text/plain" } });
    assert.equal(plain.status, 400);
  });

  it("last screenshot: bearer token, by timer or overall; null when none, 404 for a timer not the user's", async () => {
    const user = await register(backend, "last@tarnu.dev");
    const own = (await ok(base, "StartTimer", { dto: {} }, user)).id;
    let res = await last("", user);
    assert.equal(res.status, 200);
    assert.equal(await res.json(), null);
    res = await last(`/${own}`, user);
    assert.equal(await res.json(), null);

    const older = item(own, { capture_time: "2024-05-06T09:00:00Z" });
    const newer = item(own, { capture_time: "2024-05-06T11:00:00Z" });
    const synced = await sync([newer, older], user);
    const newerId = synced.json.results[0].id;
    for (const path of ["", `/${own}`]) {
      res = await last(path, user);
      const body = await res.json();
      assert.deepEqual(Object.keys(body), ["id", "image_url", "capture_time", "monitor_count", "open_windows", "timer_id"]);
      assert.equal(body.id, newerId);
      assert.equal(body.capture_time, "2024-05-06T11:00:00.000Z");
      assert.match(body.image_url, /^\/files\/screenshots\//);
    }
    assert.equal((await last(`/${timerId}`, user)).status, 404);
    assert.equal((await last("/", user)).status, 404);
    assert.equal((await last("", null)).status, 401);
    // The desktop header is not how this request is signed.
    const wrongHeader = await fetch(`${base}/api/screenshot/last`, { headers: { "x-desktop-cookie": user } });
    assert.equal(wrongHeader.status, 401);
  });
});
