// SQLite (sql.js, in WebAssembly) with the whole database written to its file after every
// change: a temporary file in the same folder, flushed, then renamed over the old one, so a
// crash leaves either the previous or the new database, never half of one.
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";

import initSqlJs from "sql.js";

const require = createRequire(import.meta.url);

const SCHEMA_VERSION = 1;

const SCHEMA = `
CREATE TABLE users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  name TEXT,
  password_hash TEXT NOT NULL,
  email_verified INTEGER NOT NULL DEFAULT 0,
  active_organization_id TEXT REFERENCES organizations(id) ON DELETE SET NULL,
  department TEXT,
  picture TEXT,
  last_login_at TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE sessions (
  token_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL
);
CREATE TABLE email_codes (
  email TEXT NOT NULL,
  type TEXT NOT NULL,
  code_hash TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (email, type)
);
CREATE TABLE organizations (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  industry TEXT,
  size TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE team_members (
  id TEXT PRIMARY KEY,
  organization_id TEXT NOT NULL REFERENCES organizations(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  UNIQUE (organization_id, user_id)
);
CREATE TABLE clients (
  id TEXT PRIMARY KEY,
  organization_id TEXT NOT NULL REFERENCES organizations(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  email TEXT, phone TEXT, address TEXT, industry TEXT,
  billing_rate REAL,
  notes TEXT,
  status TEXT NOT NULL DEFAULT 'ACTIVE'
);
CREATE TABLE projects (
  id TEXT PRIMARY KEY,
  organization_id TEXT NOT NULL REFERENCES organizations(id) ON DELETE CASCADE,
  client_id TEXT REFERENCES clients(id) ON DELETE SET NULL,
  name TEXT NOT NULL,
  description TEXT,
  status TEXT NOT NULL DEFAULT 'ACTIVE',
  budget REAL,
  start_date TEXT, end_date TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE tasks (
  id TEXT PRIMARY KEY,
  organization_id TEXT NOT NULL REFERENCES organizations(id) ON DELETE CASCADE,
  project_id TEXT REFERENCES projects(id) ON DELETE SET NULL,
  name TEXT NOT NULL,
  description TEXT,
  priority TEXT,
  status TEXT NOT NULL DEFAULT 'TODO',
  due_date TEXT,
  assigned_to TEXT REFERENCES team_members(id) ON DELETE SET NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE timers (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  organization_id TEXT REFERENCES organizations(id) ON DELETE SET NULL,
  task_id TEXT REFERENCES tasks(id) ON DELETE SET NULL,
  project_id TEXT REFERENCES projects(id) ON DELETE SET NULL,
  client_id TEXT REFERENCES clients(id) ON DELETE SET NULL,
  note TEXT,
  status TEXT NOT NULL,
  start_time TEXT NOT NULL,
  end_time TEXT,
  last_resumed_at TEXT,
  accumulated_seconds INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE INDEX timers_user_start ON timers (user_id, start_time);
CREATE TABLE screenshots (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  timer_id TEXT REFERENCES timers(id) ON DELETE SET NULL,
  client_screenshot_id TEXT,
  file_name TEXT NOT NULL,
  mime_type TEXT NOT NULL,
  byte_size INTEGER NOT NULL,
  capture_time TEXT NOT NULL,
  monitor_count INTEGER NOT NULL DEFAULT 1,
  capture_group_id TEXT,
  monitor_index INTEGER,
  monitor_name TEXT,
  open_windows TEXT NOT NULL DEFAULT '[]',
  session_id TEXT,
  key_presses INTEGER NOT NULL DEFAULT 0,
  mouse_clicks INTEGER NOT NULL DEFAULT 0,
  mouse_scrolls INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  UNIQUE (user_id, client_screenshot_id)
);
CREATE INDEX screenshots_user_capture ON screenshots (user_id, capture_time);
`;

let sqlModule;
async function loadSql() {
  if (!sqlModule) {
    const wasm = fs.readFileSync(require.resolve("sql.js/dist/sql-wasm.wasm"));
    sqlModule = await initSqlJs({ wasmBinary: wasm });
  }
  return sqlModule;
}

// Writes `data` to `file` through a private temporary file and a rename.
export function writeFileAtomic(file, data) {
  const tmp = `${file}.tmp-${process.pid}-${crypto.randomBytes(4).toString("hex")}`;
  const fd = fs.openSync(tmp, "w", 0o600);
  try {
    fs.writeSync(fd, data);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  try {
    fs.renameSync(tmp, file);
  } catch (e) {
    fs.rmSync(tmp, { force: true });
    throw e;
  }
}

export class Store {
  // `file` is a path or ":memory:". Image files live beside the database in "<file>.files/".
  // `clock` gives the current time in milliseconds; every time the backend records comes from it.
  static async open(file, clock = Date.now) {
    const SQL = await loadSql();
    const memory = file === ":memory:";
    let db;
    if (!memory) {
      fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
      db = fs.existsSync(file) ? new SQL.Database(fs.readFileSync(file)) : new SQL.Database();
    } else {
      db = new SQL.Database();
    }
    const store = new Store(db, memory ? null : file, clock);
    db.run("PRAGMA foreign_keys = ON");
    const created = store.migrate();
    return { store, created };
  }

  constructor(db, file, clock) {
    this.db = db;
    this.clock = clock;
    this.file = file;
    this.filesDir = file ? `${file}.files` : null;
    this.memoryFiles = new Map();
    this.depth = 0;
  }

  nowIso(offsetMs = 0) {
    return new Date(this.clock() + offsetMs).toISOString();
  }

  migrate() {
    const version = this.get("PRAGMA user_version")?.user_version ?? 0;
    if (version >= SCHEMA_VERSION) return false;
    this.transaction(() => {
      this.db.exec(SCHEMA);
      this.db.exec(`PRAGMA user_version = ${SCHEMA_VERSION}`);
    });
    return true;
  }

  all(sql, params = []) {
    const stmt = this.db.prepare(sql);
    try {
      stmt.bind(params);
      const rows = [];
      while (stmt.step()) rows.push(stmt.getAsObject());
      return rows;
    } finally {
      stmt.free();
    }
  }

  get(sql, params = []) {
    return this.all(sql, params)[0];
  }

  run(sql, params = []) {
    this.db.run(sql, params);
    return this.db.getRowsModified();
  }

  // Runs `fn` in one transaction and saves the database file once the outermost one commits.
  transaction(fn) {
    if (this.depth > 0) return fn();
    this.db.exec("BEGIN");
    this.depth++;
    let result;
    try {
      result = fn();
      this.db.exec("COMMIT");
    } catch (e) {
      this.db.exec("ROLLBACK");
      throw e;
    } finally {
      this.depth--;
    }
    this.save();
    return result;
  }

  save() {
    if (!this.file) return;
    writeFileAtomic(this.file, this.db.export());
  }

  putFile(name, data) {
    if (!this.filesDir) {
      this.memoryFiles.set(name, Buffer.from(data));
      return;
    }
    fs.mkdirSync(this.filesDir, { recursive: true, mode: 0o700 });
    writeFileAtomic(path.join(this.filesDir, name), data);
  }

  readFile(name) {
    if (!this.filesDir) return this.memoryFiles.get(name) ?? null;
    try {
      return fs.readFileSync(path.join(this.filesDir, name));
    } catch {
      return null;
    }
  }

  removeFile(name) {
    if (!this.filesDir) this.memoryFiles.delete(name);
    else fs.rmSync(path.join(this.filesDir, name), { force: true });
  }

  close() {
    this.db.close();
  }
}
