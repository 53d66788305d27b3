// A backend on a free port with its output kept, and small clients for its endpoints.
import { DEMO_EMAIL, DEMO_PASSWORD, startBackend } from "../src/server.js";
import { OPERATIONS } from "./operations.js";

export { DEMO_EMAIL, DEMO_PASSWORD, OPERATIONS };

// A 1 x 1 PNG image.
export const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==",
  "base64",
);

// Its clock stands still unless a test moves it on with `advance`.
export async function startTestBackend(options = {}) {
  const lines = [];
  let now = Date.now();
  const backend = await startBackend({ port: 0, dbPath: ":memory:", log: (l) => lines.push(l), clock: () => now, ...options });
  backend.lines = lines;
  backend.now = () => now;
  backend.advance = (ms) => {
    now += ms;
  };
  // The last e-mailed code of a type for an address, read from the output as a person would.
  backend.lastCode = (email, type) => {
    const pattern = new RegExp(`^e-mail to ${email.toLowerCase().replace(/[.+]/g, "\\$&")}: ${type} code (\\d{6}) `);
    for (let i = lines.length - 1; i >= 0; i--) {
      const m = pattern.exec(lines[i]);
      if (m) return m[1];
    }
    return null;
  };
  return backend;
}

export async function post(base, path, body, headers = {}) {
  let res;
  try {
    res = await fetch(base + path, {
      method: "POST",
      headers: { "content-type": "application/json", ...headers },
      body: typeof body === "string" ? body : JSON.stringify(body),
    });
  } catch (e) {
    // fetch names the underlying failure only in its cause.
    throw new Error(`POST ${path}: ${e.message}: ${e.cause?.code ?? ""} ${e.cause?.message ?? ""}`);
  }
  const text = await res.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    json = undefined;
  }
  return { status: res.status, headers: res.headers, text, json };
}

// Sends one of the client's operations as the client does: operationName, variables, query.
export async function op(base, name, variables = {}, token) {
  const headers = token ? { "x-desktop-cookie": token } : {};
  const reply = await post(base, "/graphql", { operationName: name, variables, query: OPERATIONS[name] }, headers);
  return reply;
}

// Runs an operation that must succeed and returns its root field's value.
export async function ok(base, name, variables, token) {
  const reply = await op(base, name, variables, token);
  if (reply.status !== 200 || reply.json?.errors) {
    throw new Error(`${name} failed: ${reply.status} ${reply.text}`);
  }
  return Object.values(reply.json.data)[0];
}

export async function signIn(base, email = DEMO_EMAIL, password = DEMO_PASSWORD) {
  const login = await ok(base, "Login", { input: { email, password } });
  return login.setCookieHeader;
}

export function authPost(base, path, body) {
  return post(base, `/api/auth${path}`, body);
}

// Registers and verifies an account through the authentication API.
export async function register(backend, email, password = "Another-pass-2") {
  const base = backend.url;
  const up = await authPost(base, "/sign-up/email", { email, name: email.split("@")[0], password });
  if (up.status !== 200) throw new Error(`sign-up: ${up.status} ${up.text}`);
  await authPost(base, "/email-otp/send-verification-otp", { email, type: "email-verification" });
  const verified = await authPost(base, "/email-otp/verify-email", { email, otp: backend.lastCode(email, "email-verification") });
  if (verified.status !== 200) throw new Error(`verify: ${verified.status} ${verified.text}`);
  return signIn(base, email, password);
}
