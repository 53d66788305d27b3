// Error reporting, desktop notifications and the permission commands through the real
// program and its bridge. The test build has no DSN: events are built but never sent.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { before, describe, it } from "node:test";

import { notificationNameOwned, startNotificationService, useProgramFixture, waitFor } from "./harness.mjs";

const fx = useProgramFixture({ session: {} });

// The log record holding `text`, once it has been written.
async function logLine(text) {
  return waitFor(
    () =>
      fx.session
        .logText()
        .split("\n")
        .find((l) => l.includes(text)),
    { what: `the log record "${text}"` },
  );
}

describe("error reporting commands", () => {
  it("resolve null, log what they report and keep credentials and e-mail addresses out", async () => {
    const calls = [
      ["set_sentry_user_cmd", { user: { id: "user-7", email: "someone@example.org", username: null, organizationId: "org-1" } }],
      [
        "report_sentry_event_cmd",
        { event: { level: "WARN", message: "e2e page warning Bearer abc.def-123", tags: { screen: "home" }, extra: { n: 1 }, dedupeKey: "e2e-k" } },
      ],
      // The same key again within the duplicate window: suppressed, still answered.
      ["report_sentry_event_cmd", { event: { level: "WARN", message: "e2e page warning Bearer abc.def-123", dedupeKey: "e2e-k" } }],
      ["report_sentry_event_cmd", { event: { level: "error", message: "e2e page error", tags: null, extra: null, dedupeKey: null } }],
      [
        "report_sentry_event_cmd",
        {
          event: {
            level: "info",
            message: "x".repeat(5000),
            tags: Object.fromEntries(Array.from({ length: 40 }, (_, i) => [`t${i}`, "v".repeat(500)])),
          },
        },
      ],
      ["report_update_error", { version: "3.0.3", error: "signature mismatch" }],
      ["clear_sentry_user_cmd", {}],
    ];
    for (const [cmd, args] of calls) assert.deepEqual(await fx.session.invoke(cmd, args), { ok: true, value: null }, cmd);

    assert.match(await logLine("[telemetry] Sentry user set: user-7"), /\[INFO\]/);
    assert.match(await logLine("[webview] e2e page warning Bearer [Filtered]"), /\[WARN\]/);
    assert.match(await logLine("[webview] e2e page error"), /\[ERROR\]/);
    assert.match(await logLine("[updater] install failed for v3.0.3: signature mismatch"), /\[ERROR\]/);
    await logLine("[telemetry] Sentry user cleared");
    const log = fx.session.logText();
    assert.ok(!log.includes("abc.def-123"), "the bearer token reached the log");
    assert.ok(!log.includes("someone@example.org"), "the e-mail address reached the log");
    // The oversized message is cut before it is logged.
    const long = log.split("\n").find((l) => l.includes("[webview] xxxx"));
    assert.ok(long && long.length < 2300, `${long?.length}`);
  });

  it("the page's uncaught errors and rejections reach the log without their credentials, each page text on one line", async () => {
    // Thrown outside the driver's script, so that the page's own handlers see them.
    await fx.session.driver.executeScript(
      `setTimeout(() => { throw new Error("e2e uncaught with x-desktop-cookie: hunter2-a"); }, 0);
       Promise.reject(new Error('e2e rejection {"setCookieHeader":"hunter2-b"}'));`,
    );
    await logLine("[webview] Uncaught error: e2e uncaught with x-desktop-cookie: [Filtered]");
    await logLine('[webview] Unhandled rejection: e2e rejection {"setCookieHeader":"[Filtered]"}');
    const forged = "[2026-01-01][00:00:00][tarnu_desktop::main][ERROR] e2e forged line";
    assert.deepEqual(await fx.session.invoke("plugin:log|log", { level: 3, message: `e2e page text\n${forged}\rmore` }), { ok: true, value: null });
    await logLine(`e2e page text\\n${forged}\\rmore`);
    const lines = fx.session.logText().split("\n");
    assert.ok(!lines.some((l) => l.startsWith(forged)), "the page wrote a line of its own");
    assert.ok(!fx.session.logText().includes("hunter2"), "a credential reached the log");
  });

  it("write the program's own lines and the commands' page texts through the filter, each on its own line", async () => {
    const forged = "[2026-01-01][00:00:00][tarnu_desktop][ERROR] e2e forged";
    const calls = [
      ["set_sentry_user_cmd", { user: { id: `e2e-user\n${forged} user password=hunter2-u` } }],
      ["report_update_error", { version: `3.0.3\r\n${forged} version`, error: `bad\u0000nul\n${forged} error {"userPass":"hunter2-e"}` }],
      ["clear_sentry_user_cmd", {}],
    ];
    for (const [cmd, args] of calls) assert.deepEqual(await fx.session.invoke(cmd, args), { ok: true, value: null }, cmd);
    // A navigation the window refuses is logged by the program itself, with the URL it refused.
    await fx.session.driver.executeScript(
      `setTimeout(() => { window.location.href = "https://e2e.invalid/next?token=hunter2-n&user%5Bpassword%5D=hunter2-p"; }, 0);`,
    );
    await logLine("navigation refused: https://e2e.invalid/next?token=[Filtered]&user%5Bpassword%5D=[Filtered]");
    await logLine(`[telemetry] Sentry user set: e2e-user\\n${forged} user password=[Filtered]`);
    await logLine(`[updater] install failed for v3.0.3\\r\\n${forged} version: bad\\x00nul\\n${forged} error {"userPass":"[Filtered]"}`);
    const log = fx.session.logText();
    assert.ok(!log.split("\n").some((l) => l.startsWith(forged)), "a command wrote a line of its own");
    assert.ok(!log.includes("hunter2"), "a credential reached the log");
    assert.ok(!log.includes("\u0000"), "a NUL reached the log");
  });

  it("reject malformed arguments with the invalid args text", async () => {
    const cases = [
      ["set_sentry_user_cmd", {}, "user", /command set_sentry_user_cmd missing required key user/],
      ["set_sentry_user_cmd", { user: { email: "a@b.c" } }, "user", /missing field `id`/],
      ["set_sentry_user_cmd", { user: { id: 7 } }, "user", /invalid type: integer `7`, expected a string/],
      ["report_sentry_event_cmd", { event: { level: "error" } }, "event", /missing field `message`/],
      [
        "report_sentry_event_cmd",
        { event: { level: "error", message: "m", tags: { a: 1 } } },
        "event",
        /invalid type: integer `1`, expected a string in field `tags`/,
      ],
      ["report_sentry_event_cmd", { event: { level: "error", message: "m", extra: [1] } }, "event", /expected a map in field `extra`/],
      ["report_sentry_event_cmd", { event: "error" }, "event", /invalid type: string "error"/],
      ["report_update_error", { version: "3.0.3" }, "error", /missing required key error/],
      ["report_update_error", { version: 3, error: "x" }, "version", /invalid type: integer `3`, expected a string/],
      ["show_desktop_notification", { title: "t", notificationType: "info" }, "message", /missing required key message/],
      ["show_desktop_notification", { title: "t", message: "m", notificationType: "info", imagePath: 5 }, "imagePath", /invalid type: integer `5`/],
    ];
    for (const [cmd, args, key, reason] of cases) {
      const r = await fx.session.invoke(cmd, args);
      assert.equal(r.ok, false, `${cmd} ${JSON.stringify(args)}`);
      assert.equal(r.type, "string");
      assert.ok(r.error.startsWith(`invalid args \`${key}\` for command \`${cmd}\`: `), r.error);
      assert.match(r.error, reason);
    }
  });

  it("answer the permission questions with true", async () => {
    for (const cmd of ["check_screen_permission", "check_accessibility_permission"])
      assert.deepEqual(await fx.session.invoke(cmd), { ok: true, value: true }, cmd);
  });
});

describe("desktop notifications", () => {
  let image;
  before(() => {
    image = path.join(fx.session.dir, "break.png");
    fs.writeFileSync(image, "not really a picture", { mode: 0o600 });
  });

  for (const [name, caps, body] of [
    ["a plain-text service", ["body"], "Stand up & <stretch> now"],
    ["a service rendering markup", ["body", "body-markup"], "Stand up &amp; &lt;stretch&gt; now"],
  ]) {
    it(`reach ${name} with the title, the literal message and the image only when it exists`, async () => {
      const service = await startNotificationService({ caps });
      try {
        const args = { title: "Break <b>time</b>", message: "Stand up & <stretch> now", notificationType: "warning" };
        assert.deepEqual(await fx.session.invoke("show_desktop_notification", { ...args, imagePath: image }), { ok: true, value: null });
        assert.deepEqual(await fx.session.invoke("show_desktop_notification", { ...args, imagePath: path.join(fx.session.dir, "gone.png") }), {
          ok: true,
          value: null,
        });
        assert.deepEqual(await fx.session.invoke("test_notification"), { ok: true, value: null });
        assert.equal(service.calls.length, 3);
        const [withImage, withoutImage, test] = service.calls;
        for (const c of service.calls) {
          assert.equal(c.app_name, "com.tarnu.app");
          assert.equal(c.hints["desktop-entry"], "com.tarnu.app");
        }
        assert.deepEqual([withImage.summary, withImage.body], ["Break <b>time</b>", body]);
        assert.equal(withImage.hints["image-path"], `file://${image}`);
        assert.deepEqual([withoutImage.summary, withoutImage.body], ["Break <b>time</b>", body]);
        assert.ok(!("image-path" in withoutImage.hints), JSON.stringify(withoutImage.hints));
        assert.deepEqual([test.summary, test.body], ["Test Notification", "This is a test notification from Tarnu"]);
      } finally {
        await service.stop();
      }
      await logLine("Title: Break <b>time</b>");
      await logLine("Type: warning");
      await logLine(`Image: ${image}`);
    });
  }

  it("rejects with the service's error text when it refuses", async () => {
    const service = await startNotificationService({ fail: "Do not disturb is on" });
    try {
      const r = await fx.session.invoke("show_desktop_notification", { title: "t", message: "m", notificationType: "info" });
      assert.equal(r.ok, false);
      assert.equal(r.type, "string");
      assert.match(r.error, /^Failed to show desktop notification: .*Do not disturb is on$/);
      assert.equal(service.calls.length, 1);
    } finally {
      await service.stop();
    }
  });

  it("rejects with the error text when no service answers", async () => {
    assert.equal(notificationNameOwned(), false);
    for (const cmd of ["show_desktop_notification", "test_notification"]) {
      const r = await fx.session.invoke(cmd, { title: "t", message: "m", notificationType: "info" });
      assert.equal(r.ok, false, cmd);
      assert.equal(r.type, "string");
      assert.match(r.error, /^Failed to show desktop notification: \S/, cmd);
    }
    assert.ok(fx.session.programAlive());
  });
});
