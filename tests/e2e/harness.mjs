// End-to-end harness: a private Xvfb, WebKitWebDriver, and the real program launched by the
// driver with --automation and a temporary XDG_DATA_HOME / XDG_RUNTIME_DIR.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, before } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { Capabilities, error as driverError, Key, WebDriver } from "selenium-webdriver";
import { Executor, HttpClient } from "selenium-webdriver/http/index.js";

// How long a started program may take to show its window to the driver, on a loaded machine.
const SESSION_START_MS = 120000;

const here = path.dirname(new URL(import.meta.url).pathname);
const repo = path.resolve(here, "../..");
export const buildDir = path.resolve(process.env.TARNU_BUILD_DIR || path.join(repo, "build/test"));
export const program = path.join(buildDir, "tarnu-desktop");
export const closeRequestTool = path.join(buildDir, "tarnu_e2e_close_request");

// The backend address the program was built for (its build cache), so that a build configured
// with another port is served there and runs beside others without waiting for port 4000.
export const backendUrl = (() => {
  try {
    const cache = fs.readFileSync(path.join(buildDir, "CMakeCache.txt"), "utf8");
    const m = cache.match(/^TARNU_BACKEND_URL:[A-Z]+=(.*)$/m);
    if (m) return m[1].trim().replace(/\/$/, "");
  } catch {
    // no build cache: the test preset's address
  }
  return "http://localhost:4000";
})();
export const backendPort = Number(new URL(backendUrl).port || 80);

// The program's version as the build wrote it into the application configuration.
export function buildVersion() {
  return JSON.parse(fs.readFileSync(path.join(buildDir, "generated", "app.json"), "utf8")).version;
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on("error", reject);
  });
}

// Deadlines are kept on the monotonic clock: this machine's wall clock can be stepped forward by
// many seconds at once, which would end a wait before its time. A wait ends as soon as its state
// comes; the default bound is what a two-core machine building beside the run may take to draw a
// screen after a click, so that only a state that never comes fails.
export async function waitFor(pred, { timeout = 30000, interval = 100, what = "condition" } = {}) {
  const end = performance.now() + timeout;
  let last;
  while (performance.now() < end) {
    try {
      last = await pred();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(interval);
  }
  throw new Error(`timed out waiting for ${what}${last instanceof Error ? `: ${last.message}` : ""}`);
}

// Xvfb on a free display with the default 1280 x 1024 screen.
export async function startXvfb() {
  return startXvfbScreen("1280x1024x24");
}

async function stopProcess(proc, signal = "SIGTERM") {
  if (proc.exitCode !== null || proc.signalCode !== null) return;
  const gone = new Promise((r) => proc.once("exit", r));
  proc.kill(signal);
  const timer = setTimeout(() => proc.kill("SIGKILL"), 5000);
  await gone;
  clearTimeout(timer);
}

// Running, as opposed to ended (a zombie that no one has reaped yet has ended).
function running(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
  } catch {
    return false;
  }
}

function descendantsOf(pid) {
  const out = [];
  for (let todo = [pid]; todo.length;) for (const c of childrenOf(todo.pop())) (out.push(c), todo.push(c));
  return out;
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// One program under WebDriver control, in folders of its own.
export class ProgramSession {
  // `dataHome` reuses another session's data folder (kept until that folder is removed);
  // `args` go to the program after --automation; `programPath` runs a copy of the program;
  // `sessionStartMs` bounds the wait for its window.
  static async start(display, options = {}) {
    const s = new ProgramSession();
    try {
      await s.#launch(display, options);
    } catch (e) {
      // Whatever came up before the failure (the driver, the program, its folder) goes with it.
      await s.stop().catch(() => {});
      throw e;
    }
    return s;
  }

  async #launch(display, { extraEnv = {}, dataHome, args = [], programPath = program, sessionStartMs = SESSION_START_MS }) {
    const s = this;
    s.program = programPath;
    s.dir = fs.mkdtempSync(path.join(os.tmpdir(), "tarnu-e2e-"));
    s.dataHome = dataHome ?? path.join(s.dir, "data");
    s.runtimeDir = path.join(s.dir, "run");
    fs.mkdirSync(s.dataHome, { recursive: true });
    fs.mkdirSync(s.runtimeDir, { recursive: true, mode: 0o700 });
    // The driver starts and kills the "browser"; this launcher keeps the program's pid and
    // its exit code where the tests can read them.
    s.launcher = path.join(s.dir, "launch.sh");
    fs.writeFileSync(
      s.launcher,
      `#!/bin/sh
echo $$ > "$TARNU_E2E_DIR/launcher-pid"
"$TARNU_E2E_PROGRAM" "$@" &
child=$!
echo $child > "$TARNU_E2E_DIR/pid"
trap 'kill -TERM $child 2>/dev/null' TERM INT HUP
wait $child
code=$?
while kill -0 $child 2>/dev/null; do wait $child; code=$?; done
echo $code > "$TARNU_E2E_DIR/exit-code"
`,
      { mode: 0o755 },
    );
    const inherited = { ...process.env };
    delete inherited.DATABASE_URL; // a test that wants one passes it in extraEnv
    s.env = {
      ...inherited,
      ...extraEnv,
      DISPLAY: display,
      XDG_DATA_HOME: s.dataHome,
      XDG_RUNTIME_DIR: s.runtimeDir,
      TARNU_E2E_PROGRAM: programPath,
      TARNU_E2E_DIR: s.dir,
      NO_AT_BRIDGE: "1",
    };
    s.port = await freePort();
    s.driverLog = path.join(s.dir, "driver.log");
    const log = fs.openSync(s.driverLog, "a");
    s.driverProc = spawn("WebKitWebDriver", [`--port=${s.port}`], { env: s.env, cwd: s.dir, stdio: ["ignore", log, log] });
    const url = `http://127.0.0.1:${s.port}`;
    await waitFor(async () => (await fetch(`${url}/status`)).ok, { what: "WebKitWebDriver" });
    const caps = new Capabilities({
      "webkitgtk:browserOptions": { binary: s.launcher, args: ["--automation", ...args] },
    });
    const driver = await WebDriver.createSession(new Executor(new HttpClient(url)), caps);
    // The driver waits for the program's window without a limit of its own: a program that
    // hangs before it would hold the whole run. Until its session is up the driver is not the
    // session's to quit (a quit waits for that session too); stopping the driver ends it.
    const session = driver.getSession();
    session.catch(() => {});
    let limit;
    const late = new Promise((_, reject) => {
      limit = setTimeout(() => reject(new Error(`the program showed no window within ${sessionStartMs / 1000} s`)), sessionStartMs);
    });
    try {
      await Promise.race([session, late]);
    } finally {
      clearTimeout(limit);
    }
    s.driver = driver;
    await s.driver.manage().setTimeouts({ script: 20000 });
    // The interface has mounted once its first screen replaced the "Starting…" placeholder.
    await waitFor(
      async () =>
        s.driver.executeScript(
          "const r = document.getElementById('root'); return !!r && r.children.length > 0 && !document.getElementById('pre-load');",
        ),
      { what: "the interface mounted" },
    );
  }

  get pid() {
    return Number(fs.readFileSync(path.join(this.dir, "pid"), "utf8"));
  }

  exitCode() {
    const f = path.join(this.dir, "exit-code");
    return fs.existsSync(f) ? Number(fs.readFileSync(f, "utf8")) : null;
  }

  // Every program process started for this session (the driver's and any it started again).
  programPids() {
    const pids = [];
    for (const name of fs.readdirSync("/proc")) {
      if (!/^\d+$/.test(name)) continue;
      try {
        // A process whose file an update replaced reads as "<path> (deleted)".
        const exe = fs.readlinkSync(`/proc/${name}/exe`).replace(/ \(deleted\)$/, "");
        if (exe !== this.program) continue;
        const env = fs.readFileSync(`/proc/${name}/environ`, "utf8").split("\0");
        if (env.includes(`TARNU_E2E_DIR=${this.dir}`)) pids.push(Number(name));
      } catch {
        // gone or not ours
      }
    }
    return pids;
  }

  programAlive() {
    return alive(this.pid);
  }

  appDir() {
    return path.join(this.dataHome, "com.tarnu.app");
  }

  logText() {
    const f = path.join(this.appDir(), "logs", "tarnu.log");
    return fs.existsSync(f) ? fs.readFileSync(f, "utf8") : "";
  }

  // Calls window.__tarnu.invoke in the page; {ok, value} or {ok:false, error, type}.
  async invoke(cmd, args) {
    return this.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.__tarnu.invoke(arguments[0], arguments[1]).then(
         (value) => done({ ok: true, value: value === undefined ? null : value }),
         (error) => done({ ok: false, error, type: typeof error }));`,
      cmd,
      args ?? {},
    );
  }

  async script(body, ...args) {
    return this.driver.executeAsyncScript(body, ...args);
  }

  async stop({ keepData = false } = {}) {
    try {
      if (this.driver) await this.driver.quit();
    } catch {
      // The program may already be gone (closed by the test).
    }
    if (this.driverProc) await stopProcess(this.driverProc);
    // The program's web engine processes outlive it and go on writing into its data folder
    // for a moment: they are found while they are still its children, ended with it, and
    // waited for before the folder is removed.
    const programs = this.programPids();
    const ended = new Set(programs);
    for (const pid of programs) for (const d of descendantsOf(pid)) ended.add(d);
    for (const pid of ended) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // already gone
      }
    }
    await waitFor(() => [...ended].every((pid) => !running(pid)), { what: "the program and its web processes to end", timeout: 10000 }).catch(
      () => {},
    );
    // A launcher still running writes the exit code once its program has ended: removing the
    // folder before that races with the write.
    const launcherPid = path.join(this.dir, "launcher-pid");
    if (fs.existsSync(launcherPid)) {
      const pid = Number(fs.readFileSync(launcherPid, "utf8"));
      await waitFor(() => !alive(pid), { what: "the launcher to end", timeout: 10000 }).catch(() => {});
    }
    if (keepData) {
      for (const name of fs.readdirSync(this.dir)) {
        if (path.join(this.dir, name) !== this.dataHome)
          fs.rmSync(path.join(this.dir, name), { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
      }
    } else {
      fs.rmSync(this.dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    }
  }
}

// Processes whose parent is `pid`.
export function childrenOf(pid) {
  const out = [];
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === pid) out.push(Number(name));
    } catch {
      // gone
    }
  }
  return out;
}

// Runs the program directly (no driver) with `env`; resolves with its exit code.
export function runProgram(env, args = [], timeoutMs = 20000, programPath = program) {
  return new Promise((resolve, reject) => {
    const p = spawn(programPath, args, { env, stdio: "ignore" });
    const timer = setTimeout(() => {
      p.kill("SIGKILL");
      reject(new Error("program did not end"));
    }, timeoutMs);
    p.on("exit", (code, signal) => {
      clearTimeout(timer);
      resolve(code ?? signal);
    });
  });
}

// The X window titled `title`, and the window that has the keyboard focus (0 for none).
export function xWindow(title, env) {
  return Number(
    execFileSync("xdotool", ["search", "--name", `^${title}$`], { env })
      .toString()
      .trim()
      .split("\n")[0],
  );
}
export function focusedWindow(env) {
  return Number(
    execFileSync("xdotool", ["getwindowfocus", "-f"], { env, stdio: ["ignore", "pipe", "ignore"] })
      .toString()
      .trim(),
  );
}
// The visible top-level window of the session's program.
export function programWindow(session) {
  const found = execFileSync("xdotool", ["search", "--onlyvisible", "--pid", String(session.pid)], { env: session.env });
  return Number(found.toString().trim().split("\n")[0]);
}
// The window's pixels as the X server shows it: {width, height, rgb (3 bytes a pixel, row by
// row), ppm (the whole picture as a binary PPM)}.
export function windowPixels(win, env) {
  const ppm = execFileSync("import", ["-window", String(win), "-strip", "-depth", "8", "ppm:-"], {
    env,
    maxBuffer: 64 << 20,
    stdio: ["ignore", "pipe", "ignore"],
  });
  // "P6", the width, the height and the largest sample value, each after white space, then one
  // white-space byte before the pixels. Without metadata there is no comment among them.
  const head = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(ppm.toString("latin1", 0, 64));
  assert.ok(head, "a binary PPM picture with 8-bit samples");
  const [width, height] = [Number(head[1]), Number(head[2])];
  const rgb = ppm.subarray(head[0].length);
  assert.equal(rgb.length, width * height * 3, "the PPM picture's pixel bytes");
  return { width, height, rgb, ppm };
}

// The page's boxes ({left, top, right, bottom} in CSS pixels, as `rewrittenBoxes` in `shot`
// gives them) in the pixels of the window's picture, a pixel wider on each side for the glyphs'
// edges. The page fills the window below whatever the window draws above it.
function pictureBoxes(page, picture) {
  const top = picture.height - Math.round(page.height * page.scale);
  const left = picture.width - Math.round(page.width * page.scale);
  return page.boxes.map((b) => ({
    left: Math.max(0, left + Math.floor(b.left * page.scale) - 1),
    top: Math.max(0, top + Math.floor(b.top * page.scale) - 1),
    right: Math.min(picture.width, left + Math.ceil(b.right * page.scale) + 1),
    bottom: Math.min(picture.height, top + Math.ceil(b.bottom * page.scale) + 1),
  }));
}

// True when the two pictures have the same size and the same pixels outside `boxes`.
export function sameOutside(a, b, boxes) {
  if (a.width !== b.width || a.height !== b.height) return false;
  const row = a.width * 3;
  for (let y = 0; y < a.height; y++) {
    const spans = boxes
      .filter((m) => y >= m.top && y < m.bottom && m.left < m.right)
      .map((m) => [m.left, m.right])
      .sort((p, q) => p[0] - q[0]);
    let x = 0;
    for (const [from, to] of [...spans, [a.width, a.width]]) {
      if (from > x && b.rgb.compare(a.rgb, y * row + x * 3, y * row + from * 3, y * row + x * 3, y * row + from * 3) !== 0) return false;
      x = Math.max(x, to);
    }
  }
  return true;
}

// A picture of `windowPixels` as a PNG without metadata.
export function pngOf(picture) {
  return execFileSync("convert", ["ppm:-", "-strip", "png:-"], { input: picture.ppm, maxBuffer: 64 << 20, stdio: ["pipe", "pipe", "ignore"] });
}
export function dropFocus(env) {
  execFileSync("xdotool", ["windowfocus", "0"], { env, stdio: "ignore" });
}

export function runTool(tool, args, env) {
  return new Promise((resolve) => {
    const p = spawn(tool, args, { env, stdio: "ignore" });
    p.on("exit", (code) => resolve(code));
  });
}

// A recording notification service (the native tests' one, as the program
// tarnu_e2e_notification_service) on the session bus the tests run under. `calls` collects
// every Notify call; resolves once the bus name is owned.
export async function startNotificationService({ caps = ["body"], fail = "" } = {}) {
  const args = ["--caps", caps.join(",")];
  if (fail) args.push("--fail", fail);
  const proc = spawn(path.join(buildDir, "tarnu_e2e_notification_service"), args, {
    stdio: ["ignore", "pipe", "inherit"],
  });
  process.on("exit", () => proc.kill("SIGKILL"));
  const calls = [];
  let buffered = "";
  const ready = new Promise((resolve, reject) => {
    proc.stdout.on("data", (d) => {
      buffered += d.toString();
      let nl;
      while ((nl = buffered.indexOf("\n")) >= 0) {
        const line = JSON.parse(buffered.slice(0, nl));
        buffered = buffered.slice(nl + 1);
        if (line.ready) resolve();
        if (line.notify) calls.push(line.notify);
      }
    });
    proc.on("exit", (code) => reject(new Error(`the notification service exited with ${code}`)));
  });
  await ready;
  // Stopped once the bus has let go of the name, so that the next service or call meets no owner.
  const stop = async () => {
    await stopProcess(proc);
    await waitFor(() => !notificationNameOwned(), { what: "the notification name released", timeout: 5000 });
  };
  return { calls, stop };
}

export function notificationNameOwned() {
  const out = execFileSync("dbus-send", [
    "--session",
    "--print-reply",
    "--dest=org.freedesktop.DBus",
    "/org/freedesktop/DBus",
    "org.freedesktop.DBus.NameHasOwner",
    "string:org.freedesktop.Notifications",
  ]).toString();
  return /boolean true/.test(out);
}

// Like ProgramSession.invoke, but the value crosses WebDriver as the page's JSON text and is
// parsed here, so that its key order is the one the page received (WebDriver's own transfer
// does not keep it).
export async function invokeOrdered(session, cmd, args) {
  const r = await session.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__tarnu.invoke(arguments[0], arguments[1]).then(
       (value) => done({ ok: true, text: JSON.stringify(value === undefined ? null : value) }),
       (error) => done({ ok: false, error, type: typeof error }));`,
    cmd,
    args ?? {},
  );
  return r.ok ? { ok: true, value: JSON.parse(r.text) } : r;
}

// Xvfb on a free display with a screen of `screen` ("WxHxD"), told to us through -displayfd.
export async function startXvfbScreen(screen) {
  const proc = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  // Never leave the server behind, even when the test process dies.
  process.on("exit", () => proc.kill("SIGKILL"));
  const display = await new Promise((resolve, reject) => {
    let text = "";
    proc.stdio[3].on("data", (d) => {
      text += d.toString();
      if (text.includes("\n")) resolve(`:${text.trim()}`);
    });
    proc.on("exit", (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  return { display, stop: () => stopProcess(proc) };
}

// Splits the screen of `display` into RandR monitors [{name, x, y, width, height}]; the first
// takes over the server's one output, so the screen shows exactly these monitors.
export function setMonitors(display, monitors) {
  const env = { ...process.env, DISPLAY: display };
  const output =
    execFileSync("xrandr", ["--query"], { env })
      .toString()
      .match(/^(\S+) connected/m)?.[1] ?? "none";
  monitors.forEach((m, i) => {
    const geometry = `${m.width}/${Math.round(m.width / 4)}x${m.height}/${Math.round(m.height / 4)}+${m.x}+${m.y}`;
    execFileSync("xrandr", ["--setmonitor", m.name, geometry, i === 0 ? output : "none"], { env });
  });
  return execFileSync("xrandr", ["--listmonitors"], { env }).toString();
}

// Rows of `sql` run on the SQLite file `dbFile` by the sqlite3 tool, as objects.
export function sqliteRows(dbFile, sql) {
  const out = execFileSync("sqlite3", ["-json", dbFile, sql]).toString().trim();
  return out ? JSON.parse(out) : [];
}

// The program's own database file of a session.
export function sessionDb(session) {
  return path.join(session.appDir(), "tarnu.db");
}

// Starts recording the payloads of `events` in the page (window.__e2eEvents[name]).
export async function recordEvents(session, events) {
  return session.script(
    `const done = arguments[arguments.length - 1];
     window.__e2eEvents = window.__e2eEvents || {};
     Promise.all(arguments[0].map((name) => {
       window.__e2eEvents[name] = window.__e2eEvents[name] || [];
       return window.__tarnu.listen(name, (e) => window.__e2eEvents[name].push(e.payload));
     })).then(() => done(true));`,
    events,
  );
}

// The payloads of `event` recorded so far by recordEvents.
export async function recordedEvents(session, event) {
  return session.driver.executeScript("return (window.__e2eEvents || {})[arguments[0]] || []", event);
}

// Invokes `cmd` and returns its value; throws with the command's error text when it is refused.
export async function invokeOk(session, cmd, args) {
  const r = await session.invoke(cmd, args);
  if (!r.ok) throw new Error(`${cmd} refused: ${r.error}`);
  return r.value;
}

export const backendDir = process.env.TARNU_DEV_BACKEND_DIR ?? path.join(repo, "dev-backend");
export const hasDevBackend = fs.existsSync(path.join(backendDir, "src", "server.js"));

// The development backend's seeded demo account.
export const DEMO = { email: "demo@tarnu.dev", password: "Tarnu-demo-1" };
// The test build asks for a screenshot every 2-4 s; the program's floor is lowered to match.
export const CAPTURE_FLOOR = "--capture-floor-secs=2";
// The interface uploads screenshots at sign-in and then every 30 s: long enough for one upload.
export const SYNC_WAIT_MS = 75000;

// The development backend in this process on the test build's backend address (`backendUrl`),
// with an in-memory database seeded afresh; `store` is its database. Other test runs of a build
// with the same address use the same port: while one holds it, this waits for it rather than
// talk to a backend that is not its own.
export async function startDevBackend({ waitForPortMs = 180000 } = {}) {
  const { startBackend } = await import(new URL(`file://${path.join(backendDir, "src", "server.js")}`).href);
  const lines = [];
  const log = (line) => lines.push(line);
  const deadline = performance.now() + waitForPortMs;
  let backend;
  for (;;) {
    try {
      backend = await startBackend({ port: backendPort, dbPath: ":memory:", controlPort: null, log });
      break;
    } catch (e) {
      if (e.code !== "EADDRINUSE" || performance.now() > deadline) throw e;
      await sleep(250);
    }
  }
  return {
    store: backend.store,
    lines,
    // The code the backend printed instead of mailing it, the newest for that address and type.
    async code(address, type) {
      const pattern = new RegExp(`e-mail to ${address.replace(/[.+]/g, "\\$&")}: ${type} code (\\d{6})`);
      return waitFor(() => lines.findLast((l) => pattern.test(l))?.match(pattern)[1], { what: `the ${type} code for ${address}` });
    },
    // Takes the backend off the network (false) and back (true): while off, every connection
    // fails as with no network. The port stays bound meanwhile, so that another run waiting for
    // it cannot take it and answer this run's program.
    setReachable: (on) => backend.setReachable(on, { holdPort: true }),
    refuseOperation: (name, message) => backend.refuseOperation(name, message),
    holdReplies: (name) => backend.holdReplies(name),
    // HTTP 500 for the GraphQL operation `name` ("*": every one) until the handle's `release()`.
    failOperation: (name) => backend.failOperation(name),
    // The connection of each request of operation `name` closed before it runs, no answer sent,
    // until the handle's `release()`; its `dropped` counts them.
    dropOperation: (name) => backend.dropOperation(name),
    // HTTP 500 for every screenshot sync until the handle's `release()`.
    failScreenshotSync: () => backend.failScreenshotSync(),
    close: () => backend.close(),
  };
}

// The controller probes the connection every 20 s: a change of connectivity is seen within this.
export const PROBE_WAIT_MS = 35000;

// A second account on the development backend, signed in on the same machine as the demo account.
export const COLLEAGUE = { email: "colleague@tarnu.dev", password: "Colleague-pass-1" };

// Adds the colleague's account (verified) to `backend`; with `member`, as a member of the demo
// account's organization, so that they can clock in. Resolves with the new user's id.
export async function addColleague(backend, { member = false } = {}) {
  const { Accounts } = await import(new URL(`file://${path.join(backendDir, "src", "accounts.js")}`).href);
  const colleague = new Accounts(backend.store, () => {}).createUser({ ...COLLEAGUE, name: "Casey Colleague", verified: true });
  if (member) {
    const org = backend.store.get("SELECT organization_id FROM team_members tm JOIN users u ON u.id = tm.user_id WHERE u.email = ?", [
      DEMO.email,
    ]).organization_id;
    backend.store.run("INSERT INTO team_members (id, organization_id, user_id, role) VALUES (?, ?, ?, 'member')", [
      crypto.randomUUID(),
      org,
      colleague.id,
    ]);
    backend.store.run("UPDATE users SET active_organization_id = ? WHERE id = ?", [org, colleague.id]);
  }
  return colleague.id;
}

// What the end-to-end tests of a file or a describe() share, set up by the before() and taken
// down by the after() hook it registers in the scope it is called in:
// - an Xvfb whose screen is `screen` ("WxHxD"), or, `within` a fixture of a wider scope, that
//   fixture's X server and backend;
// - with `backend`, the development backend; with `colleague`, the backend with the colleague's
//   account too (true, or addColleague's options such as { member: true });
// - with `session` (ProgramSession.start's options), the program started with them before the
//   tests; they are also what every start of this fixture begins from;
// - with `setup`, what the tests need done once all that is up (given the fixture). It belongs
//   here rather than in a before() of its own: node:test does not wait for one before() at the
//   top level of a file to finish before it runs the next.
// Tests start, stop and restart the program through it, so that it knows what to take down. The
// after() hook stops the running program, then the sessions kept for their data, then the X
// server, then the backend: whatever was started, also when a before() failed half-way, each
// step even when one before it failed.
export function useProgramFixture({ within, screen = "1280x1024x24", backend = false, colleague = false, session, setup } = {}) {
  let xvfb;
  let dev;
  let current;
  let currentOptions;
  // Sessions stopped with their data kept, which a later session may have used; removed at the end.
  const kept = [];
  const fx = {
    get xvfb() {
      return within ? within.xvfb : xvfb;
    },
    get backend() {
      return within ? within.backend : dev;
    },
    // The program session running now (undefined before a start and after a stop).
    get session() {
      return current;
    },
    // Starts the program afresh (the running session stopped and its folder removed first) with
    // the fixture's `session` options and `options` over them; `display` picks another X server.
    async start(options = {}) {
      await fx.stop();
      const { display = fx.xvfb.display, ...rest } = { ...session, ...options };
      current = await ProgramSession.start(display, rest);
      currentOptions = { display, ...rest };
      return current;
    },
    // Stops the running session; with `keepData` its data folder stays until the end (for a
    // start on it). Resolves with the stopped session.
    async stop({ keepData = false } = {}) {
      const old = current;
      current = undefined;
      if (!old) return undefined;
      if (keepData) kept.push(old);
      await old.stop({ keepData });
      return old;
    },
    // Starts the program again on the running session's data, as that session was started
    // (`options` over it). With `kill`, the program is first killed outright (SIGKILL), as a crash
    // or a power cut would end it.
    async restart({ kill = false, ...options } = {}) {
      if (kill) {
        process.kill(current.pid, "SIGKILL");
        await waitFor(() => !current.programAlive(), { what: "the program to die" });
      }
      const again = currentOptions;
      const old = await fx.stop({ keepData: true });
      return fx.start({ ...again, ...options, dataHome: old.dataHome });
    },
  };
  before(async () => {
    if (!within) {
      if (backend || colleague) {
        dev = await startDevBackend();
        if (colleague) await addColleague(dev, colleague === true ? {} : colleague);
      }
      xvfb = await startXvfbScreen(screen);
    }
    if (session) await fx.start();
    await setup?.(fx);
  });

  after(async () => {
    const errors = [];
    const step = async (f) => {
      try {
        await f();
      } catch (e) {
        errors.push(e);
      }
    };
    await step(() => fx.stop());
    for (const old of kept.splice(0)) await step(() => old.stop());
    await step(() => xvfb?.stop());
    await step(() => dev?.close());
    if (errors.length) throw errors[0];
  });
  return fx;
}

// The timer controller's state as the page holds it ({isOnline, isActive, isPaused, timerId}),
// read from the page's providers; null before the interface has mounted it. The idle home screen
// shows no sign of being offline, so whether the program has noticed is read from here.
export function controllerState(session) {
  return session.driver.executeScript(`
    const root = document.getElementById("root");
    const key = root && Object.keys(root).find((k) => k.startsWith("__reactContainer$"));
    if (!key) return null;
    const stack = [root[key].stateNode.current];
    while (stack.length) {
      const f = stack.pop();
      const v = f.memoizedProps && f.memoizedProps.value;
      if (v && typeof v === "object" && "isOnline" in v && "startTimer" in v) {
        return { isOnline: v.isOnline, isActive: v.isActive, isPaused: v.isPaused, timerId: v.activeTimer ? v.activeTimer.id ?? null : null };
      }
      if (f.sibling) stack.push(f.sibling);
      if (f.child) stack.push(f.child);
    }
    return null;`);
}

// Fails unless the box `inner` lies inside `outer` with `margin` px to spare on every side.
export function assertInside(inner, outer, margin, what) {
  const ok =
    inner.left >= outer.left + margin &&
    inner.top >= outer.top + margin &&
    inner.right <= outer.right - margin &&
    inner.bottom <= outer.bottom - margin;
  assert.ok(ok, `${what}: ${JSON.stringify(inner)} not inside ${JSON.stringify(outer)} with ${margin} px to spare`);
}

// True when the boxes `a` and `b` share some area.
export const boxesOverlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

// Whether the element arguments[0] takes a click at its centre: enabled, laid out, and the
// topmost there (itself or something inside it).
const CLICKABLE = `const el = arguments[0];
  if (el.disabled || el.getAttribute("aria-disabled") === "true") return false;
  el.scrollIntoView({ block: "nearest", inline: "nearest" });
  const r = el.getBoundingClientRect();
  if (r.width === 0 || r.height === 0) return false;
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return hit !== null && (hit === el || el.contains(hit));`;

// Shown and enabled: what the keyboard can reach, covered or not.
const FOCUSABLE = `const el = arguments[0];
  if (el.disabled || el.getAttribute("aria-disabled") === "true") return false;
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0;`;

// Helpers that read and drive the page of the session `current()` returns (it may change
// between calls, as a test restarts the program); PNGs go to `artifacts`.
export function pageHelpers(current, artifacts) {
  const driver = () => current().driver;
  const text = () => driver().executeScript("return document.body.innerText");
  const pathname = () => driver().executeScript("return location.pathname");
  // A wait that ran out says what the page showed then, so that a failure seen once in a loaded
  // run can be read from its log.
  const withPageText = async (e) => {
    const seen = await text().catch(() => "(the page could not be read)");
    e.message += `; the page showed: ${JSON.stringify(String(seen).slice(0, 800))}`;
    return e;
  };
  // The first of the elements `xpath` finds, once there is one.
  const find = async (xpath, what) => {
    try {
      const [el] = await waitFor(
        async () => {
          const found = await driver().findElements({ xpath });
          return found.length ? found : null;
        },
        { what },
      );
      return el;
    } catch (e) {
      throw await withPageText(e);
    }
  };
  // The first element `xpath` finds once a person could use it: shown, enabled and not covered.
  // `use` (a click, keys) runs in the same wait: when the driver refuses it because the element
  // became covered or not interactable since the check (a popover still sliding in, a toast
  // passing over it), nothing reached the page and the wait goes on for that state.
  const whenUsable = async (xpath, what, use = async (el) => el, check = CLICKABLE) => {
    try {
      return await waitFor(
        async () => {
          for (const el of await driver().findElements({ xpath })) {
            if (!(await driver().executeScript(check, el))) continue;
            try {
              await use(el);
              return el;
            } catch (e) {
              if (e instanceof driverError.ElementClickInterceptedError || e instanceof driverError.ElementNotInteractableError) return null;
              throw e;
            }
          }
          return null;
        },
        { what: `${what} ready to use` },
      );
    } catch (e) {
      throw await withPageText(e);
    }
  };
  const helpers = {
    text,
    use: whenUsable,
    pathname,
    find,
    // The program's window as the X server shows it. Not WebDriver's screenshot: that waits for
    // the page's next paint, and a page drawn without accelerated compositing does not paint
    // again until something on it changes, so a still screen (a form nobody types in) is never
    // taken. This is also the window the user sees, frame and all.
    async shot(name) {
      // A focused field's caret blinks twice a second: on a busy machine, where a picture takes
      // a while, two in a row would seldom agree. Carets are hidden while the pictures are taken.
      // Text the page rewrites meanwhile (the clocks tick every second) is noted: see below.
      await driver().executeScript(
        `const st = document.createElement("style");
         st.id = "e2e-shot-no-caret";
         st.textContent = "* { caret-color: transparent !important; }";
         document.head.append(st);
         const rewritten = new Set();
         const note = (records) => {
           for (const r of records) {
             const textOnly = r.type === "characterData" || [...r.addedNodes, ...r.removedNodes].every((n) => n.nodeType === Node.TEXT_NODE);
             const el = r.type === "characterData" ? r.target.parentElement : r.target;
             if (textOnly && el) rewritten.add(el);
           }
         };
         const observer = new MutationObserver(note);
         observer.observe(document.documentElement, { subtree: true, childList: true, characterData: true });
         window.__e2eShot = { observer, note, rewritten };`,
      );
      // Two animation frames: the page has drawn the screen the checks just saw.
      await driver().executeAsyncScript("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()))");
      // The window shows that frame once the toolkit has drawn it: two pictures in a row alike.
      // A clock ticks on while the pictures are taken, and on a busy machine two pictures seldom
      // fall within one second: so the two are compared outside the boxes of the texts the page
      // rewrote since the pictures began. Every change a picture shows was made before it was
      // taken, so asking the page after each picture finds every rewritten text it can show. Only
      // text is left out: an element added, removed or moved is still told apart.
      const rewrittenBoxes = () =>
        driver().executeScript(
          `const shot = window.__e2eShot;
           if (!shot) return null;
           shot.note(shot.observer.takeRecords());
           return {
             scale: devicePixelRatio,
             width: innerWidth,
             height: innerHeight,
             boxes: [...shot.rewritten].filter((e) => e.isConnected).map((e) => {
               const r = e.getBoundingClientRect();
               return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
             }),
           };`,
        );
      const s = current();
      const win = programWindow(s);
      let last = windowPixels(win, s.env);
      const picture = await waitFor(
        async () => {
          const next = windowPixels(win, s.env);
          const page = await rewrittenBoxes();
          const settled = page !== null && sameOutside(last, next, pictureBoxes(page, next));
          last = next;
          return settled && next;
        },
        { what: `a settled picture of the window for ${name}` },
      );
      await driver().executeScript(
        `window.__e2eShot?.observer.disconnect();
         delete window.__e2eShot;
         document.getElementById("e2e-shot-no-caret")?.remove();`,
      );
      fs.mkdirSync(artifacts, { recursive: true, mode: 0o700 });
      const file = path.join(artifacts, `${name}.png`);
      fs.writeFileSync(file, pngOf(picture), { mode: 0o600 });
      fs.chmodSync(file, 0o600);
    },
    // Waits for `t` on the page; when it does not come, the error says what the page showed
    // instead, so that a race seen once in a loaded run can be read from its log.
    async waitText(t, what = t) {
      try {
        return await waitFor(async () => (await text()).includes(t), { what });
      } catch (e) {
        throw await withPageText(e);
      }
    },
    // The page's box ({left, top, right, bottom}) of the first element `xpath` finds.
    async boxOf(xpath, what = xpath) {
      const el = await find(xpath, what);
      return driver().executeScript(
        "const r = arguments[0].getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };",
        el,
      );
    },
    // The window's box as the page sees it.
    windowBox: () => driver().executeScript("return { left: 0, top: 0, right: innerWidth, bottom: innerHeight }"),
    // The boxes of the toasts on screen, once they have come to rest (a toast slides in).
    async settledToasts() {
      let last = null;
      return waitFor(
        async () => {
          const now = await helpers.visibleToasts();
          const same = now.length > 0 && JSON.stringify(now) === JSON.stringify(last);
          last = now;
          if (!same) await sleep(100);
          return same && now;
        },
        { what: "the toasts at rest" },
      );
    },
    // The boxes of the toasts on screen.
    visibleToasts: () =>
      driver().executeScript(
        `return [...document.querySelectorAll("[data-sonner-toast][data-visible=true]")].map((el) => {
           const r = el.getBoundingClientRect();
           return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
         })`,
      ),
    async fill(name, value) {
      const el = await find(`//input[@name='${name}']`, `the field ${name}`);
      await el.clear();
      await el.sendKeys(value);
    },
    // Clicks the button or link whose text is `label`, once a person could: shown, enabled and
    // not covered (a dialog still fading out takes a click meant for what lies below it).
    async click(label) {
      await whenUsable(`//*[self::button or self::a][normalize-space()='${label}']`, `"${label}"`, (el) => el.click());
    },
    // Chooses `option` in the picker now showing `shown`: typed into its search, then Enter on
    // the highlighted option.
    async pick(shown, option) {
      await whenUsable(`//*[@role='combobox'][normalize-space()='${shown}']`, `the picker showing "${shown}"`, (el) => el.click());
      const search = await whenUsable("//input[@cmdk-input]", "the picker's search field", (el) => el.sendKeys(option));
      await find(`//*[@role='option'][@aria-selected='true'][normalize-space()='${option}']`, `the option "${option}" highlighted`);
      await search.sendKeys(Key.ENTER);
      await find(`//*[@role='combobox'][normalize-space()='${option}']`, `"${option}" chosen`);
    },
    // Presses the button `label` from the keyboard: focused, then Enter.
    async press(label) {
      await whenUsable(`//button[normalize-space()='${label}']`, `"${label}"`, (el) => el.sendKeys(Key.ENTER), FOCUSABLE);
    },
    // The seconds of the elapsed-time clock, or null when none is shown.
    async clock() {
      const shown = await driver().executeScript(
        `const el = [...document.querySelectorAll("main *")].find((e) => e.children.length === 0 && /^\\d{2,}:\\d{2}:\\d{2}$/.test(e.textContent.trim()));
         return el ? el.textContent.trim() : null;`,
      );
      if (!shown) return null;
      const [h, m, sec] = shown.split(":").map(Number);
      return h * 3600 + m * 60 + sec;
    },
    // Signs in from the sign-in screen, or from the signed-out home screen's prompt.
    async signIn(email, password) {
      if ((await pathname()) === "/") {
        await helpers.waitText("Sign in to start tracking your time.");
        await (await driver().findElement({ css: "main button" })).click();
      }
      await waitFor(async () => (await pathname()) === "/auth/login", { what: "the sign-in screen" });
      await helpers.fill("email", email);
      await helpers.fill("password", password);
      await helpers.click("Log in");
      await helpers.waitText("Ready to clock in?");
    },
    // "Sign Out" sits in the settings sheet of the signed-in home screen. Both lie at the foot of
    // the window, under the toasts of the last few seconds: the keyboard reaches them all the same.
    async signOut() {
      await helpers.press("Settings");
      await helpers.press("Sign Out");
      await waitFor(async () => (await pathname()) === "/auth/login", { what: "the sign-in screen after sign-out" });
      // The address changes before the router's transition has drawn the screen.
      await helpers.waitText("Enter your credentials to access your account", "the sign-in screen drawn after sign-out");
    },
  };
  return helpers;
}

// The steps of a walk between offline and online for the program of `fx`, driven through
// `helpers` (pageHelpers): the connection taken away or given back, each once the program has
// noticed; a timer started for `task` with a note; seconds worked, by the clock on screen.
export function offlineSteps(fx, { click, waitText, pick, find, press, clock }, task) {
  const isOnline = async () => (await controllerState(fx.session))?.isOnline;
  const clockAtLeast = (n) => waitFor(async () => ((await clock()) ?? 0) >= n, { what: `the clock at ${n} s`, timeout: 30000 });
  return {
    async goOffline() {
      await fx.backend.setReachable(false);
      await waitFor(async () => (await isOnline()) === false, { what: "the program to notice it is offline", timeout: PROBE_WAIT_MS });
    },
    async goOnline() {
      await fx.backend.setReachable(true);
      await waitFor(async () => (await isOnline()) === true, { what: "the program to notice it is online", timeout: PROBE_WAIT_MS, interval: 10 });
    },
    // Resolves with the moment "Start Timer" was pressed; with `answered` false, at once after the
    // press, without waiting for the running timer's card.
    async startTimer(note, { answered = true } = {}) {
      await click("Clock In");
      await waitText("Start New Timer");
      await pick("What are you working on?", task);
      await (await find("//textarea[not(@disabled)]", "the note field")).sendKeys(note);
      const pressedAt = Date.now();
      await press("Start Timer");
      if (answered) await find("//button[normalize-space()='Pause']", "the running timer's card");
      return pressedAt;
    },
    clockAtLeast,
    work: async (seconds) => clockAtLeast(((await clock()) ?? 0) + seconds),
  };
}

// The timer queue the program keeps in its store file; null when caught between the store's write
// and its rename.
export function timerQueue(session) {
  try {
    return JSON.parse(JSON.parse(fs.readFileSync(path.join(session.appDir(), "store.json"), "utf8")).timerQueue ?? "[]");
  } catch {
    return null;
  }
}

// The development backend's timers of the account `email` (the demo account) for the cases of `fx`,
// each case's own from its `mark` (the backend's time when it began), and what the backend counted
// after a click, printed as a test's diagnostic.
export function backendTimers(fx, email = DEMO.email) {
  const store = () => fx.backend.store;
  const user = () => store().get("SELECT id FROM users WHERE email = ?", [email]);
  const timersSince = (mark) => store().all("SELECT * FROM timers WHERE user_id = ? AND created_at >= ? ORDER BY start_time", [user().id, mark]);
  const openTimers = () => store().all("SELECT * FROM timers WHERE user_id = ? AND status IN ('ACTIVE', 'PAUSED')", [user().id]);
  // A running timer's seconds include those since it last began to run.
  const counted = (mark) =>
    timersSince(mark)
      .map((r) => {
        const live = r.status === "ACTIVE" && r.last_resumed_at ? Math.floor((Date.now() - Date.parse(r.last_resumed_at)) / 1000) : 0;
        return `${r.status} ${r.accumulated_seconds + live} s`;
      })
      .join(", ") || "no timer";
  return {
    user,
    timersSince,
    openTimers,
    counted,
    // `shown`: what the screen showed then, when the case says.
    clicked: (t, mark, what, shown) =>
      t.diagnostic(`after ${what}: the backend counts ${counted(mark)}${shown ? `; the screen shows ${shown}` : ""}`),
    // Resolves once the operation held by `hold` (holdReplies) has run at the backend.
    reached(hold, name) {
      let ran = false;
      void hold.reached.then(() => (ran = true));
      return waitFor(() => ran, { what: `a ${name} request held`, timeout: 2 * PROBE_WAIT_MS });
    },
  };
}
