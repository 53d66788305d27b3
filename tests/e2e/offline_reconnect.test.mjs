// The moment the connection returns, in the real program against the development backend: a
// person's action given while work done offline is still to be booked follows that work instead
// of dropping it; a stretch worked offline beside a paused server timer carries its task; a
// program killed while a timer begun offline is handed to the backend shows it whole when it
// starts again; a pause and resume at the reconnection leave no empty entry; and the start
// dialog shows the organization the backend has active, online and offline. Every case prints,
// per entry, the seconds booked with its organization and task, against the seconds worked.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { beforeEach, describe, it } from "node:test";

import { buildDir, CAPTURE_FLOOR, controllerState, DEMO, hasDevBackend, pageHelpers, PROBE_WAIT_MS, useProgramFixture, waitFor } from "./harness.mjs";

const artifacts = path.join(buildDir, "artifacts", "offline-reconnect");
const ms = (iso) => Date.parse(iso);
const TASK = "Implement sign-in";

describe("offline work at the reconnection", { skip: !hasDevBackend && "dev-backend/ is not in this checkout" }, () => {
  const fx = useProgramFixture({ backend: true, session: { args: [CAPTURE_FLOOR] }, setup: () => signIn(DEMO.email, DEMO.password) });

  const { text, find, shot, waitText, click, clock, signIn, press, pick } = pageHelpers(() => fx.session, artifacts);
  const controller = () => controllerState(fx.session);
  const store = () => fx.backend.store;
  const demo = () => store().get("SELECT id, active_organization_id FROM users WHERE email = ?", [DEMO.email]);
  const timersSince = (mark) => store().all("SELECT * FROM timers WHERE user_id = ? AND created_at >= ? ORDER BY start_time", [demo().id, mark]);
  const openTimers = () => store().all("SELECT * FROM timers WHERE user_id = ? AND status IN ('ACTIVE', 'PAUSED')", [demo().id]);
  const orgNamed = (name) => store().get("SELECT id FROM organizations WHERE name = ?", [name]).id;
  const nameOf = (table, id) => (id ? store().get(`SELECT name FROM ${table} WHERE id = ?`, [id])?.name : null) ?? "-";
  const queue = () => {
    try {
      return JSON.parse(JSON.parse(fs.readFileSync(path.join(fx.session.appDir(), "store.json"), "utf8")).timerQueue ?? "[]");
    } catch {
      // caught between the store's write and its rename
      return null;
    }
  };

  const isOnline = async () => (await controller())?.isOnline;
  const goOffline = async () => {
    await fx.backend.setReachable(false);
    await waitFor(async () => (await isOnline()) === false, { what: "the program to notice it is offline", timeout: PROBE_WAIT_MS });
  };
  // Back online, and returns as soon as the program has noticed: what the person does next comes
  // before the sync run the reconnection brings.
  const goOnline = async () => {
    await fx.backend.setReachable(true);
    await waitFor(async () => (await isOnline()) === true, { what: "the program to notice it is online", timeout: PROBE_WAIT_MS, interval: 10 });
  };
  const openDialog = async () => {
    await click("Clock In");
    await waitText("Start New Timer");
  };
  // A timer with the task `task` (in the organization the dialog shows) and the note `note`.
  const startTimer = async (note, task = TASK) => {
    await openDialog();
    await pick("What are you working on?", task);
    await (await find("//textarea[not(@disabled)]", "the note field")).sendKeys(note);
    await press("Start Timer");
    await find("//button[normalize-space()='Pause']", "the running timer's card");
  };
  const clockAtLeast = (n) => waitFor(async () => ((await clock()) ?? 0) >= n, { what: `the clock at ${n} s`, timeout: 30000 });
  const work = async (seconds) => clockAtLeast(((await clock()) ?? 0) + seconds);
  const shows = { Pause: "Resume", Resume: "Pause" };
  // Clicks `action`; resolves with the moments just before the click and once its outcome shows.
  const act = async (action, { outcome = true } = {}) => {
    const pressedAt = Date.now();
    await click(action);
    if (outcome) await awaitOutcome(action);
    return { pressedAt, doneAt: Date.now() };
  };
  const awaitOutcome = async (action) => {
    if (action === "Stop") await waitText("Ready to clock in?");
    // The card shows a pause at the click; its button is usable again once the pause has been
    // given to the backend or kept in the queue.
    else await find(`//button[normalize-space()='${shows[action]}'][not(@disabled)]`, `the card after ${action}`);
  };
  const serverEntry = (id) => (queue() ?? []).find((e) => e.id === id);
  // Nothing of the demo account open at the backend, nothing queued.
  const settled = () =>
    waitFor(() => openTimers().length === 0 && queue()?.length === 0, { what: "nothing open, nothing queued", timeout: 2 * PROBE_WAIT_MS });

  // Each case begins online with no timer, whatever the case before it left.
  beforeEach(async () => {
    await fx.backend.setReachable(true);
    await waitFor(async () => (await isOnline()) === true, { what: "the program online", timeout: PROBE_WAIT_MS });
    if (!(await text()).includes("Ready to clock in?")) await act("Stop");
    await settled();
  });

  // Per entry: its moments, its exact and whole seconds, organization and task; returns the sum
  // of seconds booked (exact for finished entries, the backend's count for the server timer).
  const report = (t, label, rows, worked) => {
    let booked = 0;
    for (const r of rows) {
      const exact = r.end_time ? (ms(r.end_time) - ms(r.start_time)) / 1000 : null;
      t.diagnostic(
        `  ${r.status} ${r.start_time} .. ${r.end_time ?? "(open)"}: ${exact?.toFixed(3) ?? "-"} s between, ${r.accumulated_seconds} s counted; ` +
          `organization "${nameOf("organizations", r.organization_id)}", task "${nameOf("tasks", r.task_id)}"`,
      );
    }
    for (const r of rows) booked += r.accumulated_seconds;
    t.diagnostic(`${label}: ${booked} s booked for ${worked[0].toFixed(3)}..${worked[1].toFixed(3)} s worked`);
    return booked;
  };
  // Each entry in the organization and with the task, project and client of `timer`; none empty.
  const assertPlaced = (rows, timer) => {
    for (const r of rows) {
      assert.deepEqual(
        { organization: r.organization_id, task: r.task_id, project: r.project_id, client: r.client_id },
        { organization: timer.organization_id, task: timer.task_id, project: timer.project_id, client: timer.client_id },
        `${r.status} ${r.start_time} placed as its timer`,
      );
      if (r.end_time) assert.ok(ms(r.end_time) - ms(r.start_time) >= 1000, `${r.start_time} .. ${r.end_time} is shorter than a second`);
    }
  };
  // Booked within the whole seconds the backend counts (each entry may lose a fraction) of the
  // span worked, which the test knows between two moments.
  const assertBooked = (booked, rows, [least, most]) => {
    assert.ok(booked >= Math.floor(least) - rows.length && booked <= Math.ceil(most), `${booked} s booked for ${least}..${most} s worked`);
  };

  // [what, paused again offline before the return, how the booking is held, action at the return]
  // Every instant from the return being noticed to the booking done: before the sync run, while
  // its read of the server's timer is refused, while the booking's reply is held back.
  const instants = [
    ["Stop as the return is noticed", false, "none", "Stop"],
    ["Stop while the run's read of the timer is refused", false, "refuse", "Stop"],
    ["Stop while the stretch's booking is held back", false, "hold", "Stop"],
    ["Stop as the return is noticed, paused again offline", true, "none", "Stop"],
    ["Pause as the return is noticed", false, "none", "Pause"],
    ["Resume as the return is noticed, paused again offline", true, "none", "Resume"],
  ];
  for (const [what, pausedAgain, gate, action] of instants) {
    it(`paused online, resumed offline: ${what}; the offline stretch is booked with its task`, async (t) => {
      const mark = store().nowIso();
      await startTimer(what);
      await clockAtLeast(2);
      await act("Pause");
      const [paused] = openTimers();
      assert.equal(paused.status, "PAUSED");
      await goOffline();
      await act("Resume");
      const resumeAt = serverEntry(paused.id).actions.find((a) => a.action === "RESUME").at;
      await work(4);
      let pauseAt = null;
      if (pausedAgain) {
        await act("Pause");
        pauseAt = serverEntry(paused.id).actions.at(-1).at;
      }
      let hold = null;
      if (gate === "refuse") fx.backend.refuseOperation("ActiveTimer", "Service busy");
      if (gate === "hold") hold = fx.backend.holdReplies("CreateTimerEntry");
      let moments;
      try {
        if (hold) {
          await fx.backend.setReachable(true);
          await hold.reached;
          // The person works on while the booking is under way, then acts.
          await sleep(3000);
          moments = await act(action, { outcome: false });
          hold.release();
          await awaitOutcome(action);
          moments.doneAt = Date.now();
        } else {
          await goOnline();
          moments = await act(action);
        }
      } finally {
        hold?.release();
        fx.backend.refuseOperation("ActiveTimer", null);
      }
      await shot(`${action.toLowerCase()}-at-return-${gate}${pausedAgain ? "-paused-again" : ""}`);
      const end = { ...moments };
      if (action !== "Stop") {
        // Settled online, then stopped: a paused timer adds nothing more, a resumed one the time
        // until the stop.
        if (action === "Resume") await work(3);
        const stopped = await act("Stop");
        if (action === "Resume") Object.assign(end, { resumedAt: moments.pressedAt, resumeShown: moments.doneAt, ...stopped });
      }
      await settled();
      const rows = timersSince(mark);
      const before = paused.accumulated_seconds;
      const offline = (to) => (ms(pauseAt ?? new Date(to).toISOString()) - ms(resumeAt)) / 1000;
      let worked = [before + offline(end.pressedAt), before + offline(end.doneAt)];
      if (action === "Resume") worked = [worked[0] + (end.pressedAt - end.resumeShown) / 1000, worked[1] + (end.doneAt - end.resumedAt) / 1000];
      const booked = report(t, what, rows, worked);
      const timer = rows.find((r) => r.id === paused.id);
      const stretches = rows.filter((r) => r.id !== paused.id).sort((a, b) => ms(a.start_time) - ms(b.start_time));
      assert.equal(timer.status, "STOPPED");
      // The stretch may be one more entry, when it comes to a second or more: the backend's timer
      // is resumed only once the stretch is booked, so what is worked while the booking is under
      // way is booked after it, from where it ends; and a resume given online is queued behind
      // the stretch, the moments from it to the backend's own resume booked too.
      // A resume queued behind the stretch counts from its click: the moments from the click to
      // the backend's own resume are booked, and may come as one entry more, booked on from the
      // one before.
      const resumeRows = stretches.slice(1);
      const queuedResume =
        action === "Resume" &&
        resumeRows.length >= 1 &&
        resumeRows.length <= 2 &&
        ms(resumeRows[0].start_time) >= end.resumedAt - 1000 &&
        resumeRows.every((r, i) => i === 0 || r.start_time === resumeRows[i - 1].end_time);
      const bookedOn = stretches.length === 2 && stretches[1].start_time === stretches[0].end_time;
      assert.ok(stretches.length === 1 || queuedResume || bookedOn, JSON.stringify(rows));
      assert.equal(stretches[0].start_time, resumeAt, "the stretch begins at the resume given offline");
      if (pauseAt) assert.equal(stretches[0].end_time, pauseAt, "the stretch ends at the pause given offline");
      assertBooked(booked, rows, worked);
      assertPlaced(rows, paused);
    });
  }

  it("a stretch worked offline beside a server timer paused online is booked with the timer's task", async (t) => {
    const mark = store().nowIso();
    await startTimer("Beside the paused timer");
    await clockAtLeast(2);
    await act("Pause");
    const [paused] = openTimers();
    await goOffline();
    await act("Resume");
    await work(4);
    await act("Pause");
    const [resume, pause] = serverEntry(paused.id).actions;
    await goOnline();
    await waitFor(() => timersSince(mark).length === 2 && queue()?.length === 0, { what: "the stretch booked", timeout: PROBE_WAIT_MS });
    await act("Stop");
    await settled();
    const rows = timersSince(mark);
    const worked = paused.accumulated_seconds + (ms(pause.at) - ms(resume.at)) / 1000;
    const booked = report(t, "beside the paused timer", rows, [worked, worked]);
    const stretch = rows.find((r) => r.id !== paused.id);
    assert.deepEqual([stretch.start_time, stretch.end_time], [resume.at, pause.at]);
    assertBooked(booked, rows, [worked, worked]);
    assertPlaced(rows, paused);
  });

  // [what, when the program is killed after the booking's reply was let go]
  const kills = [
    ["as the booking's reply is let go", () => true],
    ["once the queue has handed the timer to the backend's", () => (queue() ?? []).some((e) => e.origin === "server")],
  ];
  for (const [what, due] of kills) {
    it(`a timer begun offline, killed ${what}: taken up again with its task and every second`, async (t) => {
      const mark = store().nowIso();
      await goOffline();
      await startTimer(`Killed ${what}`);
      const begun = (queue() ?? []).find((e) => e.origin === "offline");
      await work(6);
      const hold = fx.backend.holdReplies("CreateTimerEntry");
      try {
        await fx.backend.setReachable(true);
        await hold.reached;
        hold.release();
        await waitFor(due, { what: `the moment to kill ${what}`, interval: 2 });
        process.kill(fx.session.pid, "SIGKILL");
        await waitFor(() => !fx.session.programAlive(), { what: "the program to die" });
      } finally {
        hold.release();
      }
      await fx.restart();
      const [carrying] = await waitFor(() => (openTimers().length === 1 ? openTimers() : null), { what: "the carrying timer" });
      await waitFor(async () => (await controller())?.timerId === carrying.id, { what: "the carrying timer on screen", timeout: PROBE_WAIT_MS });
      // The controller holds the timer before its card is drawn ("Loading..." until then).
      await waitFor(async () => (await clock()) !== null, { what: "the carrying timer's card drawn" });
      const shownAt = Date.now();
      const shown = await clock();
      const page = await text();
      await shot(`taken-up-after-kill-${kills.findIndex((k) => k[0] === what)}`);
      const sinceBegun = (shownAt - ms(begun.startTime)) / 1000;
      t.diagnostic(`card after the restart: ${shown} s shown, ${sinceBegun.toFixed(3)} s since the timer began`);
      assert.ok(page.includes(TASK) && !page.includes("Untitled Task"), `the card names its task: ${page.slice(0, 300)}`);
      assert.ok(shown >= Math.floor(sinceBegun) - 2, `${shown} s shown for ${sinceBegun} s worked`);
      const stopped = await act("Stop");
      await settled();
      const rows = timersSince(mark);
      const worked = [(stopped.pressedAt - ms(begun.startTime)) / 1000, (stopped.doneAt - ms(begun.startTime)) / 1000];
      const booked = report(t, `killed ${what}`, rows, worked);
      assert.equal(rows.length, 2, JSON.stringify(rows));
      assert.equal(rows[0].start_time, begun.startTime);
      assertPlaced(rows, rows[1]);
      assert.equal(nameOf("tasks", rows[1].task_id), TASK);
      assertBooked(booked, rows, worked);
    });
  }

  // Paused offline; resumed the moment the connection is back, while the run books the stretch
  // before the pause (its reply held back): the resume follows the booking, and the server timer
  // that carries the timer on starts a fraction of a second after it.
  it("a timer begun offline, paused, and resumed while the reconnection books it: no entry shorter than a second", async (t) => {
    const mark = store().nowIso();
    await goOffline();
    await startTimer("Resumed at the return");
    const begun = (queue() ?? []).find((e) => e.origin === "offline");
    await work(3);
    await act("Pause");
    const pauseAt = (queue() ?? []).find((e) => e.id === begun.id).stretches.at(-1).endTime;
    const hold = fx.backend.holdReplies("CreateTimerEntry");
    let resumed;
    try {
      await fx.backend.setReachable(true);
      await hold.reached;
      resumed = await act("Resume", { outcome: false });
      hold.release();
      await awaitOutcome("Resume");
      resumed.doneAt = Date.now();
    } finally {
      hold.release();
    }
    await waitFor(() => openTimers().length === 1, { what: "the carrying timer", timeout: PROBE_WAIT_MS });
    await work(2);
    const stopped = await act("Stop");
    await settled();
    const rows = timersSince(mark);
    const offline = (ms(pauseAt) - ms(begun.startTime)) / 1000;
    const worked = [offline + (stopped.pressedAt - resumed.doneAt) / 1000, offline + (stopped.doneAt - resumed.pressedAt) / 1000];
    const booked = report(t, "resumed at the return", rows, worked);
    assert.equal(rows[0].start_time, begun.startTime);
    assert.equal(rows[0].end_time, pauseAt);
    assertPlaced(rows, rows.at(-1));
    assert.equal(nameOf("tasks", rows.at(-1).task_id), TASK);
    // A fraction of a second at the resume is let go rather than booked as an entry of its own.
    assertBooked(booked + 1, rows, worked);
  });

  it("the start dialog shows the organization the backend has active, after a restart online and offline", async (t) => {
    const northwind = orgNamed("Northwind Studio");
    const organizationShown = () =>
      fx.session.driver.executeScript("return document.getElementById('start-timer-organization')?.textContent.trim() ?? null");
    const shownOnceSettled = async (expected) => {
      // The dialog's lists have come: the backend has answered, or the cache has been read.
      await find("//*[@role='combobox'][normalize-space()='What are you working on?'][not(@disabled)]", "the task picker");
      await waitFor(async () => (await organizationShown()) === expected, { what: `"${expected}" shown`, timeout: 10000 }).catch(() => {});
      return organizationShown();
    };
    const closeDialog = async () => {
      await (await find("//textarea", "the note field")).sendKeys("\uE00C");
      await waitFor(async () => !(await text()).includes("Start New Timer"), { what: "the dialog closed" });
    };
    await openDialog();
    await pick("Tarnu Demo", "Northwind Studio");
    await waitFor(() => demo().active_organization_id === northwind, { what: "Northwind Studio active at the backend" });
    await closeDialog();
    try {
      await fx.restart();
      await waitText("Ready to clock in?");
      // The backend's answer held back until the dialog shows what it had before it.
      const hold = fx.backend.holdReplies("GetOrganizations");
      try {
        await openDialog();
        await hold.reached;
        const before = await waitFor(organizationShown, { what: "the organization picker" });
        t.diagnostic(`before the backend's answer: "${before}" shown`);
      } finally {
        hold.release();
      }
      const online = await shownOnceSettled("Northwind Studio");
      t.diagnostic(`online after a restart: "${online}" shown, "${nameOf("organizations", demo().active_organization_id)}" active`);
      await shot("dialog-online-after-restart");
      assert.equal(online, "Northwind Studio");
      // The timer starts where the dialog says.
      const mark = store().nowIso();
      await pick("What are you working on?", "Style guide");
      await (await find("//textarea[not(@disabled)]", "the note field")).sendKeys("In the organization shown");
      await press("Start Timer");
      await find("//button[normalize-space()='Pause']", "the running timer's card");
      await work(1);
      await act("Stop");
      const [row] = timersSince(mark);
      report(t, "started from the dialog", [row], [0, Infinity]);
      assert.equal(row.organization_id, northwind);

      await goOffline();
      await fx.restart();
      await waitText("Ready to clock in?");
      await openDialog();
      const offline = await shownOnceSettled("Northwind Studio");
      t.diagnostic(`offline after a restart: "${offline}" shown`);
      await shot("dialog-offline-after-restart");
      assert.equal(offline, "Northwind Studio");
      await closeDialog();
    } finally {
      await fx.backend.setReachable(true);
    }
    // Left as the other cases expect it.
    await waitFor(async () => (await isOnline()) === true, { what: "online again", timeout: PROBE_WAIT_MS });
    await openDialog();
    await pick("Northwind Studio", "Tarnu Demo");
    await waitFor(() => demo().active_organization_id === orgNamed("Tarnu Demo"), { what: "Tarnu Demo active again" });
    await closeDialog();
  });
});
