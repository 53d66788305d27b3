// Small HTTP helpers: bounded body reading, JSON replies and CORS for the app's origins.

export const MiB = 1024 * 1024;

export class HttpError extends Error {
  constructor(status, message, code) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

// Origins whose pages may call the backend with credentials: the embedded app and Vite's
// development server.
export const ALLOWED_ORIGINS = new Set([
  "app://localhost",
  "http://localhost:1420",
  "http://127.0.0.1:1420",
]);

export function applyCors(req, res) {
  const origin = req.headers.origin;
  if (!origin || !ALLOWED_ORIGINS.has(origin)) return false;
  res.setHeader("Access-Control-Allow-Origin", origin);
  res.setHeader("Access-Control-Allow-Credentials", "true");
  res.setHeader("Vary", "Origin");
  return true;
}

export function answerPreflight(req, res) {
  if (applyCors(req, res)) {
    res.setHeader("Access-Control-Allow-Methods", "GET, HEAD, POST, OPTIONS");
    const asked = req.headers["access-control-request-headers"];
    res.setHeader(
      "Access-Control-Allow-Headers",
      asked || "content-type, x-desktop-cookie, x-client-type, authorization, x-tarnu-key",
    );
    res.setHeader("Access-Control-Max-Age", "600");
    res.setHeader("Vary", "Origin, Access-Control-Request-Headers");
  }
  res.writeHead(204);
  res.end();
}

// Reads the whole body, refusing more than `limit` bytes with 413. A refused body is still
// read to its end (up to four times the limit) so that the client, still sending, receives
// the answer instead of a broken connection; beyond that the answer comes at once.
export function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const tooLarge = () => new HttpError(413, `Request body larger than ${limit} bytes`, "PAYLOAD_TOO_LARGE");
    const drainCap = 4 * limit;
    const announced = Number(req.headers["content-length"]);
    if (Number.isFinite(announced) && announced > drainCap) {
      reject(tooLarge());
      return;
    }
    const chunks = [];
    let size = 0;
    let refused = Number.isFinite(announced) && announced > limit;
    req.on("data", (chunk) => {
      size += chunk.length;
      if (size > limit) refused = true;
      if (refused) {
        chunks.length = 0;
        if (size > drainCap) {
          req.pause();
          reject(tooLarge());
        }
        return;
      }
      chunks.push(chunk);
    });
    req.on("end", () => (refused ? reject(tooLarge()) : resolve(Buffer.concat(chunks))));
    req.on("error", reject);
    req.on("close", () => {
      if (!req.complete) reject(new HttpError(400, "Request cut off", "BAD_REQUEST"));
    });
  });
}

// Names this server answers to. It listens on loopback only, so any other name in Host is a
// page of another site that had its own name resolve to 127.0.0.1 (DNS rebinding).
// The whole header is read as name and optional port: a bracketed address ends at its "]",
// and only ":" and a port may follow it, so "[::1]evil.example" names no loopback address.
export function isLoopbackHost(host) {
  if (typeof host !== "string") return false;
  const parts = /^(\[[^\]]*\]|[^:[\]]*)(?::\d*)?$/.exec(host);
  if (!parts) return false;
  const name = parts[1].toLowerCase();
  return name === "localhost" || name === "[::1]" || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(name);
}

export function requireLoopbackHost(req) {
  if (!isLoopbackHost(req.headers.host)) {
    throw new HttpError(403, "Host not allowed: this server answers only to localhost, 127.0.0.1 and [::1]", "FORBIDDEN_HOST");
  }
}

// JSON bodies only as application/json: a page of any site may POST text/plain or a form to
// this server without asking first, but application/json makes the browser ask (a CORS
// preflight), which only the app's origins pass.
export function requireJsonContent(req) {
  const type = (req.headers["content-type"] ?? "").split(";")[0].trim().toLowerCase();
  if (type !== "application/json") {
    throw new HttpError(415, "Content-Type must be application/json", "UNSUPPORTED_MEDIA_TYPE");
  }
}

export const MAX_JSON_DEPTH = 64;

// The nesting depth of a parsed JSON value, counted without recursion.
export function jsonDepth(value) {
  let deepest = 0;
  const stack = [[value, 1]];
  while (stack.length) {
    const [v, d] = stack.pop();
    if (v === null || typeof v !== "object") continue;
    deepest = Math.max(deepest, d);
    if (deepest > MAX_JSON_DEPTH) return deepest;
    for (const child of Array.isArray(v) ? v : Object.values(v)) stack.push([child, d + 1]);
  }
  return deepest;
}

export async function readJson(req, limit) {
  requireJsonContent(req);
  const body = await readBody(req, limit);
  let value;
  try {
    value = JSON.parse(body.toString("utf8"));
  } catch (e) {
    throw new HttpError(400, `Body is not valid JSON: ${e.message}`, "BAD_REQUEST");
  }
  if (jsonDepth(value) > MAX_JSON_DEPTH) {
    throw new HttpError(400, `Body is nested deeper than ${MAX_JSON_DEPTH} levels`, "BAD_REQUEST");
  }
  return value;
}

export function sendJson(res, status, value, headers = {}) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, {
    "Content-Type": "application/json; charset=utf-8",
    "Content-Length": body.length,
    "Cache-Control": "no-store",
    ...headers,
  });
  res.end(body);
}

export function sendText(res, status, text, headers = {}) {
  const body = Buffer.from(text);
  res.writeHead(status, { "Content-Type": "text/plain; charset=utf-8", "Content-Length": body.length, ...headers });
  res.end(body);
}

// The bearer token of an Authorization header, or null.
export function bearerToken(req) {
  const m = /^Bearer\s+(.+)$/i.exec(req.headers.authorization ?? "");
  return m ? m[1].trim() : null;
}
