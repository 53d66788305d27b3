// The home screen in the real program against the development backend. A note typed with real
// key events 10 ms apart, and "Start Timer" clicked the moment the last key is down, reaches the
// backend whole. The week's totals stay what they were when the backend goes off the network,
// grow by the time worked offline, survive a restart without a connection, and are asked for
// again as soon as the connection returns. PNGs of the offline home screen go to
// <build>/artifacts/home-offline/.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { describe, it } from "node:test";

import { buildDir, controllerState, DEMO, hasDevBackend, pageHelpers, PROBE_WAIT_MS, programWindow, useProgramFixture, waitFor } from "./harness.mjs";

const artifacts = path.join(buildDir, "artifacts", "home-offline");
const NOTE = "Call with Acme about the Q3 roadmap!";

// Hours and minutes as the home screen writes them.
function duration(seconds) {
  if (!seconds) return "0h 0m";
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  if (h === 0) return `${m}m`;
  return m === 0 ? `${h}h` : `${h}h ${m}m`;
}

// The home screen's periods at `now` in local time (weeks start on Monday).
function periods(now = new Date()) {
  const day = (d, add = 0, ...time) => new Date(d.getFullYear(), d.getMonth(), d.getDate() + add, ...time);
  const today = day(now);
  const weekStart = day(today, -((today.getDay() + 6) % 7));
  return {
    Today: [today, day(today, 0, 23, 59, 59, 999)],
    "This week": [weekStart, now],
    "Last week": [day(weekStart, -7), day(weekStart, -1, 23, 59, 59, 999)],
  };
}
const LABELS = ["Today", "This week", "Last week"];

describe("the home screen offline", { skip: !hasDevBackend && "dev-backend/ is not in this checkout" }, () => {
  const fx = useProgramFixture({ backend: true });

  const { find, use, shot, waitText, click, press, clock, signIn } = pageHelpers(() => fx.session, artifacts);
  const userId = () => fx.backend.store.get("SELECT id FROM users WHERE email = ?", [DEMO.email]).id;
  const online = async () => (await controllerState(fx.session))?.isOnline ?? null;
  // The backend's total of a period, summed as the home screen sums TimerHistory.
  const backendTotal = (label) => {
    const [start, end] = periods()[label];
    const rows = fx.backend.store.all("SELECT accumulated_seconds FROM timers WHERE user_id = ? AND start_time >= ? AND start_time <= ?", [
      userId(),
      start.toISOString(),
      end.toISOString(),
    ]);
    return rows.reduce((sum, r) => sum + r.accumulated_seconds, 0);
  };
  // Each tile's value and how sure it is ("current", "lastKnown" or "unavailable").
  const tiles = () =>
    fx.session.driver.executeScript(
      `return arguments[0].map((label) => {
         const el = [...document.querySelectorAll("main *")].find((e) => e.children.length === 0 && e.textContent.trim() === label);
         const tile = el && el.parentElement;
         return tile ? [tile.innerText.replace(label, "").trim(), tile.getAttribute("data-state")] : null;
       });`,
      LABELS,
    );
  const tilesShow = (values, state) =>
    waitFor(async () => JSON.stringify(await tiles()) === JSON.stringify(values.map((v) => [v, state])), {
      what: `the tiles ${JSON.stringify(values)} (${state})`,
      timeout: PROBE_WAIT_MS,
    }).catch(async (e) => {
      throw new Error(`${e.message}; shown: ${JSON.stringify(await tiles())}`);
    });
  // A finished entry of `seconds` for the demo account, started `agoMs` before now.
  const addEntry = (seconds, agoMs) => {
    const start = new Date(Date.now() - agoMs);
    fx.backend.store.run(
      `INSERT INTO timers (id, user_id, note, status, start_time, end_time, last_resumed_at, accumulated_seconds, created_at)
       VALUES (?, ?, 'seeded', 'STOPPED', ?, ?, NULL, ?, ?)`,
      [crypto.randomUUID(), userId(), start.toISOString(), new Date(start.getTime() + seconds * 1000).toISOString(), seconds, start.toISOString()],
    );
  };
  const setReachable = async (on) => {
    await fx.backend.setReachable(on);
    await waitFor(async () => (await online()) === on, { what: `the program to notice it is ${on ? "online" : "offline"}`, timeout: PROBE_WAIT_MS });
  };

  it("a note typed at 10 ms a key, Start Timer clicked right after the last key: the backend has it whole", async () => {
    await fx.start();
    await signIn(DEMO.email, DEMO.password);
    await click("Clock In");
    await waitText("Start New Timer");
    const field = await find("//textarea[not(@disabled)]", "the note field");
    await field.click();
    // The sign-in's toast stands over the dialog's foot for its few seconds: the pointer goes to
    // the button once nothing covers it, as a person's would.
    const start = await use("//button[normalize-space()='Start Timer'][not(@disabled)]", '"Start Timer" enabled and uncovered');
    // Where the button lies in the window, taken before typing so that the click follows the
    // last key at once.
    const rect = await fx.session.driver.executeScript(
      "const r = arguments[0].getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];",
      start,
    );
    const win = programWindow(fx.session);
    // The keys 10 ms apart, then at once the pointer to the button and a click.
    const xdotool = (...args) => execFileSync("xdotool", args, { env: fx.session.env, stdio: "ignore" });
    xdotool("type", "--delay", "10", NOTE);
    xdotool("mousemove", "--window", String(win), String(Math.round(rect[0])), String(Math.round(rect[1])), "click", "1");
    const timer = await waitFor(() => fx.backend.store.get("SELECT * FROM timers WHERE user_id = ? AND status = 'ACTIVE'", [userId()]), {
      what: "the timer started at the backend",
    });
    assert.equal(timer.note, NOTE);
    await waitText(NOTE, "the note on the timer card");
    await click("Stop");
    await waitText("Ready to clock in?");
  });

  it("offline the totals are the last known ones plus the time worked since, across a restart; back online they are asked for at once", async () => {
    // Today's and this week's totals a few seconds short of a whole minute, so that a short
    // offline timer shows; the program is started again to ask for them.
    const short = (total) => (60 + 55 - (total % 60)) % 60;
    addEntry(short(backendTotal("Today")), 1000);
    const [weekStart] = periods()["This week"];
    const [todayStart] = periods().Today;
    if (weekStart < todayStart) addEntry(short(backendTotal("This week")), Date.now() - weekStart.getTime() - 3600000);
    await fx.restart();
    await waitText("Ready to clock in?");
    const known = LABELS.map(backendTotal);
    assert.deepEqual([known[0] % 60, known[1] % 60], [55, 55]);
    await tilesShow(known.map(duration), "current");

    await setReachable(false);
    await tilesShow(known.map(duration), "lastKnown");
    await shot("01-offline-summary");

    // A timer worked offline for a few seconds.
    await click("Clock In");
    await find("//button[normalize-space()='Start Timer'][not(@disabled)]", "Start Timer enabled offline");
    await press("Start Timer");
    await waitText("Offline Mode");
    await waitFor(async () => ((await clock()) ?? 0) >= 8, { what: "the offline timer at 8 s" });
    await click("Stop");
    await waitText("Ready to clock in?");
    const grown = [duration(known[0] + 60), duration(known[1] + 60), duration(known[2])];
    await tilesShow(grown, "lastKnown");
    await shot("02-offline-summary-after-work");

    // Restarted without a connection: the same figures, not 0h 0m.
    await fx.restart();
    await waitText("Ready to clock in?");
    await tilesShow(grown, "lastKnown");
    await shot("03-offline-summary-restarted");

    // The connection returns: the totals are asked for at once (today's bounds have not
    // changed, so no minute tick would), and they hold the offline work once it is booked.
    await fx.backend.setReachable(true);
    await waitFor(
      async () => {
        const expected = LABELS.map(backendTotal).map(duration);
        return JSON.stringify(await tiles()) === JSON.stringify(expected.map((v) => [v, "current"]));
      },
      { what: "the backend's totals with the offline work", timeout: PROBE_WAIT_MS },
    );
    assert.ok(backendTotal("Today") >= known[0] + 8, "the offline work is at the backend");
  });
});
