#!/usr/bin/env node
// Starts the development backend: PORT (default 4000), DEV_BACKEND_DB (a SQLite file, default
// in the user's data folder; ":memory:" keeps nothing) and DEV_BACKEND_CONTROL_PORT (the
// offline switch on 127.0.0.1, default PORT + 1; "off" serves none).
import os from "node:os";
import path from "node:path";

import { DEMO_EMAIL, DEMO_PASSWORD, startBackend } from "./src/server.js";

function defaultDatabase() {
  const dataHome = process.env.XDG_DATA_HOME || path.join(os.homedir(), ".local", "share");
  return path.join(dataHome, "tarnu-dev-backend", "dev.db");
}

function portSetting(name, fallback) {
  const raw = process.env[name];
  if (raw === undefined || raw === "") return fallback;
  if (raw === "off") return null;
  const n = Number(raw);
  if (!Number.isInteger(n) || n < 0 || n > 65535) {
    console.error(`[dev-backend] ${name} must be a port number, not ${JSON.stringify(raw)}`);
    process.exit(2);
  }
  return n;
}

const log = (line) => console.log(`[dev-backend] ${line}`);
const port = portSetting("PORT", 4000);
if (port === null) {
  console.error("[dev-backend] PORT must be a port number");
  process.exit(2);
}
const controlPort = portSetting("DEV_BACKEND_CONTROL_PORT", port === 0 ? 0 : port + 1);
const dbPath = process.env.DEV_BACKEND_DB || defaultDatabase();

let backend;
try {
  backend = await startBackend({ port, dbPath, controlPort, log });
} catch (e) {
  console.error(`[dev-backend] cannot start: ${e.message}`);
  process.exit(1);
}

log(`listening on ${backend.url}`);
log(`database: ${dbPath}`);
log(`demo account: ${DEMO_EMAIL} / ${DEMO_PASSWORD}`);
if (backend.controlUrl) {
  log(`offline switch: curl -X POST -H 'content-type: application/json' ${backend.controlUrl}/offline  (and /online)`);
}

let stopping = false;
for (const signal of ["SIGTERM", "SIGINT"]) {
  process.on(signal, () => {
    if (stopping) return;
    stopping = true;
    backend.close().then(
      () => {
        log("stopped");
        process.exit(0);
      },
      (e) => {
        console.error(`[dev-backend] stopping failed: ${e.message}`);
        process.exit(1);
      },
    );
  });
}
