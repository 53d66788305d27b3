// The authentication API under /api/auth: sign-up, sign-out and the e-mailed one-time codes
// for verification and password reset. Errors are {message, code} with an error status.
import { CODE_TYPES, isEmail, passwordProblem, publicUser } from "./accounts.js";
import { HttpError, bearerToken, readJson, sendJson } from "./http.js";

const AUTH_BODY_LIMIT = 64 * 1024;

const refuse = (status, code, message) => new HttpError(status, message, code);

function text(body, key, { required = true } = {}) {
  const value = body[key];
  if (value === undefined || value === null) {
    if (required) throw refuse(400, "VALIDATION_ERROR", `${key} is required`);
    return undefined;
  }
  if (typeof value !== "string") throw refuse(400, "VALIDATION_ERROR", `${key} must be a string`);
  return value;
}

function email(body) {
  const value = text(body, "email");
  if (!isEmail(value)) throw refuse(400, "INVALID_EMAIL", "Invalid email");
  return value;
}

function password(body) {
  const value = text(body, "password");
  const problem = passwordProblem(value);
  if (problem) throw refuse(400, problem === "Password too short" ? "PASSWORD_TOO_SHORT" : "PASSWORD_TOO_LONG", problem);
  return value;
}

const routes = {
  "/sign-up/email": (body, { accounts, store }) => {
    const address = email(body);
    const pass = password(body);
    const name = text(body, "name", { required: false });
    if (accounts.userByEmail(address)) throw refuse(422, "USER_ALREADY_EXISTS", "User already exists");
    const user = store.transaction(() => accounts.createUser({ email: address, name, password: pass }));
    return { token: null, user: publicUser(user) };
  },

  "/sign-out": (_body, { accounts, store }, req) => {
    // The session is named by the desktop header or a bearer token when either is sent.
    const token = req.headers["x-desktop-cookie"] || bearerToken(req);
    if (token) store.transaction(() => accounts.closeSession(token));
    return { success: true };
  },

  "/email-otp/send-verification-otp": (body, { accounts, store, log }) => {
    const address = email(body);
    const type = text(body, "type");
    if (!CODE_TYPES.includes(type)) throw refuse(400, "INVALID_OTP_TYPE", `type must be one of ${CODE_TYPES.join(", ")}`);
    const user = accounts.userByEmail(address);
    // The answer is the same whether or not the address has an account.
    if (!user) log(`e-mail code (${type}) asked for ${address.trim().toLowerCase()}, which has no account: nothing sent`);
    else if (type === "email-verification" && user.email_verified) log(`e-mail code asked for ${user.email}, which is verified already: nothing sent`);
    else store.transaction(() => accounts.issueCode(address, type));
    return { success: true };
  },

  "/email-otp/verify-email": (body, { accounts, store }) => {
    const address = email(body);
    const otp = text(body, "otp");
    return store.transaction(() => {
      const refusal = accounts.consumeCode(address, "email-verification", otp);
      if (refusal) return refusal;
      const user = accounts.userByEmail(address);
      if (!user) return { status: 400, code: "INVALID_OTP", message: "Invalid OTP" };
      store.run("UPDATE users SET email_verified = 1 WHERE id = ?", [user.id]);
      return { reply: { status: true, user: publicUser(accounts.userById(user.id)) } };
    });
  },

  "/email-otp/reset-password": (body, { accounts, store }) => {
    const address = email(body);
    const otp = text(body, "otp");
    const pass = password(body);
    return store.transaction(() => {
      const refusal = accounts.consumeCode(address, "forget-password", otp);
      if (refusal) return refusal;
      const user = accounts.userByEmail(address);
      if (!user) return { status: 400, code: "INVALID_OTP", message: "Invalid OTP" };
      accounts.setPassword(user.id, pass);
      // The code reached the address, which proves it; old sessions end with the old password.
      store.run("UPDATE users SET email_verified = 1 WHERE id = ?", [user.id]);
      accounts.closeAllSessions(user.id);
      return { reply: { success: true } };
    });
  },
};

export async function handleAuth(req, res, deps, subpath) {
  const route = routes[subpath];
  if (!route) throw refuse(404, "NOT_FOUND", "Not found");
  if (req.method !== "POST") {
    sendJson(res, 405, { message: "Method not allowed", code: "METHOD_NOT_ALLOWED" }, { Allow: "POST, OPTIONS" });
    return;
  }
  const body = await readJson(req, AUTH_BODY_LIMIT);
  if (body === null || typeof body !== "object" || Array.isArray(body)) {
    throw refuse(400, "VALIDATION_ERROR", "Body must be a JSON object");
  }
  const out = route(body, deps, req);
  // Code checks answer {status, code, message} when refused (the refusal's own counting has
  // been committed) and {reply} when they pass.
  if (out && typeof out.status === "number" && out.code) {
    sendJson(res, out.status, { message: out.message, code: out.code });
  } else {
    sendJson(res, 200, out && "reply" in out ? out.reply : out);
  }
}
