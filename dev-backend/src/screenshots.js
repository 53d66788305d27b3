// Screenshot endpoints: the native single upload (multipart), the batch sync of the user
// interface (JSON with Base64 images, deduplicated on the client's screenshot id) and the
// last-screenshot query; images are served under /files/screenshots/.
import crypto from "node:crypto";

import Busboy from "busboy";

import { HttpError, MiB, bearerToken, readJson, sendJson } from "./http.js";

// A sync request carries up to 8 MiB of Base64 per chunk, and a single larger image travels
// alone: leave room for big multi-monitor captures.
export const SCREENSHOT_BODY_LIMIT = 32 * MiB;

const MIME_EXTENSIONS = { "image/jpeg": "jpg", "image/png": "png", "image/webp": "webp" };

// The image's first bytes must match its declared type.
function matchesMime(bytes, mime) {
  if (mime === "image/png") return bytes.length >= 8 && bytes.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
  if (mime === "image/jpeg") return bytes.length >= 3 && bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff;
  if (mime === "image/webp") return bytes.length >= 12 && bytes.toString("latin1", 0, 4) === "RIFF" && bytes.toString("latin1", 8, 12) === "WEBP";
  return false;
}

const BASE64_PATTERN = /^[A-Za-z0-9+/]*={0,2}$/;
function decodeBase64(text) {
  if (typeof text !== "string" || text.length === 0 || text.length % 4 !== 0 || !BASE64_PATTERN.test(text)) return null;
  return Buffer.from(text, "base64");
}

const isInt32 = (v) => Number.isInteger(v) && v >= -2147483648 && v <= 2147483647;
const isCount = (v) => Number.isSafeInteger(v) && v >= 0;
const isTitleList = (v) => Array.isArray(v) && v.every((t) => typeof t === "string");

function timerOf(store, userId, timerId) {
  return store.get("SELECT id FROM timers WHERE id = ? AND user_id = ?", [timerId, userId]);
}

const imageUrl = (row) => `/files/screenshots/${row.id}.${MIME_EXTENSIONS[row.mime_type]}`;

function describe(row) {
  return {
    id: row.id,
    image_url: imageUrl(row),
    capture_time: row.capture_time,
    monitor_count: row.monitor_count,
    open_windows: JSON.parse(row.open_windows),
    timer_id: row.timer_id,
    keyboard_activity: { count: row.key_presses },
    mouse_activity: { clicks: row.mouse_clicks, scrolls: row.mouse_scrolls },
  };
}

// Stores one image and its row; the file is written first so that a row never names a
// missing file.
function saveScreenshot(store, userId, shot) {
  const id = crypto.randomUUID();
  const name = `${id}.${MIME_EXTENSIONS[shot.mime]}`;
  store.putFile(name, shot.bytes);
  try {
    store.transaction(() =>
      store.run(
        `INSERT INTO screenshots (id, user_id, timer_id, client_screenshot_id, file_name, mime_type, byte_size,
           capture_time, monitor_count, capture_group_id, monitor_index, monitor_name, open_windows, session_id,
           key_presses, mouse_clicks, mouse_scrolls, created_at)
         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
        [
          id,
          userId,
          shot.timerId ?? null,
          shot.clientId ?? null,
          shot.fileName,
          shot.mime,
          shot.bytes.length,
          shot.captureTime ?? store.nowIso(),
          shot.monitorCount,
          shot.captureGroupId ?? null,
          shot.monitorIndex ?? null,
          shot.monitorName ?? null,
          JSON.stringify(shot.openWindows),
          shot.sessionId ?? null,
          shot.keyPresses,
          shot.mouseClicks,
          shot.mouseScrolls,
          store.nowIso(),
        ],
      ),
    );
  } catch (e) {
    store.removeFile(name);
    throw e;
  }
  return store.get("SELECT * FROM screenshots WHERE id = ?", [id]);
}

function sessionUserOrReply(req, res, accounts, token) {
  const user = accounts.sessionUser(token);
  if (!user) sendJson(res, 401, { message: "Unauthorized", statusCode: 401 });
  return user;
}

// Checks one sync item; returns the screenshot to store or the reason it is refused.
function readSyncItem(item, store, userId) {
  const fail = (error) => ({ error });
  if (item === null || typeof item !== "object" || Array.isArray(item)) return fail("item must be an object");
  const mime = item.mime_type;
  if (!(mime in MIME_EXTENSIONS)) return fail("mime_type must be image/jpeg, image/png or image/webp");
  const bytes = decodeBase64(item.image_base64);
  if (!bytes) return fail("image_base64 must be non-empty standard Base64");
  if (!matchesMime(bytes, mime)) return fail(`image data is not ${mime}`);
  if (typeof item.timer_id !== "string" || item.timer_id === "") return fail("timer_id is required");
  if (!timerOf(store, userId, item.timer_id)) return fail("Timer not found");
  if (typeof item.file_name !== "string") return fail("file_name must be a string");
  if (!isInt32(item.monitor_count)) return fail("monitor_count must be an integer");
  if (!isTitleList(item.open_windows)) return fail("open_windows must be an array of strings");
  const kb = item.keyboard_activity;
  const mouse = item.mouse_activity;
  if (!kb || !isCount(kb.count)) return fail("keyboard_activity.count must be a count");
  if (!mouse || !isCount(mouse.clicks) || !isCount(mouse.scrolls)) return fail("mouse_activity must hold clicks and scrolls counts");
  for (const key of ["session_id", "capture_group_id", "monitor_name"]) {
    if (item[key] !== undefined && item[key] !== null && typeof item[key] !== "string") return fail(`${key} must be a string`);
  }
  if (item.monitor_index !== undefined && item.monitor_index !== null && !isInt32(item.monitor_index)) {
    return fail("monitor_index must be an integer");
  }
  let captureTime;
  if (item.capture_time !== undefined && item.capture_time !== null) {
    const ms = typeof item.capture_time === "string" ? Date.parse(item.capture_time) : NaN;
    if (Number.isNaN(ms)) return fail("capture_time must be an RFC 3339 time");
    captureTime = new Date(ms).toISOString();
  }
  return {
    shot: {
      clientId: item.client_screenshot_id,
      bytes,
      mime,
      fileName: item.file_name,
      timerId: item.timer_id,
      sessionId: item.session_id,
      monitorCount: item.monitor_count,
      captureGroupId: item.capture_group_id,
      monitorIndex: item.monitor_index,
      monitorName: item.monitor_name,
      openWindows: item.open_windows,
      keyPresses: kb.count,
      mouseClicks: mouse.clicks,
      mouseScrolls: mouse.scrolls,
      captureTime,
    },
  };
}

export async function handleSync(req, res, { store, accounts, log, gates }) {
  if (req.method !== "POST") return sendJson(res, 405, { message: "Method not allowed" }, { Allow: "POST, OPTIONS" });
  const user = sessionUserOrReply(req, res, accounts, req.headers["x-desktop-cookie"]);
  if (!user) return req.resume();
  const body = await readJson(req, SCREENSHOT_BODY_LIMIT);
  const failure = gates?.syncFailure;
  if (failure) {
    // A backend that breaks on the upload, as a test asked: nothing is stored.
    failure.answered++;
    log?.(`screenshot sync by user ${user.id}: failed with 500 (${Array.isArray(body?.items) ? body.items.length : 0} item(s))`);
    return sendJson(res, 500, { message: "Internal server error", code: "INTERNAL_SERVER_ERROR", statusCode: 500 });
  }
  if (!body || typeof body !== "object" || !Array.isArray(body.items)) {
    throw new HttpError(400, "Body must be an object with an array `items`", "BAD_REQUEST");
  }
  const results = body.items.map((item) => {
    const clientId = item?.client_screenshot_id;
    if (typeof clientId !== "string" || clientId === "") {
      return { client_screenshot_id: clientId ?? null, id: null, synced: false, error: "client_screenshot_id is required" };
    }
    // A screenshot the backend already holds (a retry after a lost reply) is accepted again
    // under its first id instead of being stored twice.
    const known = store.get("SELECT id FROM screenshots WHERE user_id = ? AND client_screenshot_id = ?", [user.id, clientId]);
    if (known) return { client_screenshot_id: clientId, id: known.id, synced: true };
    const { shot, error } = readSyncItem(item, store, user.id);
    if (error) return { client_screenshot_id: clientId, id: null, synced: false, error };
    const row = saveScreenshot(store, user.id, shot);
    return { client_screenshot_id: clientId, id: row.id, synced: true };
  });
  // Which session sent which screenshots, accepted or not: what a client posts under whose
  // session can be checked from the log alone.
  log?.(`screenshot sync by user ${user.id}: ${results.map((r) => `${r.client_screenshot_id}=${r.synced ? "stored" : "refused"}`).join(" ")}`);
  sendJson(res, 200, { results });
}

// Reads the multipart form of the native upload.
function readUploadForm(req) {
  return new Promise((resolve, reject) => {
    let busboy;
    try {
      busboy = Busboy({
        headers: req.headers,
        limits: { fileSize: SCREENSHOT_BODY_LIMIT, files: 1, fields: 20, fieldSize: 1 * MiB },
      });
    } catch (e) {
      reject(new HttpError(400, `Expected a multipart/form-data body: ${e.message}`, "BAD_REQUEST"));
      req.resume();
      return;
    }
    const fields = {};
    let file = null;
    let failure = null;
    busboy.on("field", (name, value) => {
      fields[name] = value;
    });
    busboy.on("file", (name, stream, info) => {
      if (name !== "screenshot") {
        stream.resume();
        return;
      }
      const chunks = [];
      stream.on("data", (c) => chunks.push(c));
      stream.on("limit", () => {
        failure = new HttpError(413, `Screenshot larger than ${SCREENSHOT_BODY_LIMIT} bytes`, "PAYLOAD_TOO_LARGE");
      });
      stream.on("close", () => {
        file = { bytes: Buffer.concat(chunks), fileName: info.filename ?? "", mime: info.mimeType };
      });
    });
    busboy.on("error", (e) => reject(new HttpError(400, `Malformed multipart body: ${e.message}`, "BAD_REQUEST")));
    busboy.on("close", () => (failure ? reject(failure) : resolve({ fields, file })));
    // A client that hangs up mid-form ends the request without ending the parser.
    req.on("close", () => {
      if (!req.complete) reject(new HttpError(400, "Request cut off", "BAD_REQUEST"));
    });
    req.pipe(busboy);
  });
}

function parseJsonField(fields, name, check, fallback) {
  if (fields[name] === undefined) return fallback;
  let value;
  try {
    value = JSON.parse(fields[name]);
  } catch {
    throw new HttpError(400, `${name} is not JSON`, "BAD_REQUEST");
  }
  if (!check(value)) throw new HttpError(400, `${name} has the wrong shape`, "BAD_REQUEST");
  return value;
}

export async function handleUpload(req, res, { store, accounts }) {
  if (req.method !== "POST") return sendJson(res, 405, { message: "Method not allowed" }, { Allow: "POST, OPTIONS" });
  const user = sessionUserOrReply(req, res, accounts, req.headers["x-desktop-cookie"]);
  if (!user) return req.resume();
  const announced = Number(req.headers["content-length"]);
  if (Number.isFinite(announced) && announced > SCREENSHOT_BODY_LIMIT + MiB) {
    throw new HttpError(413, `Request body larger than ${SCREENSHOT_BODY_LIMIT} bytes`, "PAYLOAD_TOO_LARGE");
  }
  const { fields, file } = await readUploadForm(req);
  if (!file || file.bytes.length === 0) throw new HttpError(400, "The form has no file `screenshot`", "BAD_REQUEST");
  const mime = file.mime in MIME_EXTENSIONS ? file.mime : null;
  if (!mime || !matchesMime(file.bytes, mime)) {
    throw new HttpError(400, "screenshot must be a JPEG, PNG or WebP image of its declared type", "BAD_REQUEST");
  }
  const monitorCount = fields.monitor_count === undefined ? 1 : Number(fields.monitor_count);
  if (!/^-?\d+$/.test(fields.monitor_count ?? "1") || !isInt32(monitorCount)) {
    throw new HttpError(400, "monitor_count must be an integer", "BAD_REQUEST");
  }
  const keyboard = parseJsonField(fields, "keyboard_activity", (v) => v && isCount(v.count), { count: 0 });
  const mouse = parseJsonField(fields, "mouse_activity", (v) => v && isCount(v.clicks) && isCount(v.scrolls), { clicks: 0, scrolls: 0 });
  const openWindows = parseJsonField(fields, "open_windows", isTitleList, []);
  let timerId = null;
  if (fields.timer_id !== undefined && fields.timer_id !== "") {
    if (!timerOf(store, user.id, fields.timer_id)) throw new HttpError(404, "Timer not found", "NOT_FOUND");
    timerId = fields.timer_id;
  }
  const row = saveScreenshot(store, user.id, {
    bytes: file.bytes,
    mime,
    fileName: file.fileName,
    timerId,
    monitorCount,
    openWindows,
    keyPresses: keyboard.count,
    mouseClicks: mouse.clicks,
    mouseScrolls: mouse.scrolls,
  });
  sendJson(res, 201, describe(row));
}

// GET /api/screenshot/last[/timerId] with the token as a bearer token.
export function handleLast(req, res, { store, accounts }, timerId) {
  if (req.method !== "GET") return sendJson(res, 405, { message: "Method not allowed" }, { Allow: "GET, OPTIONS" });
  const user = sessionUserOrReply(req, res, accounts, bearerToken(req));
  if (!user) return;
  let row;
  if (timerId === undefined) {
    row = store.get("SELECT * FROM screenshots WHERE user_id = ? ORDER BY capture_time DESC, created_at DESC", [user.id]);
  } else {
    if (!timerOf(store, user.id, timerId)) return sendJson(res, 404, { message: "Timer not found", statusCode: 404 });
    row = store.get("SELECT * FROM screenshots WHERE user_id = ? AND timer_id = ? ORDER BY capture_time DESC, created_at DESC", [
      user.id,
      timerId,
    ]);
  }
  const full = row ? describe(row) : null;
  sendJson(
    res,
    200,
    full && {
      id: full.id,
      image_url: full.image_url,
      capture_time: full.capture_time,
      monitor_count: full.monitor_count,
      open_windows: full.open_windows,
      timer_id: full.timer_id,
    },
  );
}

// GET /files/screenshots/<id>.<ext>: the image, by its unguessable id.
export function handleFile(req, res, { store }, name) {
  if (req.method !== "GET" && req.method !== "HEAD") return sendJson(res, 405, { message: "Method not allowed" });
  const row = store.get("SELECT * FROM screenshots WHERE id = ?", [name.replace(/\.[a-z]+$/, "")]);
  const data = row && `${row.id}.${MIME_EXTENSIONS[row.mime_type]}` === name ? store.readFile(name) : null;
  if (!data) return sendJson(res, 404, { message: "Not found", statusCode: 404 });
  res.writeHead(200, { "Content-Type": row.mime_type, "Content-Length": data.length, "Cache-Control": "private, max-age=3600" });
  res.end(req.method === "HEAD" ? undefined : data);
}
