// What the timer card shows of a timer taken up again, in the real program against the
// development backend: the task, project and client a timer was started with, after a kill and
// at a refresh (the backend's running-timer query names none of them); and the clock of a timer
// paused online and resumed offline, which after reconnection counts the backend's timer and the
// stretch booked beside it, then and after a restart. PNGs go to <build>/artifacts/offline-screen/.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";

import { buildDir, CAPTURE_FLOOR, controllerState, DEMO, hasDevBackend, pageHelpers, PROBE_WAIT_MS, useProgramFixture, waitFor } from "./harness.mjs";

const artifacts = path.join(buildDir, "artifacts", "offline-screen");

describe("the timer card of a timer taken up again", { skip: !hasDevBackend && "dev-backend/ is not in this checkout" }, () => {
  const fx = useProgramFixture({ backend: true });

  const { find, shot, text, waitText, click, press, pick, clock, signIn } = pageHelpers(() => fx.session, artifacts);
  const userId = () => fx.backend.store.get("SELECT id FROM users WHERE email = ?", [DEMO.email]).id;
  const timersSince = (iso) =>
    fx.backend.store.all("SELECT * FROM timers WHERE user_id = ? AND created_at >= ? ORDER BY start_time", [userId(), iso]);
  const openTimers = () => fx.backend.store.all("SELECT * FROM timers WHERE user_id = ? AND status != 'STOPPED'", [userId()]);
  const store = () => JSON.parse(fs.readFileSync(path.join(fx.session.appDir(), "store.json"), "utf8"));
  // Seconds the backend holds for the timers made since `iso`, as of now.
  const booked = (iso) =>
    timersSince(iso).reduce(
      (sum, t) =>
        sum + t.accumulated_seconds + (t.status === "ACTIVE" && t.last_resumed_at ? (Date.now() - Date.parse(t.last_resumed_at)) / 1000 : 0),
      0,
    );

  const startTimer = async (task) => {
    await click("Clock In");
    await waitText("Start New Timer");
    if (task) await pick("What are you working on?", task);
    await press("Start Timer");
    await find("//button[normalize-space()='Pause']", "the running timer's card");
  };
  const cardShows = (names) =>
    waitFor(
      async () => {
        const shown = await text();
        return names.every((n) => shown.includes(n)) && !shown.includes("Untitled Task");
      },
      { what: `the card showing ${names.join(", ")}` },
    );

  it("a timer restored after a kill keeps its task, project and client, also at a refresh", async () => {
    await fx.start({ args: [CAPTURE_FLOOR] });
    await signIn(DEMO.email, DEMO.password);
    await startTimer("Build onboarding flow");
    const names = ["Build onboarding flow", "Mobile App", "Globex Industries"];
    await cardShows(names);
    const [timer] = openTimers();
    assert.equal(fx.backend.store.get("SELECT name FROM tasks WHERE id = ?", [timer.task_id]).name, "Build onboarding flow");

    await fx.restart({ kill: true });
    await find("//button[normalize-space()='Pause']", "the restored running timer's card");
    await cardShows(names);
    await shot("01-restored-with-task");
    // A refresh reads the backend's timer again, which names no task: the card keeps them.
    await (await find("//button[@aria-label='Refresh']", "the Refresh button")).click();
    await waitFor(async () => (await find("//button[@aria-label='Refresh']", "the Refresh button")).isEnabled(), { what: "the refresh done" });
    await cardShows(names);

    await click("Stop");
    await waitText("Ready to clock in?");
    // The screen shows the stop before the names are forgotten in store.json.
    await waitFor(() => store().startedTimerNames === undefined, { what: "a stopped timer's names forgotten" });
  });

  it("paused online and resumed offline: back online the clock counts the backend's timer and the stretch booked beside it", async () => {
    await fx.start({ args: [CAPTURE_FLOOR] });
    await signIn(DEMO.email, DEMO.password);
    const since = new Date(Date.now() - 1000).toISOString();
    await startTimer();
    await waitFor(async () => ((await clock()) ?? 0) >= 5, { what: "5 s on the clock" });
    await click("Pause");
    await find("//button[normalize-space()='Resume']", "the paused timer's card");
    const [timer] = timersSince(since);
    await waitFor(() => fx.backend.store.get("SELECT status FROM timers WHERE id = ?", [timer.id]).status === "PAUSED", {
      what: "the backend timer paused",
    });

    await fx.backend.setReachable(false);
    await waitFor(async () => (await controllerState(fx.session))?.isOnline === false, { what: "the program offline", timeout: PROBE_WAIT_MS });
    await waitFor(() => JSON.parse(store().timerQueue ?? "[]").some((e) => e.id === timer.id), { what: "the paused timer queued" });
    await click("Resume");
    await find("//button[normalize-space()='Pause']", "the resumed timer's card");
    const resumedOn = (await clock()) ?? 0;
    await waitFor(async () => ((await clock()) ?? 0) >= resumedOn + 20, { what: "20 s worked offline", timeout: 40000 });

    await fx.backend.setReachable(true);
    // Back online: the stretch is booked as an entry beside the timer, and the timer resumed.
    await waitFor(() => timersSince(since).length === 2 && openTimers().some((t) => t.id === timer.id && t.status === "ACTIVE"), {
      what: "the stretch booked and the backend timer resumed",
      timeout: PROBE_WAIT_MS,
    });
    await waitFor(() => store().timerQueue === "[]", { what: "the queue settled" });
    // The clock agrees with the backend, now and a few seconds later (it does not fall back).
    const agrees = async (what) =>
      waitFor(
        async () => {
          const shown = await clock();
          return shown !== null && Math.abs(shown - booked(since)) <= 2;
        },
        { what, timeout: 10000 },
      );
    await agrees("the clock counting both");
    await shot("02-reconnected-clock");
    const first = await clock();
    await waitFor(async () => ((await clock()) ?? 0) >= first + 3, { what: "the clock ticking on" });
    const later = await clock();
    assert.ok(Math.abs(later - booked(since)) <= 2, `clock ${later} s, backend ${booked(since)} s`);

    // And after a restart, read from the backend again.
    await fx.restart({ kill: true });
    await find("//button[normalize-space()='Pause']", "the restored running timer's card");
    await agrees("the restored clock counting both");

    await click("Stop");
    await waitText("Ready to clock in?");
  });
});
