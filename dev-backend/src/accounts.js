// Accounts: password hashes, session tokens and e-mailed one-time codes.
// Only hashes of passwords, tokens and codes are stored.
import crypto from "node:crypto";

const SCRYPT = { N: 16384, r: 8, p: 1, keylen: 32 };
export const SESSION_DAYS = 30;
export const CODE_MINUTES = 10;
export const CODE_MAX_ATTEMPTS = 3;
export const PASSWORD_MIN = 8;
export const PASSWORD_MAX = 128;
export const CODE_TYPES = ["email-verification", "forget-password"];

export function hashPassword(password) {
  const salt = crypto.randomBytes(16);
  const { N, r, p, keylen } = SCRYPT;
  const key = crypto.scryptSync(password, salt, keylen, { N, r, p });
  return `scrypt$${N}$${r}$${p}$${salt.toString("base64")}$${key.toString("base64")}`;
}

export function verifyPassword(password, stored) {
  const parts = String(stored).split("$");
  if (parts.length !== 6 || parts[0] !== "scrypt") return false;
  const [, N, r, p, salt, key] = parts;
  const expected = Buffer.from(key, "base64");
  const actual = crypto.scryptSync(password, Buffer.from(salt, "base64"), expected.length, {
    N: Number(N),
    r: Number(r),
    p: Number(p),
  });
  return crypto.timingSafeEqual(actual, expected);
}

const sha256 = (text) => crypto.createHash("sha256").update(text).digest("hex");

// E-mail addresses are compared without surrounding blanks and case.
export const normalizeEmail = (email) => String(email).trim().toLowerCase();

const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
export const isEmail = (email) => typeof email === "string" && EMAIL_PATTERN.test(email.trim());

export function passwordProblem(password) {
  if (typeof password !== "string" || password.length < PASSWORD_MIN) return "Password too short";
  if (password.length > PASSWORD_MAX) return "Password too long";
  return null;
}

export class Accounts {
  constructor(store, log) {
    this.store = store;
    this.log = log;
  }

  userByEmail(email) {
    return this.store.get("SELECT * FROM users WHERE email = ?", [normalizeEmail(email)]);
  }

  userById(id) {
    return this.store.get("SELECT * FROM users WHERE id = ?", [id]);
  }

  createUser({ email, name, password, verified = false }) {
    const id = crypto.randomUUID();
    this.store.run(
      "INSERT INTO users (id, email, name, password_hash, email_verified, created_at) VALUES (?, ?, ?, ?, ?, ?)",
      [id, normalizeEmail(email), name ?? null, hashPassword(password), verified ? 1 : 0, this.store.nowIso()],
    );
    return this.userById(id);
  }

  // The user for e-mail and password, or null; the password is compared exactly as typed.
  checkPassword(email, password) {
    const user = this.userByEmail(email);
    if (!user) {
      // Same work as for a known address, so the answer time does not tell which addresses exist.
      verifyPassword(String(password), hashPassword("not-a-password"));
      return null;
    }
    return verifyPassword(String(password), user.password_hash) ? user : null;
  }

  setPassword(userId, password) {
    this.store.run("UPDATE users SET password_hash = ? WHERE id = ?", [hashPassword(password), userId]);
  }

  openSession(userId) {
    const token = crypto.randomBytes(32).toString("base64url");
    const now = this.store.nowIso();
    const expires = this.store.nowIso(SESSION_DAYS * 86400_000);
    this.store.run("INSERT INTO sessions (token_hash, user_id, created_at, expires_at) VALUES (?, ?, ?, ?)", [
      sha256(token),
      userId,
      now,
      expires,
    ]);
    return token;
  }

  // The user of a live session token, or null.
  sessionUser(token) {
    if (typeof token !== "string" || token === "") return null;
    return (
      this.store.get(
        "SELECT users.* FROM sessions JOIN users ON users.id = sessions.user_id WHERE token_hash = ? AND expires_at > ?",
        [sha256(token), this.store.nowIso()],
      ) ?? null
    );
  }

  closeSession(token) {
    if (typeof token !== "string" || token === "") return 0;
    return this.store.run("DELETE FROM sessions WHERE token_hash = ?", [sha256(token)]);
  }

  closeAllSessions(userId) {
    this.store.run("DELETE FROM sessions WHERE user_id = ?", [userId]);
  }

  // Makes a new code for the address (replacing an earlier one of the same type) and
  // "mails" it by printing it.
  issueCode(email, type) {
    const code = String(crypto.randomInt(0, 1_000_000)).padStart(6, "0");
    const expires = this.store.nowIso(CODE_MINUTES * 60_000);
    this.store.run(
      "INSERT OR REPLACE INTO email_codes (email, type, code_hash, expires_at, attempts) VALUES (?, ?, ?, ?, 0)",
      [normalizeEmail(email), type, sha256(code), expires],
    );
    this.log(`e-mail to ${normalizeEmail(email)}: ${type} code ${code} (valid ${CODE_MINUTES} minutes)`);
    return code;
  }

  // Checks a code; a good code is used up. Returns null when it is good, else the refusal.
  consumeCode(email, type, code) {
    const key = [normalizeEmail(email), type];
    const row = this.store.get("SELECT * FROM email_codes WHERE email = ? AND type = ?", key);
    if (!row) return { status: 400, code: "INVALID_OTP", message: "Invalid OTP" };
    if (row.expires_at <= this.store.nowIso()) {
      this.store.run("DELETE FROM email_codes WHERE email = ? AND type = ?", key);
      return { status: 400, code: "OTP_EXPIRED", message: "OTP expired" };
    }
    if (row.attempts >= CODE_MAX_ATTEMPTS) {
      this.store.run("DELETE FROM email_codes WHERE email = ? AND type = ?", key);
      return { status: 403, code: "TOO_MANY_ATTEMPTS", message: "Too many attempts" };
    }
    const given = sha256(String(code));
    if (!crypto.timingSafeEqual(Buffer.from(given), Buffer.from(row.code_hash))) {
      this.store.run("UPDATE email_codes SET attempts = attempts + 1 WHERE email = ? AND type = ?", key);
      return { status: 400, code: "INVALID_OTP", message: "Invalid OTP" };
    }
    this.store.run("DELETE FROM email_codes WHERE email = ? AND type = ?", key);
    return null;
  }
}

// The user as the authentication API shows it.
export function publicUser(user) {
  return {
    id: user.id,
    email: user.email,
    name: user.name,
    emailVerified: Boolean(user.email_verified),
    createdAt: user.created_at,
  };
}
