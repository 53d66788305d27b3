// Runs every end-to-end file, several at once where each can have a network of its own.
//
// The suite spends most of its time waiting: for offline stretches, capture intervals, retries.
// Run one file after another it takes longer than all the rest of the tests together, while the
// machine is mostly idle. What keeps two files from running at once is the development backend:
// the program is built for one backend address, so every file serves it on the same loopback
// port. A file started in a network namespace of its own has a loopback of its own, and there
// that port is free whatever the other files do. Its X server, session bus, WebDriver ports and
// data folders were private already.
//
// usage: node run_lanes.mjs [FILE.test.mjs ...]   (default: every *.test.mjs here)
// TARNU_E2E_LANES=N sets how many files run at once (1: one after another).
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const here = path.dirname(new URL(import.meta.url).pathname);

// The files that wait longest start first, so that the lanes end close together instead of one
// of them starting the longest file last.
const longestFirst = [
  "lost_answer.test.mjs",
  "offline_reconnect.test.mjs",
  "offline_ui.test.mjs",
  "offline_recon.test.mjs",
  "offline_queue.test.mjs",
  "offline_fifth.test.mjs",
  "offline_journey.test.mjs",
  "held_backend.test.mjs",
  "offline_screen.test.mjs",
  "screenshot_owner.test.mjs",
  "home_offline.test.mjs",
  "restore.test.mjs",
];

function filesToRun(args) {
  const all = args.length > 0 ? args.map((f) => path.basename(f)) : fs.readdirSync(here).filter((f) => f.endsWith(".test.mjs"));
  const rank = (f) => {
    const i = longestFirst.indexOf(f);
    return i < 0 ? longestFirst.length : i;
  };
  return all.sort((a, b) => rank(a) - rank(b) || a.localeCompare(b));
}

// A namespace of one's own needs the right to make it (root here, as on CI) and `ip` to bring
// its loopback up. Without them the files run one after another on the shared network.
function ownNetworkWorks() {
  const probe = spawnSync("unshare", ["--net", "--", "ip", "link", "set", "lo", "up"], { stdio: "ignore" });
  return probe.status === 0;
}

function laneCount(isolated) {
  const asked = process.env.TARNU_E2E_LANES;
  if (asked !== undefined && asked !== "") {
    const n = Number(asked);
    if (!Number.isInteger(n) || n < 1) {
      console.error(`run_lanes: TARNU_E2E_LANES must be a whole number of 1 or more, not "${asked}"`);
      process.exit(2);
    }
    if (n > 1 && !isolated) {
      console.error("run_lanes: files cannot run at once here (no network namespace): running one after another");
      return 1;
    }
    return n;
  }
  if (!isolated) return 1;
  // Each running file is a program, its web engine and an X server. With two cores two of them
  // still leave each its waits' worth of CPU; more cores take a third.
  const cores = os.availableParallelism();
  return cores >= 4 ? 3 : cores >= 2 ? 2 : 1;
}

function commandFor(file, isolated) {
  const test = ["dbus-run-session", "--", process.execPath, "--test", "--test-concurrency=1", "--test-reporter=spec", file];
  if (!isolated) return test;
  return ["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh", ...test];
}

const args = process.argv.slice(2);
const files = filesToRun(args);
const isolated = ownNetworkWorks();
const lanes = Math.min(laneCount(isolated), files.length);
console.log(
  `end-to-end: ${files.length} files, ${lanes} at a time` +
    (isolated ? ", each in a network namespace of its own" : ""),
);

const running = new Map();
const results = [];
const started = performance.now();

// A file's output is kept until it ends and then printed whole, so that the files running at
// once do not interleave their reports. What a file had printed is printed too when the run is
// stopped before it ended.
function report(file, output, status, seconds) {
  const verdict = status === 0 ? "passed" : `FAILED (${status})`;
  process.stdout.write(`\n== ${file}: ${verdict} in ${seconds.toFixed(0)} s\n${output}`);
}

function runOne(file) {
  return new Promise((resolve) => {
    const [cmd, ...rest] = commandFor(file, isolated);
    const t0 = performance.now();
    const child = spawn(cmd, rest, { cwd: here, stdio: ["ignore", "pipe", "pipe"], detached: true });
    const chunks = [];
    child.stdout.on("data", (c) => chunks.push(c));
    child.stderr.on("data", (c) => chunks.push(c));
    const entry = { child, chunks };
    running.set(file, entry);
    console.log(`started ${file}`);
    child.on("close", (code, signal) => {
      running.delete(file);
      const seconds = (performance.now() - t0) / 1000;
      const status = code ?? `signal ${signal}`;
      report(file, Buffer.concat(chunks).toString(), status, seconds);
      results.push({ file, status, seconds });
      resolve();
    });
  });
}

let stopping = false;
for (const sig of ["SIGINT", "SIGTERM"]) {
  process.on(sig, () => {
    if (stopping) return;
    stopping = true;
    for (const [file, { child, chunks }] of running) {
      process.stdout.write(`\n== ${file}: stopped before it ended\n${Buffer.concat(chunks).toString()}`);
      try {
        process.kill(-child.pid, "SIGTERM");
      } catch {
        // already gone
      }
    }
    process.exit(130);
  });
}

const queue = [...files];
async function lane() {
  while (queue.length > 0 && !stopping) {
    await runOne(queue.shift());
  }
}
await Promise.all(Array.from({ length: lanes }, lane));

const failed = results.filter((r) => r.status !== 0);
console.log(`\nend-to-end: ${((performance.now() - started) / 1000).toFixed(0)} s, ${lanes} at a time; each file:`);
for (const r of [...results].sort((a, b) => b.seconds - a.seconds)) {
  console.log(`  ${r.seconds.toFixed(0).padStart(5)} s  ${r.file}${r.status === 0 ? "" : "  FAILED"}`);
}
if (failed.length > 0) {
  console.log(`end-to-end: failed: ${failed.map((r) => r.file).join(", ")}`);
  process.exit(1);
}
