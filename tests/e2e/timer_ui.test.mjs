// Tracking time in the real program against the development backend: the demo account signs
// in and sees its week's totals, starts a timer for a task of its other organization from the
// start dialog, watches the clock, pauses and resumes; the screenshots taken on the way reach
// the backend under the server's timer id, each once; it stops and sees the day's total grow;
// it starts again and closes the window, answers "Quit" in the "Active Session" dialog, and
// the program stops the timer on the backend and exits 0. PNGs of the home screen (idle,
// running, paused), the start dialog and the quit dialog go to <build>/artifacts/timer/.
import assert from "node:assert/strict";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { describe, it } from "node:test";

import { Key } from "selenium-webdriver";

import {
  assertInside,
  CAPTURE_FLOOR,
  DEMO,
  buildDir,
  closeRequestTool,
  hasDevBackend,
  pageHelpers,
  runTool,
  sessionDb,
  sqliteRows,
  SYNC_WAIT_MS,
  useProgramFixture,
  waitFor,
} from "./harness.mjs";

const artifacts = path.join(buildDir, "artifacts", "timer");

// Hours and minutes as the home screen writes them.
function duration(seconds) {
  if (!seconds) return "0h 0m";
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  if (h === 0) return `${m}m`;
  return m === 0 ? `${h}h` : `${h}h ${m}m`;
}

// The home screen's periods at `now` in local time (weeks start on Monday), as UTC ISO texts.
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

describe("tracking time against the development backend", { skip: !hasDevBackend && "dev-backend/ is not in this checkout" }, () => {
  const fx = useProgramFixture({ backend: true });

  const { text, pathname, find, shot, waitText, fill, click, press, clock, boxOf, windowBox } = pageHelpers(() => fx.session, artifacts);
  const userId = () => fx.backend.store.get("SELECT id FROM users WHERE email = ?", [DEMO.email]).id;
  const timerRow = (id) => fx.backend.store.get("SELECT * FROM timers WHERE id = ?", [id]);
  const openTimers = () => fx.backend.store.all("SELECT * FROM timers WHERE user_id = ? AND status != 'STOPPED'", [userId()]);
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
  // The value a summary tile shows, or null while it loads.
  const tile = (label) =>
    fx.session.driver.executeScript(
      `const label = [...document.querySelectorAll("main *")].find((e) => e.children.length === 0 && e.textContent.trim() === arguments[0]);
       const value = label && label.parentElement.innerText.replace(arguments[0], "").trim();
       return value || null;`,
      label,
    );
  const tilesShow = (totals) =>
    waitFor(
      async () => {
        for (const [label, seconds] of Object.entries(totals)) if ((await tile(label)) !== duration(seconds)) return false;
        return true;
      },
      { what: `the totals ${JSON.stringify(Object.fromEntries(Object.entries(totals).map(([k, v]) => [k, duration(v)])))}` },
    );
  const clockPasses = async (from) => waitFor(async () => ((await clock()) ?? -1) > from, { what: `the clock past ${from} s` });
  // Opens the picker that shows `shown` and picks `option` from the keyboard: its name typed
  // into the search field, then Enter. (The lower rows of a long list can lie under a toast.)
  const pick = async (shown, option) => {
    await (await find(`//*[@role='combobox'][normalize-space()='${shown}'][not(@disabled)]`, `the picker showing "${shown}", enabled`)).click();
    const search = await find("//input[@cmdk-input]", "the picker's search field");
    await search.sendKeys(option);
    await find(`//*[@role='option'][@aria-selected='true'][normalize-space()='${option}']`, `the option "${option}" highlighted`);
    await search.sendKeys(Key.ENTER);
    await find(`//*[@role='combobox'][normalize-space()='${option}']`, `"${option}" chosen`);
  };
  // The page's box of the first element `css` finds ({left, top, right, bottom}), or null.
  const box = (css) =>
    fx.session.driver.executeScript(
      `const el = document.querySelector(arguments[0]);
       if (!el) return null;
       const r = el.getBoundingClientRect();
       return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };`,
      css,
    );
  const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  const insideWindow = (r) =>
    fx.session.driver.executeScript(
      "const r = arguments[0]; return r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight",
      r,
    );
  // Rests the pointer on the control labelled `label` and waits for its tooltip, which must lie
  // inside the window.
  const tooltipOf = async (label) => {
    const control = await find(`//button[@aria-label='${label}']/..`, `the control "${label}"`);
    await fx.session.driver.actions().move({ origin: control }).perform();
    await find(`//*[@role='tooltip'][normalize-space()='${label}']`, `the tooltip "${label}"`);
    const r = await box("[role=tooltip]");
    assert.ok(await insideWindow(r), `the tooltip "${label}" inside the window: ${JSON.stringify(r)}`);
  };
  // The toasts shown over a dialog leave its title and close button uncovered.
  const toastsClearOfDialog = async () => {
    const toasts = await fx.session.driver.executeScript(
      `return [...document.querySelectorAll("[data-sonner-toast][data-visible=true]")].map((el) => {
         const r = el.getBoundingClientRect();
         return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
       })`,
    );
    assert.ok(toasts.length > 0, "a toast shown");
    for (const part of ["[role=dialog] h2", "[role=dialog] > button:last-child"]) {
      const covered = await box(part);
      for (const toast of toasts) assert.ok(!overlaps(toast, covered), `a toast ${JSON.stringify(toast)} over ${part} ${JSON.stringify(covered)}`);
    }
  };
  // Replaces the text of the field `field` as a paste of `text` would (the webview keeps what its
  // length limit allows), or, `asTyped`, as typing it would.
  const pasteInto = (field, text, { asTyped = false } = {}) =>
    fx.session.driver.executeScript(
      `const [field, text, asTyped] = arguments;
       field.focus();
       field.select();
       if (!asTyped) {
         const data = new DataTransfer();
         data.setData("text/plain", text);
         if (!field.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }))) return;
       }
       document.execCommand("insertText", false, text);`,
      field,
      text,
      asTyped,
    );
  const awayFromControls = () => fx.session.driver.actions().move({ x: 5, y: 300 }).perform();
  const localShots = (timerId) =>
    sqliteRows(sessionDb(fx.session), `SELECT id, synced, remote_id FROM screenshots WHERE timer_id = '${timerId}' ORDER BY capture_time`);
  const backendShots = (timerId) =>
    fx.backend.store.all("SELECT id, client_screenshot_id, user_id FROM screenshots WHERE timer_id = ? ORDER BY capture_time", [timerId]);

  let firstTimer;
  let pausedFor;

  it("signs in and shows the week's totals", async () => {
    await fx.start({ args: [CAPTURE_FLOOR] });
    await waitText("Sign in to start tracking your time.");
    await (await fx.session.driver.findElement({ css: "main button" })).click();
    await waitFor(async () => (await pathname()) === "/auth/login", { what: "the sign-in screen" });
    await fill("email", DEMO.email);
    await fill("password", DEMO.password);
    await click("Log in");
    await waitText("Ready to clock in?");
    // Seeded at the start of this test: last week is a full working week.
    assert.equal(backendTotal("Last week"), 28.5 * 3600);
    await tilesShow({ Today: backendTotal("Today"), "This week": backendTotal("This week"), "Last week": backendTotal("Last week") });
    await shot("01-home-idle");
  });

  it("starts a timer for a task of the other organization from the start dialog", async () => {
    await click("Clock In");
    await waitText("Start New Timer");
    // The half-width client picker lists whole names, inside the window. It is off until the
    // dialog has chosen the active organization, which on a busy machine comes after the title.
    await (await find("//*[@role='combobox'][normalize-space()='Client'][not(@disabled)]", "the client picker enabled")).click();
    await find("//*[@role='option'][normalize-space()='Acme Corporation']", "the client options");
    const cut = await fx.session.driver.executeScript(
      "return [...document.querySelectorAll('[role=option] span')].filter((e) => e.scrollWidth > e.clientWidth).map((e) => e.textContent)",
    );
    assert.deepEqual(cut, [], "no client name cut short");
    assert.ok(await insideWindow(await box("[cmdk-root]")), "the option list inside the window");
    await shot("02a-client-picker");
    await (await find("//input[@cmdk-input]", "the picker's search field")).sendKeys(Key.ESCAPE);
    await waitFor(async () => (await box("[cmdk-root]")) === null, { what: "the client list closed" });
    // The active organization is chosen at first; choosing the other one switches it on the backend.
    await pick("Tarnu Demo", "Northwind Studio");
    await waitText("Organization switched");
    await toastsClearOfDialog();
    // And the whole dialog fits below it: Start Timer is in view without scrolling.
    const fits = await fx.session.driver.executeScript("const d = document.querySelector('[role=dialog]'); return d.scrollHeight <= d.clientHeight");
    assert.ok(fits, "the start dialog shown whole");
    await shot("02b-start-dialog-toast");
    const active = fx.backend.store.get("SELECT o.name FROM users u JOIN organizations o ON o.id = u.active_organization_id WHERE u.id = ?", [
      userId(),
    ]);
    assert.equal(active.name, "Northwind Studio");
    await pick("What are you working on?", "Logo concepts");
    const note = await fx.session.driver.findElement({ css: "textarea" });
    await note.sendKeys("Three directions for Contoso");
    await waitText("28/200");
    await shot("02-start-dialog");
    // A paste longer than the note's 200 characters: the field keeps what fits and says so, and
    // the dialog still shows whole, "Start Timer" clear of its foot. Then the note as it was.
    await pasteInto(note, "Moodboards, type studies and colour options for the Contoso brand refresh. ".repeat(4));
    await waitText("The pasted text was cut to 200 characters.");
    await waitText("200/200");
    const [scroll, client] = await fx.session.driver.executeScript(
      "const d = document.querySelector('[role=dialog]'); return [d.scrollHeight, d.clientHeight]",
    );
    assert.ok(scroll <= client, `the start dialog shown whole with the notice (${scroll} px in ${client})`);
    const dialog = await boxOf("//*[@role='dialog']", "the start dialog");
    assertInside(dialog, await windowBox(), 0, "the start dialog");
    assertInside(await boxOf("//button[normalize-space()='Start Timer']", '"Start Timer"'), dialog, 8, '"Start Timer" in the start dialog');
    await shot("02c-start-dialog-paste-cut");
    await pasteInto(note, "Three directions for Contoso", { asTyped: true });
    await waitText("28/200");
    // The dialog's last row lies under the toast of the switch for a few seconds: the keyboard
    // reaches it all the same.
    await press("Start Timer");

    // The caption is written in capitals by its style.
    await waitFor(async () => (await text()).toLowerCase().includes("elapsed time"), { what: "the timer card" });
    const [open] = openTimers();
    assert.equal(open.status, "ACTIVE");
    assert.equal(fx.backend.store.get("SELECT name FROM tasks WHERE id = ?", [open.task_id]).name, "Logo concepts");
    firstTimer = open.id;
    const shown = await text();
    for (const t of ["Logo concepts", "Brand Refresh", "Contoso Ltd", "Pause", "Stop"]) assert.ok(shown.includes(t), `"${t}" on the card`);
    assert.ok(!shown.includes("Clock In"), "no second start while a timer runs");
    // The clock ticks.
    const first = await waitFor(clock, { what: "the elapsed-time clock" });
    await clockPasses(first);
    await shot("03-home-running");

    // Labels of controls cannot be selected.
    const selectable = await fx.session.driver.executeScript(
      `return [...document.querySelectorAll("button")]
         .filter((b) => { const st = getComputedStyle(b); return (st.getPropertyValue("user-select") || st.getPropertyValue("-webkit-user-select")) !== "none"; })
         .map((b) => b.textContent)`,
    );
    assert.deepEqual(selectable, []);
    // Tooltips of the controls at the window's right edge stay inside it.
    await tooltipOf("Coming soon");
    await shot("03a-tooltip-coming-soon");
    await tooltipOf("Refresh");
    await shot("03b-tooltip-refresh");
    await awayFromControls();
    await waitFor(async () => (await box("[role=tooltip]")) === null, { what: "the tooltip gone" });
  });

  it("pauses and resumes: the clock holds while paused, the capture follows", async () => {
    // A few screenshots under the running timer first.
    await waitFor(() => localShots(firstTimer).length >= 2, { what: "two screenshots of the running timer", timeout: 30000 });

    const card = async () => ({ clock: await box("[data-testid=elapsed-time]"), buttons: await box("main .grid-cols-2") });
    const before = await card();
    await click("Pause");
    await waitText("Paused");
    await find("//button[normalize-space()='Resume']", '"Resume"');
    // Nothing moves: the clock and the row of buttons stay where they were.
    assert.deepEqual(await card(), before);
    const pausedAt = Date.now();
    assert.equal(timerRow(firstTimer).status, "PAUSED");
    const held = await clock();
    const shotsWhilePaused = localShots(firstTimer).length;
    // Long enough for the clock to tick and for the capture to take its next picture, were
    // either still running.
    await sleep(5000);
    assert.equal(await clock(), held, "the clock holds while paused");
    await shot("04-home-paused");
    // A capture already under way when the pause came may still finish; nothing after it.
    assert.ok(localShots(firstTimer).length <= shotsWhilePaused + 1, "no capture while paused");

    pausedFor = (Date.now() - pausedAt) / 1000;
    await click("Resume");
    await waitFor(async () => !(await text()).includes("Paused"), { what: "the pause to end" });
    assert.equal(timerRow(firstTimer).status, "ACTIVE");
    await clockPasses(held);
  });

  it("uploads the screenshots with the server's timer id, each once; stop shows the worked time", { timeout: 3 * SYNC_WAIT_MS }, async () => {
    const id = firstTimer;
    // The next sync takes what was captured so far.
    await waitFor(() => backendShots(id).length >= 2, { what: "screenshots at the backend", timeout: SYNC_WAIT_MS });
    const today = backendTotal("Today") - timerRow(id).accumulated_seconds;

    const shownBefore = await clock();
    const stopClicked = Date.now();
    await click("Stop");
    await waitText("Ready to clock in?");
    // The screen shows the stop at the click; the backend has it once its answer is in.
    const stopped = await waitFor(() => (timerRow(id).status === "STOPPED" ? timerRow(id) : null), { what: "the stop at the backend" });
    assert.equal(stopped.status, "STOPPED");
    const wall = (Date.parse(stopped.end_time) - Date.parse(stopped.start_time)) / 1000;
    assert.ok(stopped.accumulated_seconds <= wall - pausedFor + 1, `the pause is not counted: ${stopped.accumulated_seconds} s of ${wall} s`);
    assert.ok(stopped.accumulated_seconds >= shownBefore - 2, `${stopped.accumulated_seconds} s stored, ${shownBefore} s shown`);
    assert.ok(stopped.accumulated_seconds <= shownBefore + (Date.now() - stopClicked) / 1000 + 2);
    assert.deepEqual(openTimers(), []);

    // The summary counts the stopped timer.
    assert.equal(backendTotal("Today"), today + stopped.accumulated_seconds);
    await tilesShow({ Today: backendTotal("Today"), "This week": backendTotal("This week") });

    // Every screenshot of the timer reaches the backend once, under the server's timer id.
    await waitFor(() => localShots(id).every((r) => r.synced === 1), { what: "every screenshot synced", timeout: SYNC_WAIT_MS });
    const local = localShots(id);
    const remote = backendShots(id);
    assert.ok(local.length >= 2);
    assert.deepEqual(remote.map((r) => r.client_screenshot_id).sort(), local.map((r) => r.id).sort());
    const byClient = new Map(remote.map((r) => [r.client_screenshot_id, r.id]));
    for (const r of local) assert.equal(r.remote_id, byClient.get(r.id), `screenshot ${r.id} marked with the backend's id`);
    assert.ok(remote.every((r) => r.user_id === userId()));
    assert.deepEqual(fx.backend.store.all("SELECT timer_id FROM screenshots WHERE timer_id IS NULL OR timer_id != ?", [id]), []);
  });

  it("closing the window while a timer runs asks first; Quit stops the timer and exits 0", async () => {
    await click("Clock In");
    await waitText("Start New Timer");
    // The organization chosen last time is the active one now.
    await find("//*[@role='combobox'][normalize-space()='Northwind Studio']", "Northwind Studio chosen");
    await pick("What are you working on?", "Style guide");
    await press("Start Timer");
    await find("//button[normalize-space()='Pause']", "the running timer's card");
    const [second] = openTimers();
    assert.equal(second.status, "ACTIVE");
    assert.notEqual(second.id, firstTimer);
    await clockPasses(0);

    // The pointer rests on a control when the window is asked to close: its label goes with the
    // rest of the page under the quit dialog's dimmed background, not over it.
    await tooltipOf("Coming soon");
    assert.equal(await runTool(closeRequestTool, ["Tarnu"], fx.session.env), 0);
    await waitText("Active Session");
    await waitFor(async () => (await box("[role=tooltip]")) === null, { what: "the tooltip gone under the quit dialog" });
    await waitText("You have an active timer running. Are you sure you want to quit? The timer will be stopped and saved.");
    await shot("05-quit-dialog");
    assert.ok(fx.session.programAlive(), "the window stays while the dialog asks");
    assert.equal(timerRow(second.id).status, "ACTIVE");

    await click("Quit");
    await waitFor(() => fx.session.exitCode() !== null, { what: "the program to end" });
    assert.equal(fx.session.exitCode(), 0);
    assert.equal(timerRow(second.id).status, "STOPPED");
    assert.deepEqual(openTimers(), []);
  });
});
