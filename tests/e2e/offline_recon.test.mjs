// Offline work reaching the backend, in the real program against the development backend: a
// server timer paused offline and stopped once online leaves nothing behind that blocks the
// next start; a timer begun offline, paused and resumed, is booked stretch by stretch at its real
// moments, each screenshot under the stretch it was taken in; a timer begun offline in another
// organization is booked there with its task; and a kill during an offline sign-out cannot leave
// the backend timer running. Each prints the seconds booked against the seconds worked.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { describe, it } from "node:test";

import { Key } from "selenium-webdriver";

import {
  buildDir,
  CAPTURE_FLOOR,
  controllerState,
  DEMO,
  hasDevBackend,
  pageHelpers,
  PROBE_WAIT_MS,
  sessionDb,
  sqliteRows,
  SYNC_WAIT_MS,
  useProgramFixture,
  waitFor,
} from "./harness.mjs";

const artifacts = path.join(buildDir, "artifacts", "offline-recon");
const ms = (iso) => Date.parse(iso);
const secondsOf = (p) => (ms(p.endTime) - ms(p.startTime)) / 1000;

describe("offline work reaching the backend", { skip: !hasDevBackend && "dev-backend/ is not in this checkout" }, () => {
  const fx = useProgramFixture({ backend: true, session: { args: [CAPTURE_FLOOR] }, setup: () => signIn(DEMO.email, DEMO.password) });

  const { text, find, shot, waitText, click, press, pick, clock, signIn, signOut } = pageHelpers(() => fx.session, artifacts);
  const controller = () => controllerState(fx.session);
  const demo = () => fx.backend.store.get("SELECT id, active_organization_id FROM users WHERE email = ?", [DEMO.email]);
  const timersSince = (mark) =>
    fx.backend.store.all("SELECT * FROM timers WHERE user_id = ? AND created_at >= ? ORDER BY start_time", [demo().id, mark]);
  const openTimers = () => fx.backend.store.all("SELECT * FROM timers WHERE user_id = ? AND status IN ('ACTIVE', 'PAUSED')", [demo().id]);
  const orgNamed = (name) => fx.backend.store.get("SELECT id FROM organizations WHERE name = ?", [name]).id;
  const storeFile = () => JSON.parse(fs.readFileSync(path.join(fx.session.appDir(), "store.json"), "utf8"));
  const queue = () => JSON.parse(storeFile().timerQueue ?? "[]");

  const goOffline = async () => {
    await fx.backend.setReachable(false);
    await waitFor(async () => (await controller())?.isOnline === false, { what: "the program to notice it is offline", timeout: PROBE_WAIT_MS });
  };
  const goOnline = async () => {
    await fx.backend.setReachable(true);
    await waitFor(async () => (await controller())?.isOnline === true, { what: "the program to notice it is online", timeout: PROBE_WAIT_MS });
  };
  const openDialog = async () => {
    await click("Clock In");
    await waitText("Start New Timer");
  };
  const startTimer = async (note) => {
    await (await find("//textarea[not(@disabled)]", "the note field")).sendKeys(note);
    await press("Start Timer");
    await find("//button[normalize-space()='Pause']", "the running timer's card");
  };
  const clockAtLeast = (n) => waitFor(async () => ((await clock()) ?? 0) >= n, { what: `the clock at ${n} s`, timeout: 30000 });
  const work = async (seconds) => clockAtLeast(((await clock()) ?? 0) + seconds);
  const pause = async () => {
    await click("Pause");
    await find("//button[normalize-space()='Resume']", "the paused timer's card");
  };
  const resume = async () => {
    await click("Resume");
    await find("//button[normalize-space()='Pause']", "the running timer's card");
  };
  const stop = async () => {
    await click("Stop");
    await waitText("Ready to clock in?");
  };
  // Nothing of the demo account open at the backend, nothing open in the queue.
  const settled = () =>
    waitFor(() => openTimers().length === 0 && queue().every((e) => e.action === "STOPPED" && e.origin !== "offline"), {
      what: "nothing open",
      timeout: PROBE_WAIT_MS,
    });
  const report = (t, label, rows, worked) => {
    const booked = rows.reduce((sum, r) => sum + (ms(r.end_time ?? fx.backend.store.nowIso()) - ms(r.start_time)) / 1000, 0);
    const whole = rows.reduce((sum, r) => sum + r.accumulated_seconds, 0);
    t.diagnostic(`${label}: ${booked.toFixed(3)} s booked (${whole} whole seconds at the backend) for ${worked.toFixed(3)} s worked`);
    for (const r of rows) t.diagnostic(`  ${r.status} ${r.start_time} .. ${r.end_time ?? "(running)"}: ${r.accumulated_seconds} s`);
    return booked;
  };

  it("a server timer paused offline and stopped online: settled, and the next start starts", async () => {
    await openDialog();
    await startTimer("Paused offline");
    await clockAtLeast(2);
    await goOffline();
    await pause();
    await waitText("You're offline. Timer will pause when connection is restored.");
    await goOnline();
    const [server] = await waitFor(() => (openTimers()[0]?.status === "PAUSED" ? openTimers() : null), {
      what: "the pause at the backend",
      timeout: PROBE_WAIT_MS,
    });
    await stop();
    // The screen shows the stop at the click; the backend has it once its answer is in.
    await waitFor(() => fx.backend.store.get("SELECT status FROM timers WHERE id = ?", [server.id]).status === "STOPPED", {
      what: "the stop at the backend",
    });
    await waitFor(() => !queue().some((e) => e.id === server.id && e.action !== "STOPPED"), { what: "the stopped timer gone from the queue" });
    await openDialog();
    await startTimer("After the pause given offline");
    assert.ok(!(await text()).includes("A timer is already running"));
    const [next] = openTimers();
    assert.equal(next?.status, "ACTIVE");
    assert.notEqual(next.id, server.id);
    await stop();
    await settled();
  });

  it("a timer begun offline, paused and resumed: one entry per stretch at its real times, each screenshot in its own", async (t) => {
    const mark = fx.backend.store.nowIso();
    await goOffline();
    await openDialog();
    await startTimer("Stretches");
    await work(5);
    await pause();
    await sleep(6000);
    await resume();
    await work(5);
    await stop();
    const [entry] = queue().filter((e) => e.origin === "offline" && e.note === "Stretches");
    assert.equal(entry.stretches.length, 2, JSON.stringify(entry));
    const worked = entry.stretches.reduce((sum, p) => sum + secondsOf(p), 0);
    const taken = sqliteRows(sessionDb(fx.session), `SELECT id, capture_time FROM screenshots WHERE timer_id = '${entry.id}'`);
    await goOnline();
    const rows = await waitFor(() => (timersSince(mark).length >= 2 && !queue().some((e) => e.id === entry.id) ? timersSince(mark) : null), {
      what: "both stretches booked",
      timeout: PROBE_WAIT_MS,
    });
    const booked = report(t, "timer begun offline", rows, worked);
    assert.equal(rows.length, 2, JSON.stringify(rows));
    // Each stretch at its exact moments: the pause between is no work.
    assert.deepEqual(
      rows.map((r) => ({ startTime: r.start_time, endTime: r.end_time, status: r.status })),
      entry.stretches.map((p) => ({ ...p, status: "STOPPED" })),
    );
    assert.ok(Math.abs(booked - worked) < 1, `${booked} s booked for ${worked} s worked`);
    // Each screenshot under the entry whose period holds its capture time (or, taken in the
    // pause, the stretch before it).
    await waitFor(() => taken.every((x) => fx.backend.store.get("SELECT 1 AS y FROM screenshots WHERE client_screenshot_id = ?", [x.id])), {
      what: "every screenshot of the timer uploaded",
      timeout: SYNC_WAIT_MS,
    });
    assert.ok(taken.length >= 2, `${taken.length} screenshot(s) taken`);
    for (const x of taken) {
      const at = fx.backend.store.get("SELECT timer_id FROM screenshots WHERE client_screenshot_id = ?", [x.id]).timer_id;
      const home = ms(x.capture_time) < ms(rows[1].start_time) ? rows[0].id : rows[1].id;
      assert.equal(at, home, `screenshot taken at ${x.capture_time}`);
    }
    t.diagnostic(`${taken.length} screenshot(s): ${taken.map((x) => x.capture_time).join(", ")}`);
    // Marked sent here once the upload's answer is back, a moment after the backend stored them.
    const ids = taken.map((x) => `'${x.id}'`).join(",");
    await waitFor(() => sqliteRows(sessionDb(fx.session), `SELECT id FROM screenshots WHERE synced != 1 AND id IN (${ids})`).length === 0, {
      what: "every screenshot of the timer marked sent here",
      timeout: SYNC_WAIT_MS,
    });
    await settled();
  });

  it("a timer begun offline in another organization: booked there with its task, the organization left active", async (t) => {
    const mark = fx.backend.store.nowIso();
    const northwind = orgNamed("Northwind Studio");
    assert.notEqual(demo().active_organization_id, northwind);
    await goOffline();
    await openDialog();
    await pick("Tarnu Demo", "Northwind Studio");
    await pick("What are you working on?", "Style guide");
    await startTimer("In Northwind");
    await work(4);
    await shot("northwind-offline");
    const [begun] = queue().filter((e) => e.origin === "offline" && e.note === "In Northwind");
    const styleGuide = fx.backend.store.get("SELECT id FROM tasks WHERE name = 'Style guide'").id;
    await goOnline();
    const rows = await waitFor(
      () => {
        const r = timersSince(mark);
        return r.some((x) => x.status === "ACTIVE") && r.some((x) => x.status === "STOPPED") ? r : null;
      },
      { what: "the offline stretch booked and the timer carried on", timeout: PROBE_WAIT_MS },
    );
    // Worked offline: from its start to the moment the carrying timer took over.
    const carrying = rows.find((r) => r.status === "ACTIVE");
    const booked = report(
      t,
      "timer begun offline in Northwind Studio, up to the carrying timer",
      rows.filter((r) => r.status === "STOPPED"),
      (ms(carrying.start_time) - ms(begun.startTime)) / 1000,
    );
    assert.equal(rows.find((r) => r.status === "STOPPED").start_time, begun.startTime);
    assert.ok(Math.abs(booked - (ms(carrying.start_time) - ms(begun.startTime)) / 1000) < 1);
    for (const r of rows) {
      assert.equal(r.organization_id, northwind, `${r.status} ${r.id} in Northwind Studio`);
      assert.equal(r.task_id, styleGuide, `${r.status} ${r.id} with its task`);
    }
    assert.equal(demo().active_organization_id, northwind, "the chosen organization is active, as after an online start");
    await waitFor(async () => (await controller())?.timerId === rows.find((r) => r.status === "ACTIVE").id, {
      what: "the carrying timer on screen",
      timeout: PROBE_WAIT_MS,
    });
    await stop();
    await settled();
  });

  it("offline, another organization chosen after the dialog listed one online: its own tasks, booked there with the task shown", async (t) => {
    const tarnu = orgNamed("Tarnu Demo");
    const taskIds = (org) => fx.backend.store.all("SELECT id, name FROM tasks WHERE organization_id = ? ORDER BY name", [org]);
    const options = () => fx.session.driver.executeScript("return [...document.querySelectorAll('[role=option]')].map((o) => o.textContent.trim())");
    // Online, the dialog lists Northwind Studio's work, and is closed.
    await openDialog();
    // Read from the page: the label is cut to one line, and the driver's visible text of it can be
    // empty while the dialog is still laid out.
    const organizationShown = () =>
      fx.session.driver.executeScript("return document.getElementById('start-timer-organization')?.textContent.trim() ?? ''");
    const shown = await waitFor(
      async () => {
        const name = await organizationShown();
        return name && name !== "Select organization" ? name : null;
      },
      { what: "the active organization shown" },
    );
    if (shown !== "Northwind Studio") await pick(shown, "Northwind Studio");
    await waitFor(() => demo().active_organization_id === orgNamed("Northwind Studio"), { what: "Northwind Studio active" });
    await (await find("//*[@role='combobox'][normalize-space()='What are you working on?']", "the task picker")).click();
    await waitFor(async () => (await options()).includes("Logo concepts"), { what: "Northwind Studio's tasks listed online" });
    await fx.session.driver.actions().sendKeys(Key.ESCAPE).perform();
    await fx.session.driver.actions().sendKeys(Key.ESCAPE).perform();
    await waitFor(async () => !(await text()).includes("Start New Timer"), { what: "the dialog closed" });

    const mark = fx.backend.store.nowIso();
    await goOffline();
    await openDialog();
    await pick("Northwind Studio", "Tarnu Demo");
    await (await find("//*[@role='combobox'][normalize-space()='What are you working on?']", "the task picker")).click();
    const tarnuTasks = taskIds(tarnu).map((x) => x.name);
    await waitFor(async () => (await options()).length > 0, { what: "the task options" });
    assert.deepEqual([...(await options())].sort(), [...tarnuTasks].sort(), "Tarnu Demo's tasks, from its stored data");
    await fx.session.driver.actions().sendKeys(Key.ESCAPE).perform();
    await pick("What are you working on?", "Design landing page");
    await startTimer("In Tarnu Demo");
    await work(3);
    await shot("tarnu-offline-after-northwind-online");
    const [begun] = queue().filter((e) => e.origin === "offline" && e.note === "In Tarnu Demo");
    const design = taskIds(tarnu).find((x) => x.name === "Design landing page").id;
    assert.equal(begun.taskId, design);
    assert.equal(begun.organizationId, tarnu);

    await goOnline();
    const rows = await waitFor(
      () => {
        const r = timersSince(mark);
        return r.some((x) => x.status === "ACTIVE") && r.some((x) => x.status === "STOPPED") ? r : null;
      },
      { what: "the offline stretch booked and the timer carried on", timeout: PROBE_WAIT_MS },
    );
    for (const r of rows) {
      t.diagnostic(`${r.status} ${r.id}: organization ${r.organization_id}, task ${r.task_id}, ${r.accumulated_seconds} s`);
      assert.equal(r.organization_id, tarnu, `${r.status} ${r.id} in Tarnu Demo`);
      assert.equal(r.task_id, design, `${r.status} ${r.id} with "Design landing page"`);
    }
    assert.equal(demo().active_organization_id, tarnu, "the organization the dialog showed is the active one");
    await waitFor(async () => (await controller())?.timerId === rows.find((r) => r.status === "ACTIVE").id, {
      what: "the carrying timer on screen",
      timeout: PROBE_WAIT_MS,
    });
    await stop();
    await settled();
  });

  it("killed during an offline sign-out: the stop is stored no later than the kept session, and reaches the backend", async (t) => {
    await openDialog();
    await startTimer("Signed out offline");
    await clockAtLeast(2);
    const [server] = openTimers();
    await goOffline();
    await press("Settings");
    await press("Sign Out");
    // Killed the moment the kept session is on disk; what the file then holds is what a restart finds.
    const held = await waitFor(
      () => {
        try {
          const file = storeFile();
          return file.signedOutSessions ? file : null;
        } catch {
          return null;
        }
      },
      { what: "the session kept", interval: 5 },
    );
    process.kill(fx.session.pid, "SIGKILL");
    await waitFor(() => !fx.session.programAlive(), { what: "the program to die" });
    const entry = JSON.parse(held.timerQueue ?? "[]").find((e) => e.id === server.id);
    assert.equal(entry?.action, "STOPPED", `the queue held ${JSON.stringify(entry)} beside the kept session`);
    const killed = await fx.stop({ keepData: true });
    await fx.backend.setReachable(true);
    await fx.start({ dataHome: killed.dataHome });

    const row = await waitFor(
      () => {
        const r = fx.backend.store.get("SELECT * FROM timers WHERE id = ?", [server.id]);
        return r.status === "STOPPED" ? r : null;
      },
      { what: "the backend timer stopped", timeout: PROBE_WAIT_MS },
    );
    t.diagnostic(`stopped at the backend: ${row.start_time} .. ${row.end_time}: ${row.accumulated_seconds} s`);
    await waitFor(() => !storeFile().signedOutSessions, { what: "the kept session dropped", timeout: PROBE_WAIT_MS });
    assert.deepEqual(openTimers(), []);
  });
});
