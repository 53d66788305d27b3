// Actions the backend carried out whose answer never came back to the program (held past the
// program's time-out), and requests lost before they reached it (dropped), in the real program
// against the development backend. The backend ends with what the person last asked for: a
// stretch worked offline is booked once though Stop came while its booking's answer was held; a
// Start or Resume whose answer was lost shows running and counts once; a Stop or Pause stops the
// capture at the click and closes the work session with its counts, whatever the answer, and the
// stop is kept across a dropped request, a kill, Sign Out and Quit until the backend has it; a
// Start clicked while a sync run's read hangs counts from its click. Capture is read from the
// program's own database (the screenshots taken, the work session's row), the backend from its
// rows. Every case prints what the backend counted after each click and what the screen showed.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { afterEach, beforeEach, describe, it } from "node:test";

import {
  backendTimers,
  buildDir,
  CAPTURE_FLOOR,
  closeRequestTool,
  controllerState,
  DEMO,
  hasDevBackend,
  invokeOk,
  offlineSteps,
  pageHelpers,
  PROBE_WAIT_MS,
  runTool,
  sessionDb,
  sqliteRows,
  timerQueue,
  useProgramFixture,
  waitFor,
} from "./harness.mjs";

const artifacts = path.join(buildDir, "artifacts", "lost-answer");
const ms = (iso) => Date.parse(iso);
const TASK = "Implement sign-in";
// The program gives up on a request after 10 s: what may follow that is waited for well past it.
const ANSWER_WAIT_MS = 45000;
// The longest queued work waits for its next try while online, with room for a slow machine.
const QUEUED_WAIT_MS = 2 * PROBE_WAIT_MS;
// A screenshot already being taken when Stop or Pause was clicked may land this much later.
const CAPTURE_GRACE_MS = 2000;
// Keys pressed while the timer runs, counted in its work session.
const KEYS = 3;
const UNREACHABLE = "Could not reach the server";

describe("an action whose answer is lost", { skip: !hasDevBackend && "dev-backend/ is not in this checkout" }, () => {
  const fx = useProgramFixture({ backend: true });

  const helpers = pageHelpers(() => fx.session, artifacts);
  const { text, find, waitText, click, clock, signIn, signOut } = helpers;
  const store = () => fx.backend.store;
  const { timersSince, openTimers, reached, clicked: counted } = backendTimers(fx);
  const { goOffline, goOnline, startTimer, work, clockAtLeast } = offlineSteps(fx, helpers, TASK);
  const queue = () => timerQueue(fx.session);
  const isOnline = async () => (await controllerState(fx.session))?.isOnline;

  // What the screen shows: the timer's state and clock, and the toasts on it.
  const button = (label) =>
    fx.session.driver.executeScript("return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === arguments[0])", label);
  const running = () => button("Pause");
  const pausedShown = () => button("Resume");
  const ready = async () => (await text()).includes("Ready to clock in?");
  // The signed-in home screen done loading: the timer shown as it is, or none.
  const homeShown = async () => !(await text()).includes("Loading...") && ((await ready()) || (await running()) || (await pausedShown()));
  // Waits for the program online with nothing queued and its home screen drawn after the backend
  // answered a read of its timer (since `since`, a count of the backend's output lines), and
  // prints what the screen shows then.
  const homeAfterRead = async (t, mark, what, since) => {
    const read = () => fx.backend.lines.slice(since).some((l) => l.startsWith("POST /graphql ActiveTimer -> 200 "));
    await waitFor(async () => read() && (await isOnline()) === true && queue()?.length === 0 && (await homeShown()), {
      what: `${what}: the program online, its home screen drawn after a read of the backend's timer, nothing queued`,
      timeout: QUEUED_WAIT_MS,
    });
    await clicked(t, mark, what);
  };
  const toasts = () =>
    fx.session.driver.executeScript(
      "return [...document.querySelectorAll('[data-sonner-toast][data-visible=true]')].map((t) => t.innerText.replace(/\\s+/g, ' ').trim())",
    );
  const shown = async () => {
    try {
      const page = await text();
      const seconds = await clock();
      const state = page.includes("Enter your credentials to access your account")
        ? "the sign-in screen"
        : page.includes("Ready to clock in?")
          ? '"Ready to clock in?"'
          : (await pausedShown())
            ? `Paused at ${seconds} s`
            : (await running())
              ? `running at ${seconds} s`
              : JSON.stringify(page.slice(0, 200));
      const now = await toasts();
      const held = queue();
      const queued = held?.length
        ? `, queued: ${held.map((e) => `${e.origin ?? "?"} ${(e.actions ?? []).map((a) => a.action).join("+") || e.action}`).join("; ")}`
        : "";
      return `${state}${queued}${page.includes("Clocking Out...") ? ', "Clocking Out..."' : ""}${now.length ? `, toasts: ${now.map((m) => JSON.stringify(m)).join(" ")}` : ""}`;
    } catch (e) {
      return `(the page could not be read: ${e.message.split("\n")[0]})`;
    }
  };
  const clicked = async (t, mark, what) => counted(t, mark, what, fx.session ? await shown() : "(the program has ended)");
  // A failed wait's handler: says what the backend counted and the screen showed, keeps the
  // requests the backend saw in the case and the program's log beside the pictures, then fails.
  const noting = (t, mark, what) => async (e) => {
    await clicked(t, mark, what);
    fs.mkdirSync(artifacts, { recursive: true, mode: 0o700 });
    const file = path.join(artifacts, `${t.name.replace(/[^A-Za-z0-9]+/g, "-").slice(0, 80)}.txt`);
    const log = fx.session?.logText() ?? "";
    fs.writeFileSync(file, `${fx.backend.lines.slice(caseLines).join("\n")}\n\n${log}`, { mode: 0o600 });
    fs.chmodSync(file, 0o600);
    t.diagnostic(`the backend's requests and the program's log: ${file}`);
    throw e;
  };

  // The program's own database: the screenshots taken after a moment, and the work sessions.
  const shotsAfter = (db, at) =>
    sqliteRows(db, "SELECT id, capture_time, timer_id, key_presses FROM screenshots ORDER BY capture_time").filter((r) => ms(r.capture_time) > at);
  const workSessions = (db) => sqliteRows(db, "SELECT start_time, end_time, key_press_count FROM sessions ORDER BY start_time");
  const pressKeys = (n) => {
    for (let i = 0; i < n; i++) execFileSync("xdotool", ["key", "--delay", "0", "shift"], { env: fx.session.env, stdio: "ignore" });
  };

  // Gates on the backend a case set, let go after it whatever happened.
  const gates = [];
  const gate = (g) => (gates.push(g), g);

  // Each case begins with a program of its own, signed in and online, and a backend that answers
  // everything and has no open timer of the demo account (a case that failed may leave one).
  let caseLines = 0;
  beforeEach(async () => {
    caseLines = fx.backend.lines.length;
    await fx.backend.setReachable(true);
    for (const r of openTimers())
      store().run("UPDATE timers SET status = 'STOPPED', end_time = ?, last_resumed_at = NULL WHERE id = ?", [store().nowIso(), r.id]);
    await fx.start({ args: [CAPTURE_FLOOR] });
    await signIn(DEMO.email, DEMO.password);
    await waitFor(async () => (await isOnline()) === true, { what: "the program online", timeout: PROBE_WAIT_MS });
  });
  afterEach(() => {
    for (const g of gates.splice(0)) g.release();
  });

  const settled = (what = "nothing open at the backend, nothing queued") =>
    waitFor(() => openTimers().length === 0 && queue()?.length === 0, { what, timeout: QUEUED_WAIT_MS });
  // Started online, with a screenshot taken for it. Returns the moment "Start Timer" was pressed.
  const runningWithCapture = async (t, mark, note) => {
    const startAt = await startTimer(note);
    await waitFor(() => shotsAfter(sessionDb(fx.session), startAt).length > 0, { what: "a screenshot taken for the timer" });
    await clicked(t, mark, "Start");
    return startAt;
  };
  // The keys counted since `startAt`: in the screenshots taken (each takes the counts since the one
  // before) and, with `now`, those not yet taken by one.
  const keysSince = async (db, startAt, { now = false } = {}) => {
    const taken = shotsAfter(db, startAt).reduce((sum, r) => sum + r.key_presses, 0);
    return taken + (now ? (await invokeOk(fx.session, "get_activity_data")).key_presses : 0);
  };
  // Types KEYS keys, the first of the timer, and waits until they are counted: just before a
  // click, they are the work session's to keep at its close (unless a screenshot takes them first).
  const typed = async (db, startAt) => {
    pressKeys(KEYS);
    await waitFor(async () => (await keysSince(db, startAt, { now: true })) >= KEYS, { what: "the keys counted" });
  };
  // Whether `pred` held before the program gave up waiting for the held request's answer: what a
  // click does at once does not wait for the backend.
  const seenBeforeGivingUp = (hold, pred, what) =>
    waitFor(async () => ((await pred()) ? "shown" : hold.abandoned > 0 ? "gave up" : null), { what, timeout: ANSWER_WAIT_MS });
  const beforeGivingUp = async (hold, pred, what) => {
    const seen = await seenBeforeGivingUp(hold, pred, what);
    assert.equal(seen, "shown", `${what} before the program gave up waiting for the answer; the screen shows ${await shown()}`);
  };
  // The work session closed at the click (give or take a screenshot under way), its keys kept:
  // those the screenshots took and the rest in its row come to the keys typed.
  const assertSessionClosed = async (t, db, startAt, clickAt) => {
    const last = workSessions(db).at(-1);
    const keys = (last?.key_press_count ?? 0) + (await keysSince(db, startAt));
    t.diagnostic(`the work session: ${JSON.stringify(last)}, ${keys} key(s) counted in all`);
    assert.ok(last?.end_time, "the work session is closed");
    assert.ok(ms(last.end_time) <= clickAt + CAPTURE_GRACE_MS, `closed at ${last.end_time}, the click at ${new Date(clickAt).toISOString()}`);
    assert.ok(keys >= KEYS, `${keys} key(s) counted for the ${KEYS} typed`);
  };
  const assertNoShotsAfter = (t, db, clickAt) => {
    const late = shotsAfter(db, clickAt + CAPTURE_GRACE_MS);
    t.diagnostic(
      `${shotsAfter(db, clickAt).length} screenshot(s) taken after the click, ${late.length} of them later than ${CAPTURE_GRACE_MS / 1000} s after it`,
    );
    assert.deepEqual(late, [], "no screenshot taken after the click");
  };
  const booked = (rows) => rows.reduce((sum, r) => sum + r.accumulated_seconds, 0);
  // Booked within `slack` whole seconds of the seconds worked (the backend counts from when each
  // request reached it, in whole seconds).
  const assertBooked = (t, rows, worked, slack = 2) => {
    const sum = booked(rows);
    const clockTime = (iso) => (iso ? iso.slice(11, 23) : "(open)");
    for (const r of rows) t.diagnostic(`  ${r.status} ${clockTime(r.start_time)}..${clockTime(r.end_time)}: ${r.accumulated_seconds} s counted`);
    t.diagnostic(`${sum} s booked in ${rows.length} entr${rows.length === 1 ? "y" : "ies"} for ${worked.toFixed(1)} s worked`);
    assert.ok(Math.abs(sum - worked) <= slack, `${sum} s booked for ${worked.toFixed(1)} s worked`);
  };

  it("a paused timer's offline stretch whose booking is carried out but unanswered, Stop pressed meanwhile: booked once", async (t) => {
    const mark = store().nowIso();
    await startTimer("Stretch booked once");
    await clockAtLeast(2);
    await click("Pause");
    await find("//button[normalize-space()='Resume']", "the card paused");
    const paused = await waitFor(() => openTimers().find((r) => r.status === "PAUSED"), { what: "the timer paused at the backend" });
    await clicked(t, mark, "Pause");
    await goOffline();
    await click("Resume");
    await find("//button[normalize-space()='Pause']", "the card resumed offline");
    const resumeAt = ms(
      await waitFor(
        () =>
          queue()
            ?.find((e) => e.id === paused.id)
            ?.actions.find((a) => a.action === "RESUME")?.at,
        { what: "the resume queued" },
      ),
    );
    await clicked(t, mark, "Resume (offline)");
    await work(8);
    const hold = gate(fx.backend.holdReplies("CreateTimerEntry"));
    await goOnline();
    await reached(hold, "CreateTimerEntry");
    await clicked(t, mark, "the return (booking held)");
    const stopAt = Date.now();
    await click("Stop");
    await waitFor(ready, { what: "the stop on screen", timeout: ANSWER_WAIT_MS }).catch(noting(t, mark, "the wait for the stop on screen"));
    await clicked(t, mark, "Stop (booking held)");
    // The booking's answer is lost: the program gives up on it, and only then does the backend
    // answer again.
    await waitFor(() => hold.abandoned > 0, { what: "the program to give up on the booking", timeout: ANSWER_WAIT_MS });
    hold.release();
    await settled();
    await clicked(t, mark, "the booking's answer lost, the queue settled");
    const rows = timersSince(mark);
    assertBooked(t, rows, paused.accumulated_seconds + (stopAt - resumeAt) / 1000, 1 + rows.length);
    // No stretch booked twice: the entries made for the time worked offline do not overlap (the
    // paused timer's own span takes them in, as it was paused meanwhile).
    const entries = rows.filter((r) => r.id !== paused.id);
    for (let i = 1; i < entries.length; i++) {
      assert.ok(
        ms(entries[i].start_time) >= ms(entries[i - 1].end_time) - 1000,
        `${entries[i - 1].start_time}..${entries[i - 1].end_time} and ${entries[i].start_time}..${entries[i].end_time} overlap`,
      );
    }
  });

  it("Start carried out, its answer lost: shown running right after the click, with screenshots, one timer at the backend, booked as worked", async (t) => {
    const mark = store().nowIso();
    const hold = gate(fx.backend.holdReplies("StartTimer"));
    const startAt = await startTimer("Start answer lost", { answered: false });
    await reached(hold, "StartTimer");
    await clicked(t, mark, "Start (answer held)");
    const atOnce = await seenBeforeGivingUp(hold, running, "the timer shown running");
    await waitFor(running, { what: "the timer shown running", timeout: ANSWER_WAIT_MS }).catch(noting(t, mark, "the wait for the running timer"));
    t.diagnostic(
      `shown running ${((Date.now() - startAt) / 1000).toFixed(1)} s after the click, ${atOnce === "shown" ? "before" : "after"} the program gave up on the answer`,
    );
    await waitFor(() => hold.abandoned > 0, { what: "the program to give up on the start's answer", timeout: ANSWER_WAIT_MS });
    await clicked(t, mark, "the start's answer given up");
    assert.ok(await running(), `shown running once the answer was given up: ${await shown()}`);
    assert.ok(!(await toasts()).some((m) => m.includes(UNREACHABLE)), `no failure shown: ${await shown()}`);
    await waitFor(() => shotsAfter(sessionDb(fx.session), startAt).length > 0, { what: "a screenshot taken for the started timer" });
    hold.release();
    await waitFor(() => queue()?.length === 0 && openTimers().length === 1, {
      what: "one timer open at the backend, nothing queued",
      timeout: QUEUED_WAIT_MS,
    });
    await clicked(t, mark, "the answer let go");
    assert.equal(openTimers()[0].status, "ACTIVE");
    assert.ok(await running(), `still shown running: ${await shown()}`);
    const stopAt = Date.now();
    await click("Stop");
    await waitText("Ready to clock in?");
    await settled();
    await clicked(t, mark, "Stop");
    assertBooked(t, timersSince(mark), (stopAt - startAt) / 1000);
    // Until the program gives up on the answer (10 s), the start is waited for; it counts from
    // the click all the same.
    t.diagnostic(`shown running ${atOnce === "shown" ? "before" : "once"} the program gave up on the answer`);
  });

  it("Resume carried out, its answer lost: shown running, not Paused, and booked as worked", async (t) => {
    const mark = store().nowIso();
    const startAt = await startTimer("Resume answer lost");
    await clockAtLeast(2);
    const pauseAt = Date.now();
    await click("Pause");
    await find("//button[normalize-space()='Resume']", "the card paused");
    await clicked(t, mark, "Pause");
    const hold = gate(fx.backend.holdReplies("ResumeTimer"));
    const resumeAt = Date.now();
    await click("Resume");
    await reached(hold, "ResumeTimer");
    await clicked(t, mark, "Resume (answer held)");
    await waitFor(running, { what: "the timer shown running", timeout: ANSWER_WAIT_MS }).catch(noting(t, mark, "the wait for the running timer"));
    t.diagnostic(`shown running ${((Date.now() - resumeAt) / 1000).toFixed(1)} s after the click`);
    await waitFor(() => hold.abandoned > 0, { what: "the program to give up on the resume's answer", timeout: ANSWER_WAIT_MS });
    await clicked(t, mark, "the resume's answer given up");
    assert.ok(await running(), `shown running once the answer was given up: ${await shown()}`);
    assert.ok(!(await toasts()).some((m) => m.includes(UNREACHABLE)), `no failure shown: ${await shown()}`);
    hold.release();
    await waitFor(() => queue()?.length === 0 && openTimers()[0]?.status === "ACTIVE", {
      what: "the timer running at the backend, nothing queued",
      timeout: QUEUED_WAIT_MS,
    }).catch(noting(t, mark, "the wait for the queue"));
    await clicked(t, mark, "the answer let go");
    const stopAt = Date.now();
    await click("Stop");
    await waitText("Ready to clock in?");
    await settled();
    await clicked(t, mark, "Stop");
    assertBooked(t, timersSince(mark), (pauseAt - startAt + stopAt - resumeAt) / 1000, 3);
  });

  // A Stop whose answer is lost: at the click the capture stops, the work session closes with its
  // counts and the screen shows the timer stopped; then what follows, and the backend's timer
  // stopped in the end with nothing shown running.
  const lostStops = [
    {
      name: "carried out, its answer held: the window's close request then ends the program",
      fault: "hold",
      async then() {
        assert.equal(await runTool(closeRequestTool, ["Tarnu"], fx.session.env), 0);
        await waitFor(() => !fx.session.programAlive(), { what: "the close request to end the program", timeout: PROBE_WAIT_MS });
      },
    },
    {
      name: "its request dropped: the stop reaches the backend once it answers again, and closing ends the program",
      fault: "drop",
      async then() {
        assert.equal(await runTool(closeRequestTool, ["Tarnu"], fx.session.env), 0);
        await waitFor(() => !fx.session.programAlive(), { what: "the close request to end the program", timeout: PROBE_WAIT_MS });
      },
    },
    {
      name: "carried out, the program killed while its answer is held: after the restart nothing is shown running",
      fault: "hold",
      async during() {
        const since = fx.backend.lines.length;
        await fx.restart({ kill: true });
        return since;
      },
      async then(t, mark, since) {
        await homeAfterRead(t, mark, "the restart", since);
        assert.ok(await ready(), `not shown running after the restart: ${await shown()}`);
      },
    },
    {
      name: "carried out, Sign Out while its answer is held: not refused, and nothing shown running at the next sign-in",
      fault: "hold",
      signOut: true,
      async then(t, mark) {
        const since = fx.backend.lines.length;
        await signIn(DEMO.email, DEMO.password);
        await homeAfterRead(t, mark, "the next sign-in", since);
        assert.ok(await ready(), `not shown running at the next sign-in: ${await shown()}`);
      },
    },
  ];
  for (const row of lostStops) {
    it(`Stop ${row.name}`, async (t) => {
      const mark = store().nowIso();
      const db = sessionDb(fx.session);
      const startAt = await runningWithCapture(t, mark, "Stop answer lost");
      await typed(db, startAt);
      const hold = gate(row.fault === "hold" ? fx.backend.holdReplies("StopTimer") : fx.backend.dropOperation("StopTimer"));
      const stopAt = Date.now();
      await click("Stop");
      if (row.fault === "hold") await reached(hold, "StopTimer");
      else await waitFor(() => hold.dropped > 0, { what: "a StopTimer request dropped" });
      await clicked(t, mark, `Stop (${row.fault === "hold" ? "answer held" : "request dropped"})`);
      if (row.signOut) {
        await signOut().catch(noting(t, mark, "the wait for the sign-out"));
        await clicked(t, mark, "Sign Out (stop's answer held)");
      } else {
        if (row.fault === "hold") {
          await beforeGivingUp(hold, ready, '"Ready to clock in?" shown');
          await beforeGivingUp(hold, () => workSessions(db).at(-1)?.end_time, "the work session closed");
        } else {
          await waitFor(ready, { what: '"Ready to clock in?" shown' }).catch(noting(t, mark, "the wait for the stopped timer"));
        }
        await clicked(t, mark, "the stop on screen");
      }
      const during = await row.during?.();
      if (row.fault === "hold" && !row.during) {
        await waitFor(() => hold.abandoned > 0, { what: "the program to give up on the stop's answer", timeout: ANSWER_WAIT_MS });
      }
      hold.release();
      await waitFor(() => openTimers().length === 0, { what: "the backend's timer stopped", timeout: QUEUED_WAIT_MS });
      await clicked(t, mark, "the backend answering again");
      await row.then(t, mark, during);
      assertNoShotsAfter(t, db, stopAt);
      await assertSessionClosed(t, db, startAt, stopAt);
      const rows = timersSince(mark);
      assert.equal(rows.length, 1, JSON.stringify(rows));
      const end = row.fault === "hold" ? stopAt : ms(rows[0].end_time);
      assertBooked(t, rows, (end - startAt) / 1000);
    });
  }

  it("Pause carried out, its answer held: shown Paused at once, no screenshot after it, paused at the backend", async (t) => {
    const mark = store().nowIso();
    const db = sessionDb(fx.session);
    const startAt = await runningWithCapture(t, mark, "Pause answer lost");
    const hold = gate(fx.backend.holdReplies("PauseTimer"));
    const pauseAt = Date.now();
    await click("Pause");
    await reached(hold, "PauseTimer");
    await clicked(t, mark, "Pause (answer held)");
    const atOnce = await seenBeforeGivingUp(hold, pausedShown, "Paused shown");
    await clicked(t, mark, `the pause ${atOnce === "shown" ? "on screen" : "given up"}`);
    await waitFor(() => hold.abandoned > 0, { what: "the program to give up on the pause's answer", timeout: ANSWER_WAIT_MS });
    hold.release();
    await waitFor(() => queue()?.length === 0, { what: "nothing queued", timeout: QUEUED_WAIT_MS });
    await clicked(t, mark, "the backend answering again");
    // What followed is said before what came at once is judged.
    assert.ok(await pausedShown(), `shown Paused: ${await shown()}`);
    assert.deepEqual(
      openTimers().map((r) => r.status),
      ["PAUSED"],
    );
    assertBooked(t, timersSince(mark), (pauseAt - startAt) / 1000);
    assertNoShotsAfter(t, db, pauseAt);
    assert.equal(atOnce, "shown", "shown Paused before the program gave up on the answer");
  });

  it("Quit while the Quit's stop is dropped: the stop is kept, and after the restart nothing runs here or at the backend", async (t) => {
    const mark = store().nowIso();
    const startAt = await runningWithCapture(t, mark, "Quit with the stop dropped");
    const drop = gate(fx.backend.dropOperation("StopTimer"));
    assert.equal(await runTool(closeRequestTool, ["Tarnu"], fx.session.env), 0);
    await waitText("Active Session");
    const quitAt = Date.now();
    await click("Quit");
    await waitFor(() => !fx.session.programAlive(), { what: "the program to quit", timeout: ANSWER_WAIT_MS });
    t.diagnostic(`the program ended ${((Date.now() - quitAt) / 1000).toFixed(1)} s after Quit, ${drop.dropped} StopTimer request(s) dropped`);
    await counted(t, mark, "Quit (stop dropped)", "(the program has ended)");
    drop.release();
    const restartAt = Date.now();
    const since = fx.backend.lines.length;
    await fx.restart();
    await homeAfterRead(t, mark, "the restart", since);
    await waitFor(() => openTimers().length === 0, { what: "the backend's timer stopped", timeout: QUEUED_WAIT_MS }).catch(
      noting(t, mark, "the wait for the backend's stop"),
    );
    assert.ok(await ready(), `not shown running after the restart: ${await shown()}`);
    const [row] = timersSince(mark);
    t.diagnostic(
      `the backend took the stop ${((ms(row.end_time) - quitAt) / 1000).toFixed(1)} s after Quit, ${((ms(row.end_time) - restartAt) / 1000).toFixed(1)} s after the restart began`,
    );
    // The backend counts until it is told: at least the seconds worked up to Quit, and no more than
    // up to its stop, which came with the restart.
    const worked = (quitAt - startAt) / 1000;
    t.diagnostic(`${row.accumulated_seconds} s booked for ${worked.toFixed(1)} s worked up to Quit`);
    assert.ok(row.accumulated_seconds >= Math.floor(worked) - 1, `${row.accumulated_seconds} s booked for ${worked} s worked`);
  });

  it("a Start clicked while a sync run's read of the timer hangs counts from the click", async (t) => {
    await startTimer("Stopped offline");
    await clockAtLeast(2);
    await goOffline();
    await click("Stop");
    await waitText("Ready to clock in?");
    // Back online, the sync run reads the backend's timer before it sends the queued stop.
    const hold = gate(fx.backend.holdReplies("ActiveTimer"));
    await goOnline();
    await reached(hold, "ActiveTimer");
    const mark = store().nowIso();
    const startAt = await startTimer("Started while the read hangs", { answered: false });
    await clicked(t, mark, "Start (read held)");
    await waitFor(running, { what: "the timer shown running", timeout: ANSWER_WAIT_MS }).catch(noting(t, mark, "the wait for the running timer"));
    t.diagnostic(`shown running ${((Date.now() - startAt) / 1000).toFixed(1)} s after the click`);
    await clicked(t, mark, "the start on screen");
    await waitFor(() => hold.abandoned > 0, { what: "the program to give up on the read", timeout: ANSWER_WAIT_MS });
    hold.release();
    await waitFor(() => queue()?.length === 0 && openTimers().length === 1, {
      what: "the started timer alone open, nothing queued",
      timeout: QUEUED_WAIT_MS,
    });
    await clicked(t, mark, "the read let go");
    await work(2);
    const stopAt = Date.now();
    await click("Stop");
    await waitText("Ready to clock in?");
    await settled();
    await clicked(t, mark, "Stop");
    assertBooked(t, timersSince(mark), (stopAt - startAt) / 1000);
  });
});
