#!/usr/bin/env node
// Prints what answers at the backend URL given as argument, as one line: "online", "offline
// <switch URL>", "none", "other <what>" or "switch-taken <what>" (see src/identify.js). The
// switch is looked for where the backend would put it: DEV_BACKEND_CONTROL_PORT, else the
// backend's port + 1 ("off": nowhere). scripts/run reads it.
import { identifyBackend } from "./src/identify.js";

const url = new URL(process.argv[2]);
const port = Number(url.port || (url.protocol === "https:" ? 443 : 80));
const setting = process.env.DEV_BACKEND_CONTROL_PORT;
const controlPort = setting === "off" ? null : setting ? Number(setting) : port + 1;
const found = await identifyBackend(url.href, { controlPort });
console.log([found.state, found.controlUrl ?? found.detail].filter(Boolean).join(" "));
