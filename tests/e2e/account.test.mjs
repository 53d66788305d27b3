// Account screens in the real program against the development backend: sign in with the demo
// account, the sealed token in store.json read by the native side, the remembered user after a
// restart, sign-out; register, verify and sign in; reset a password. A PNG of each screen
// passed is saved under <build>/artifacts/account/ to be looked at.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";

import { Key } from "selenium-webdriver";

import {
  assertInside,
  boxesOverlap,
  buildDir,
  buildVersion,
  CAPTURE_FLOOR,
  controllerState,
  DEMO,
  hasDevBackend,
  pageHelpers,
  invokeOk,
  PROBE_WAIT_MS,
  sessionDb,
  sqliteRows,
  SYNC_WAIT_MS,
  useProgramFixture,
  waitFor,
} from "./harness.mjs";

const artifacts = path.join(buildDir, "artifacts", "account");

describe("account screens against the development backend", { skip: !hasDevBackend && "dev-backend/ is not in this checkout" }, () => {
  const fx = useProgramFixture({ backend: true });

  const { pathname, shot, waitText, fill, click, press, signIn, signOut, boxOf, windowBox, settledToasts } = pageHelpers(() => fx.session, artifacts);
  const storeJson = () => JSON.parse(fs.readFileSync(path.join(fx.session.appDir(), "store.json"), "utf8"));

  it("signs the demo account in, keeps it across a restart, and signs it out", async () => {
    await fx.start();
    await waitText("Sign in to start tracking your time.");
    await shot("01-home-signed-out");
    await (await fx.session.driver.findElement({ css: "main button" })).click();
    await waitFor(async () => (await pathname()) === "/auth/login", {
      what: "the sign-in screen",
    });
    await shot("02-login");
    await signIn("demo@tarnu.dev", "Tarnu-demo-1");
    await shot("03-home-signed-in");

    const store = storeJson();
    assert.equal(typeof store.accessToken, "string");
    assert.ok(Buffer.from(store.accessToken, "base64").length >= 28, "a sealed token: nonce, ciphertext, tag");
    assert.equal(store["tarnu-token-key"].length, 32);
    assert.equal(store.user.email, "demo@tarnu.dev");
    // The native side opens the token the page sealed: capture starts only with a readable one.
    const started = await fx.session.invoke("start_screenshot_capture", {
      timerId: "e2e-check",
      minInterval: 600,
      maxInterval: 600,
    });
    assert.deepEqual(started, { ok: true, value: null });
    await fx.session.invoke("stop_screenshot_capture", {});
    assert.equal(
      fx.session
        .logText()
        .split("\n")
        .filter((l) => l.includes("token_crypto"))
        .join("\n"),
      "",
    );

    await fx.restart();
    await waitText("Ready to clock in?", "the remembered user after a restart");
    await shot("04-home-after-restart");
    // The settings sheet shows the version the program was built with, as the host reports it.
    await press("Settings");
    await waitText(`v${buildVersion()}`, "the build's version in the settings sheet");
    await fx.session.driver.actions().sendKeys(Key.ESCAPE).perform();
    await waitFor(async () => !(await fx.session.driver.executeScript("return document.body.innerText")).includes("Sign Out"), {
      what: "the settings sheet closed",
    });
    await signOut();
    await shot("05-after-sign-out");
    const cleared = storeJson();
    assert.equal("accessToken" in cleared, false);
    assert.equal("user" in cleared, false);
  });

  const emailField = async () => (await fx.session.driver.findElement({ css: "input[name=email]" })).getAttribute("value");
  // The next code the backend prints for the address, after those printed so far.
  const nextCode = (address, type) => {
    const seen = fx.backend.lines.length;
    return () => {
      const pattern = new RegExp(`e-mail to ${address.replace(/[.+]/g, "\\$&")}: ${type} code (\\d{6})`);
      return waitFor(
        () =>
          fx.backend.lines
            .slice(seen)
            .findLast((l) => pattern.test(l))
            ?.match(pattern)[1],
        { what: `a new ${type} code` },
      );
    };
  };

  it("registers, leaves verification for later, is offered a new code at sign-in, verifies, and signs in", async () => {
    const address = `e2e-${Date.now()}@example.org`;
    await fx.session.driver.executeScript("history.pushState(null, '', '/auth/register'); dispatchEvent(new PopStateEvent('popstate'))");
    await waitText("Create an Account");
    await fill("email", address);
    await fill("password", "Secret-pass-1");
    await fill("confirmPassword", "Secret-pass-1");
    await shot("06-register");
    await click("Sign Up");
    await waitText("Enter Verification Code");
    await fx.backend.code(address, "email-verification");
    await shot("07-verify");

    // Not now: back to signing in, with the address kept.
    await click("Back to Login");
    await waitText("Enter your credentials to access your account");
    assert.equal(await emailField(), address);
    await fill("password", "Secret-pass-1");
    await click("Log in");
    await waitText("Email not verified");
    await shot("07a-login-not-verified");
    const code = nextCode(address, "email-verification");
    await click("Send a new code");
    await waitText("Enter Verification Code");
    await (await fx.session.driver.findElement({ css: "input[type=tel]" })).sendKeys(await code());
    await click("Verify Code");
    await waitText("Email verified! You can now log in.");
    assert.equal(await emailField(), address);
    await shot("08-login-after-verify");
    await signIn(address, "Secret-pass-1");
    // A new account belongs to no organization: the start dialog says so instead of offering
    // nothing but grey controls.
    await click("Clock In");
    await waitText("Your account doesn't belong to an organization yet.");
    const start = await fx.session.driver.findElement({
      xpath: "//button[normalize-space()='Start Timer']",
    });
    assert.equal(await start.isEnabled(), false);
    // The note makes the form taller; the dialog is still shown whole, nothing cut at the foot.
    const [scroll, client] = await fx.session.driver.executeScript(
      "const d = document.querySelector('[role=dialog]'); return [d.scrollHeight, d.clientHeight]",
    );
    assert.ok(scroll <= client, `the start dialog shown whole with the note (${scroll} px in ${client})`);
    await shot("08a-start-dialog-no-organization");
    await fx.session.driver.actions().sendKeys(Key.ESCAPE).perform();
    await waitFor(async () => !(await fx.session.driver.executeScript("return document.body.innerText")).includes("Start New Timer"), {
      what: "the start dialog closed",
    });
    await signOut();
  });

  it("resets the demo account's password with the e-mailed code", async () => {
    await click("Forgot password?");
    await waitText("Forgot your password?");
    // Typed key by key with a blank in front: the blank goes, the rest stays in the order typed.
    const field = await fx.session.driver.findElement({
      css: "input[name=email]",
    });
    await field.sendKeys(" demo@tarnu.dev");
    assert.equal(await emailField(), "demo@tarnu.dev");
    // Left for the button: the field shows the address without the blank.
    await field.sendKeys(Key.TAB);
    await shot("09-forgot");
    await click("Send Code");
    await waitText("Reset New Password");
    // Back to the address and on again: the code field is the code's, empty, not the address.
    await click("Change email");
    await waitText("Forgot your password?");
    assert.equal(await emailField(), "demo@tarnu.dev");
    const sent = nextCode("demo@tarnu.dev", "forget-password");
    await click("Send Code");
    await waitText("Reset New Password");
    const otp = await fx.session.driver.findElement({
      css: "input[name=otp]",
    });
    assert.equal(await otp.getAttribute("value"), "");
    const code = await sent();
    await fill("otp", code);
    await fill("newPassword", "Tarnu-demo-2");
    await fill("confirmPassword", "Tarnu-demo-2");
    await shot("10-reset");
    await click("Reset Password");
    await waitText("Password reset successfully. You can now log in.");
    assert.equal(await emailField(), "demo@tarnu.dev");
    await shot("11-login-after-reset");

    // The old password, refused: the screen holds the green alert and the error's, and the error's
    // toast comes up at the window's foot. The form stays whole in the window, nothing scrolls,
    // and no toast lies over "Log in".
    await fill("password", "Tarnu-demo-1");
    await click("Log in");
    await waitText("Login Failed");
    const toasts = await settledToasts();
    assert.ok(toasts.length > 0, "the error's toast shown");
    const win = await windowBox();
    const logIn = await boxOf("//button[normalize-space()='Log in']", '"Log in"');
    assertInside(logIn, win, 8, '"Log in"');
    assertInside(await boxOf("//a[normalize-space()='Forgot password?']"), win, 4, "the screen's last link");
    const [scroll, height] = await fx.session.driver.executeScript("return [document.scrollingElement.scrollHeight, innerHeight]");
    assert.ok(scroll <= height, `the sign-in screen shown whole (${scroll} px in ${height})`);
    // Clear of the toasts with room to spare, whether the reset's toast is still there or has gone:
    // a stack of two (the reset's and the refusal's) rises about 25 px higher than one.
    for (const toast of toasts) assert.ok(!boxesOverlap(toast, logIn), `a toast ${JSON.stringify(toast)} over "Log in" ${JSON.stringify(logIn)}`);
    const toastsTop = Math.min(...toasts.map((t) => t.top));
    assert.ok(logIn.bottom + 8 <= toastsTop, `"Log in" (bottom ${logIn.bottom}) 8 px above the toasts (top ${toastsTop})`);
    await shot("11a-login-after-reset-refused");
    await signIn("demo@tarnu.dev", "Tarnu-demo-2");
  });
});

// A session the backend ends while the program cannot reach it (a password reset elsewhere). After
// a restart offline the remembered user is shown; once the backend is back and refuses the session,
// the program is signed out as at start and says so, and the work queued offline waits for the
// user's next sign-in.
describe("a session ended at the backend while the program was offline", { skip: !hasDevBackend && "dev-backend/ is not in this checkout" }, () => {
  const fx = useProgramFixture({ backend: true });

  const { find, shot, waitText, click, press, signIn, clock } = pageHelpers(() => fx.session, artifacts);
  const storeJson = () => JSON.parse(fs.readFileSync(path.join(fx.session.appDir(), "store.json"), "utf8"));
  const userId = () => fx.backend.store.get("SELECT id FROM users WHERE email = ?", [DEMO.email]).id;
  const queuedIds = () =>
    JSON.parse(storeJson().timerQueue ?? "[]")
      .filter((e) => e.userId === userId())
      .map((e) => e.id);
  const timersAtBackend = () => fx.backend.store.get("SELECT count(*) AS n FROM timers WHERE user_id = ?", [userId()]).n;
  const pageText = () => fx.session.driver.executeScript("return document.body.innerText");

  it("signs out with a toast when the backend is back and refuses it; the queued work waits for the next sign-in", async () => {
    await fx.start();
    await signIn(DEMO.email, DEMO.password);
    await fx.backend.setReachable(false);
    await waitFor(async () => (await controllerState(fx.session))?.isOnline === false, { what: "the program offline", timeout: PROBE_WAIT_MS });
    // A timer worked offline: its start and stop wait in the queue.
    await click("Clock In");
    await find("//button[normalize-space()='Start Timer'][not(@disabled)]", "Start Timer enabled offline");
    await press("Start Timer");
    await waitText("Offline Mode");
    // Long enough to be booked: a stretch under a second is not.
    await waitFor(async () => ((await clock()) ?? 0) >= 2, { what: "two seconds on the clock" });
    await click("Stop");
    await waitText("Ready to clock in?");
    const queued = queuedIds();
    assert.ok(queued.length > 0, "the offline timer queued");
    const booked = timersAtBackend();

    await fx.restart();
    await waitText("Ready to clock in?", "the remembered user after a restart offline");
    fx.backend.store.run("DELETE FROM sessions WHERE user_id = ?", [userId()]);
    await fx.backend.setReachable(true);
    await waitFor(
      async () => {
        const text = await pageText();
        return text.includes("Sign in to start tracking your time.") && text.includes("Your session has ended. Please sign in again.");
      },
      { what: "the signed-out home and the toast", timeout: PROBE_WAIT_MS },
    ).catch(async (e) => {
      throw new Error(`${e.message}; the page showed: ${JSON.stringify(await pageText())}`);
    });
    await shot("12-session-ended");
    const store = storeJson();
    assert.equal("accessToken" in store, false);
    assert.equal("user" in store, false);
    assert.deepEqual(queuedIds(), queued);

    await signIn(DEMO.email, DEMO.password);
    await waitFor(() => queuedIds().length === 0 && timersAtBackend() > booked, {
      what: "the queued timer booked at the backend after the sign-in",
      timeout: SYNC_WAIT_MS,
    });
  });
});

// The backend ends the user's sessions while their timer runs (a password reset does): the next
// press is refused. That is a sign-out that could not reach the backend: the timer ends on this
// machine, one message says so, and its stop reaches the backend at the same user's next sign-in.
describe("a session the backend ends while a timer runs", { skip: !hasDevBackend && "dev-backend/ is not in this checkout" }, () => {
  const fx = useProgramFixture({ backend: true, session: { args: [CAPTURE_FLOOR] } });

  const { find, shot, waitText, click, press, signIn, clock, settledToasts, visibleToasts } = pageHelpers(() => fx.session, artifacts);
  const userId = () => fx.backend.store.get("SELECT id FROM users WHERE email = ?", [DEMO.email]).id;
  const openTimers = () => fx.backend.store.all("SELECT * FROM timers WHERE user_id = ? AND status IN ('ACTIVE', 'PAUSED')", [userId()]);
  const storeJson = () => JSON.parse(fs.readFileSync(path.join(fx.session.appDir(), "store.json"), "utf8"));
  const queue = () => JSON.parse(storeJson().timerQueue ?? "[]");
  const pageText = () => fx.session.driver.executeScript("return document.body.innerText");
  const workSessions = () => sqliteRows(sessionDb(fx.session), "SELECT id, start_time, end_time, key_press_count FROM sessions ORDER BY start_time");
  const keys = (n) => {
    for (let i = 0; i < n; i++) execFileSync("xdotool", ["key", "x"], { env: fx.session.env, stdio: "ignore" });
  };
  const keysCounted = async () => (await invokeOk(fx.session, "get_activity_data")).key_presses;

  it("refused at Pause: the timer ends here, one message, no input counted; the next sign-in stops it at the backend", async (t) => {
    await fx.start();
    await signIn(DEMO.email, DEMO.password);
    await click("Clock In");
    await find("//button[normalize-space()='Start Timer'][not(@disabled)]", "Start Timer enabled");
    await press("Start Timer");
    await find("//button[normalize-space()='Pause']", "the running timer's card");
    await waitFor(async () => ((await clock()) ?? 0) >= 2, { what: "two seconds on the clock" });
    const [server] = openTimers();
    assert.equal(server?.status, "ACTIVE");

    // The toasts of the sign-in and the start gone, what the end shows is all there is to see.
    await waitFor(async () => (await visibleToasts()).length === 0, { what: "the earlier toasts gone" });
    // Ended at the backend as a password reset ends them.
    fx.backend.store.run("DELETE FROM sessions WHERE user_id = ?", [userId()]);
    const endedAt = fx.backend.store.nowIso();
    await click("Pause");
    await waitFor(
      async () => {
        const text = await pageText();
        return text.includes("Sign in to start tracking your time.") && text.includes("Your session has ended. Please sign in again.");
      },
      { what: "the signed-out home and the message", timeout: PROBE_WAIT_MS },
    );
    assert.equal((await settledToasts()).length, 1, await pageText());
    assert.ok(!(await pageText()).includes("Unauthorized"));
    await shot("13-session-ended-while-running");

    // The local work session is closed, and the stop waits in the queue for the user.
    const [work] = await waitFor(() => (workSessions().every((r) => r.end_time) ? workSessions() : null), {
      what: "the local work session closed",
    });
    await waitFor(() => queue().some((e) => e.id === server.id && e.action === "STOPPED" && e.userId === userId()), {
      what: "the stop queued for the user",
    });
    // Input after the end counts nowhere: the counters stand where the end left them.
    const atEnd = await keysCounted();
    keys(3);
    assert.equal(await keysCounted(), atEnd);
    assert.deepEqual(workSessions(), [work]);
    assert.equal(openTimers()[0]?.id, server.id, "the backend holds the timer until the user is back");

    // The same user signs in again: the stop goes, and screen and backend agree.
    await signIn(DEMO.email, DEMO.password);
    const row = await waitFor(
      () => {
        const r = fx.backend.store.get("SELECT * FROM timers WHERE id = ?", [server.id]);
        return r.status === "STOPPED" && !queue().some((e) => e.userId === userId()) ? r : null;
      },
      { what: "the queued stop at the backend", timeout: SYNC_WAIT_MS },
    );
    assert.deepEqual(openTimers(), []);
    assert.equal((await controllerState(fx.session))?.timerId ?? null, null);
    await waitText("Ready to clock in?");
    t.diagnostic(
      `the backend counted ${row.accumulated_seconds} s (${row.start_time} .. ${row.end_time}); the session ended at ${endedAt}; the local work session ${work.start_time} .. ${work.end_time}`,
    );
  });
});
