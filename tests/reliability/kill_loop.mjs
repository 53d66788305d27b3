// The real program, with a running timer and screenshots every 1-2 s, killed with SIGKILL at
// random moments (every other time as soon as an image starts to be written) and started
// again on the same data, many times. After every start the
// database passes its integrity check, store.json parses, every image under a screenshot's
// name decodes whole, and nothing is orphaned: no image without its row, no unsynced row
// without its image, no unfinished image left, no session left open. Prints its figures;
// exits 1 when an invariant fails.
//
//   RELIABILITY_KILLS   number of kills (default 20)
//   RELIABILITY_SEED    seed of the kill moments (default: from the clock; printed first)
//
// The program is signed in with a token no backend issued and works offline. The build's backend
// address is held unreachable for the whole loop: a backend answering there (another test run of
// the same build) would refuse that token, and the interface, as it must, would drop it from the
// store, at any moment, also between the loop's sign-in and its start of the capture.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { ProgramSession, invokeOk, sqliteRows, startDevBackend, startXvfbScreen } from "../e2e/harness.mjs";

const KILLS = Number(process.env.RELIABILITY_KILLS || 20);
const SEED = Number(process.env.RELIABILITY_SEED || Date.now() % 1000003);
const TIMER_ID = "6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";
// A kill falls anywhere from just after the capture started to a few cycles later.
const MIN_RUN_MS = 200;
const MAX_RUN_MS = 4500;

const IMAGE_NAME = /^\d{8}_\d{6}_[0-9a-f-]{36}_m\d+\.(jpg|png)$/;
const UNFINISHED_NAME = /^\..+\.part$/;

// A small deterministic generator, so that a failing run can be repeated with its seed.
let state = SEED || 1;
function random() {
  state = (state * 48271) % 2147483647;
  return state / 2147483647;
}

const figures = {
  kills: 0,
  killsAtAWrite: 0,
  starts: 0,
  sessionsOpenAtKill: 0,
  unfinishedWithRowAtKill: 0,
  unfinishedWithoutRowAtKill: 0,
  storeSaves: 0,
  // After each start, once the program has finished what the killed run left: all zero.
  integrityFailures: 0,
  storeUnreadable: 0,
  partialImages: 0,
  filesWithoutRows: 0,
  rowsWithoutFiles: 0,
  unfinishedLeft: 0,
  sessionsLeftOpen: 0,
};
const verified = new Set();

function listShots(appDir) {
  const dir = path.join(appDir, "screenshots");
  const names = fs.existsSync(dir) ? fs.readdirSync(dir) : [];
  return {
    dir,
    images: names.filter((n) => IMAGE_NAME.test(n)),
    unfinished: names.filter((n) => UNFINISHED_NAME.test(n)),
    others: names.filter((n) => !IMAGE_NAME.test(n) && !UNFINISHED_NAME.test(n)),
  };
}

// A whole image decodes without a warning; a JPEG also ends with its end-of-image marker.
function imageIsWhole(file) {
  try {
    execFileSync("convert", ["-regard-warnings", file, "null:"], { stdio: "ignore" });
  } catch {
    return false;
  }
  if (file.endsWith(".jpg")) {
    const b = fs.readFileSync(file);
    return b.length > 4 && b[b.length - 2] === 0xff && b[b.length - 1] === 0xd9;
  }
  return true;
}

// The state the program works from, right after a start.
function checkAfterStart(appDir, dbFile, round) {
  const problems = [];
  const integrity = sqliteRows(dbFile, "PRAGMA integrity_check");
  if (integrity.length !== 1 || integrity[0].integrity_check !== "ok") {
    figures.integrityFailures++;
    problems.push(`integrity: ${JSON.stringify(integrity)}`);
  }
  const store = path.join(appDir, "store.json");
  if (fs.existsSync(store)) {
    try {
      JSON.parse(fs.readFileSync(store, "utf8"));
    } catch (e) {
      figures.storeUnreadable++;
      problems.push(`store.json: ${e.message}`);
    }
  } else if (round > 0) {
    figures.storeUnreadable++;
    problems.push("store.json is missing");
  }
  const shots = listShots(appDir);
  for (const name of shots.images) {
    if (verified.has(name)) continue;
    if (imageIsWhole(path.join(shots.dir, name))) {
      verified.add(name);
    } else {
      figures.partialImages++;
      problems.push(`partial image ${name}`);
    }
  }
  const rows = sqliteRows(dbFile, "SELECT id, file_path, synced FROM screenshots");
  const rowPaths = new Set(rows.map((r) => r.file_path));
  for (const name of shots.images) {
    if (!rowPaths.has(path.join(shots.dir, name))) {
      figures.filesWithoutRows++;
      problems.push(`file without row ${name}`);
    }
  }
  for (const r of rows) {
    if (!r.synced && r.file_path !== "" && !fs.existsSync(r.file_path)) {
      figures.rowsWithoutFiles++;
      problems.push(`row without file ${r.id}`);
    }
  }
  figures.unfinishedLeft += shots.unfinished.length;
  for (const name of shots.unfinished) problems.push(`unfinished image left ${name}`);
  const open = sqliteRows(dbFile, "SELECT id FROM sessions WHERE end_time IS NULL");
  figures.sessionsLeftOpen += open.length;
  for (const s of open) problems.push(`session left open ${s.id}`);
  const backwards = sqliteRows(dbFile, "SELECT id FROM sessions WHERE julianday(end_time) < julianday(start_time)");
  for (const s of backwards) problems.push(`session ends before it starts ${s.id}`);
  return { problems, rows: rows.length, files: shots.images.length };
}

// What the kill left on disk, before the next start finishes it.
function inspectAfterKill(appDir, dbFile) {
  const shots = listShots(appDir);
  const ids = new Set(sqliteRows(dbFile, "SELECT id FROM screenshots").map((r) => r.id));
  for (const name of shots.unfinished) {
    const id = name.slice(1).split("_")[2];
    if (ids.has(id)) figures.unfinishedWithRowAtKill++;
    else figures.unfinishedWithoutRowAtKill++;
  }
  figures.sessionsOpenAtKill += sqliteRows(dbFile, "SELECT id FROM sessions WHERE end_time IS NULL").length;
}

async function main() {
  console.log(`reliability: seed ${SEED}, ${KILLS} kills (RELIABILITY_SEED=${SEED} repeats the kill moments)`);
  // Bound and resetting every connection: other runs of this build wait for the port meanwhile.
  const backend = await startDevBackend();
  await backend.setReachable(false);
  const xvfb = await startXvfbScreen("1024x768x24");
  const dataHome = fs.mkdtempSync(path.join(os.tmpdir(), "tarnu-reliability-"));
  const appDir = path.join(dataHome, "com.tarnu.app");
  const dbFile = path.join(appDir, "tarnu.db");
  const started = Date.now();
  const failures = [];
  let last = { rows: 0, files: 0 };
  try {
    for (let round = 0; round <= KILLS; ++round) {
      const s = await ProgramSession.start(xvfb.display, {
        dataHome,
        extraEnv: { MIN_INTERVAL_SECS: "1", MAX_INTERVAL_SECS: "2" },
        args: ["--capture-floor-secs=1"],
      });
      figures.starts++;
      try {
        const check = checkAfterStart(appDir, dbFile, round);
        last = check;
        for (const p of check.problems) failures.push(`start ${round}: ${p}`);
        if (round === KILLS) break;

        const rid = await invokeOk(s, "plugin:store|load", { path: "store.json" });
        await invokeOk(s, "plugin:store|set", { rid, key: "accessToken", value: "reliability-token" });
        await invokeOk(s, "plugin:store|save", { rid });
        await invokeOk(s, "start_timer");
        await invokeOk(s, "start_screenshot_capture", { timerId: TIMER_ID });

        // Every other round the kill aims at a cycle: it falls as soon as an image starts to be
        // written, somewhere between its first bytes and its rename, as the moment happens to fall.
        const pid = s.pid;
        let watcher = null;
        let killed = false;
        const shots = path.join(appDir, "screenshots");
        if (round % 2 === 1 && fs.existsSync(shots)) {
          watcher = fs.watch(shots, (_, name) => {
            if (name && UNFINISHED_NAME.test(name) && watcher) {
              process.kill(pid, "SIGKILL");
              killed = true;
              figures.killsAtAWrite++;
              watcher.close();
              watcher = null;
            }
          });
        }
        // The store keeps being saved until the kill, as the interface saves its settings.
        const runMs = MIN_RUN_MS + Math.floor(random() * (MAX_RUN_MS - MIN_RUN_MS));
        const killAt = Date.now() + (watcher ? 10000 : runMs);
        let n = 0;
        while (Date.now() < killAt && !killed) {
          try {
            await invokeOk(s, "plugin:store|set", { rid, key: "reliability", value: { round, n: n++, pad: "x".repeat(4096) } });
            await invokeOk(s, "plugin:store|save", { rid });
            figures.storeSaves++;
          } catch (e) {
            if (!killed) throw e;  // else killed at a write meanwhile
          }
          await sleep(Math.min(50, Math.max(0, killAt - Date.now())));
        }
        watcher?.close();
        watcher = null;
        if (!killed) process.kill(pid, "SIGKILL");
        while (s.programAlive()) await sleep(20);
        figures.kills++;
        inspectAfterKill(appDir, dbFile);
      } finally {
        await s.stop();
      }
    }
    const sessions = sqliteRows(dbFile, "SELECT COUNT(*) AS n FROM sessions")[0].n;
    if (sessions !== KILLS) failures.push(`${sessions} sessions stored for ${KILLS} timer starts`);
    if (last.rows === 0) failures.push("no screenshot was captured");
    figures.sessions = sessions;
    figures.rows = last.rows;
    figures.files = last.files;
  } finally {
    await xvfb.stop();
    await backend.close();
    fs.rmSync(dataHome, { recursive: true, force: true });
  }
  figures.seconds = Math.round((Date.now() - started) / 1000);
  figures.seed = SEED;
  console.log(`reliability: ${JSON.stringify(figures)}`);
  for (const f of failures) console.error(`reliability: ${f}`);
  assert.deepEqual(failures, [], `the kill loop found ${failures.length} problem(s) (seed ${SEED})`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
