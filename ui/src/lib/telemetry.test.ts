import { beforeEach, describe, expect, it, vi } from "vitest";

import { installFakeHost, removeFakeHost, type FakeHost } from "@/test/fakeHost";

type Telemetry = typeof import("./telemetry");
let host: FakeHost;
let t: Telemetry;

beforeEach(async () => {
  host = installFakeHost();
  vi.resetModules();
  t = await import("./telemetry");
});

describe("reports", () => {
  it("shape the event: tags as texts without empty ones, extra and duplicate key defaulted", async () => {
    await t.reportWarning("Screenshot sync batch failed (500)", {
      tags: { component: "screenshot-sync", status: 500, reason: null, trigger: undefined, flag: true },
      extra: { body: "x", batchSize: 3 },
      dedupeKey: "screenshot-sync:batch-rejected:500",
    });
    await t.reportError("plain");
    await t.reportError("only empty tags", { tags: { component: null } });
    const events = host.callsOf("report_sentry_event_cmd").map((a) => a.event);
    expect(events).toEqual([
      {
        level: "warning",
        message: "Screenshot sync batch failed (500)",
        tags: { component: "screenshot-sync", status: "500", flag: "true" },
        extra: { body: "x", batchSize: 3 },
        dedupeKey: "screenshot-sync:batch-rejected:500",
      },
      { level: "error", message: "plain", tags: {}, extra: {}, dedupeKey: null },
      { level: "error", message: "only empty tags", tags: {}, extra: {}, dedupeKey: null },
    ]);
    expect(Object.keys(events[0] as object)).toEqual(["level", "message", "tags", "extra", "dedupeKey"]);
  });

  it("never fail: a refused command and a missing bridge both resolve", async () => {
    host.refuse("report_sentry_event_cmd", "boom");
    host.refuse("set_sentry_user_cmd", "boom");
    await expect(t.reportError("x")).resolves.toBeUndefined();
    await expect(t.setTelemetryUser({ id: "u" })).resolves.toBeUndefined();
    removeFakeHost();
    await expect(t.reportWarning("x")).resolves.toBeUndefined();
    await expect(t.clearTelemetryUser()).resolves.toBeUndefined();
  });

  it("set the user with every absent value as null, in key order", async () => {
    await t.setTelemetryUser({ id: "u1", email: "a@b.co" });
    await t.clearTelemetryUser();
    const [set] = host.callsOf("set_sentry_user_cmd");
    expect(set.user).toEqual({ id: "u1", email: "a@b.co", username: null, organizationId: null });
    expect(Object.keys(set.user as object)).toEqual(["id", "email", "username", "organizationId"]);
    expect(host.callsOf("clear_sentry_user_cmd")).toEqual([{}]);
  });
});

describe("describeError", () => {
  const circular: Record<string, unknown> = {};
  circular.self = circular;
  const named = new TypeError("");
  it.each([
    ["an error", new RangeError("out of range"), "out of range", true],
    ["an error without message: its name", named, "TypeError", true],
    ["a text", "just text", "just text", false],
    ["a number", 42, "42", false],
    ["an object", { a: 1 }, '{"a":1}', false],
    ["undefined: no JSON, its text form", undefined, "undefined", false],
    ["an object JSON cannot hold: its text form", circular, "[object Object]", false],
  ])("%s", (_what, value, message, hasStack) => {
    const d = t.describeError(value);
    expect(d.message).toBe(message);
    if (hasStack) expect(Object.keys(d.extra)).toEqual(["name", "stack"]);
    else expect(d.extra).toEqual({});
  });
});

describe("global error handlers", () => {
  it("report uncaught errors and rejections once, however often installed", async () => {
    t.installGlobalErrorHandlers();
    t.installGlobalErrorHandlers();

    window.dispatchEvent(
      new ErrorEvent("error", {
        error: new Error("kaput"),
        message: "Uncaught Error: kaput",
        filename: "app://localhost/assets/index.js",
        lineno: 3,
        colno: 9,
      }),
    );
    window.dispatchEvent(new ErrorEvent("error", { message: "thrown text" }));
    const rejection = new Event("unhandledrejection") as Event & { reason: unknown };
    rejection.reason = "no reply";
    window.dispatchEvent(rejection);
    await vi.waitFor(() => expect(host.callsOf("report_sentry_event_cmd")).toHaveLength(3));

    const [uncaught, text, rejected] = host.callsOf("report_sentry_event_cmd").map((a) => a.event as Record<string, unknown>);
    expect(uncaught).toMatchObject({
      level: "error",
      message: "Uncaught error: kaput",
      tags: { component: "webview", kind: "uncaught-error" },
      dedupeKey: "uncaught-error:kaput",
    });
    expect(uncaught.extra).toMatchObject({ name: "Error", source: "app://localhost/assets/index.js", line: 3, column: 9 });
    expect(text).toMatchObject({ message: "Uncaught error: thrown text", dedupeKey: "uncaught-error:thrown text", extra: {} });
    expect(rejected).toEqual({
      level: "error",
      message: "Unhandled rejection: no reply",
      tags: { component: "webview", kind: "unhandled-rejection" },
      extra: {},
      dedupeKey: "unhandled-rejection:no reply",
    });
  });
});

describe("handleSessionExpired", () => {
  it("reports, clears the stored token and the reported user, even when clearing the token fails", async () => {
    host.store.set("accessToken", "sealed");
    await t.handleSessionExpired("graphql-unauthenticated", { operation: "me" });
    expect(host.store.has("accessToken")).toBe(false);
    expect(host.callsOf("report_sentry_event_cmd")[0].event).toEqual({
      level: "warning",
      message: "Session expired",
      tags: { component: "auth", reason: "graphql-unauthenticated" },
      extra: { operation: "me" },
      dedupeKey: "auth:session-expired:graphql-unauthenticated",
    });
    expect(host.callsOf("clear_sentry_user_cmd")).toHaveLength(1);

    host.refuse("plugin:store|delete", "store gone");
    await expect(t.handleSessionExpired("graphql-unauthenticated")).resolves.toBeUndefined();
    expect(host.callsOf("clear_sentry_user_cmd")).toHaveLength(2);
  });
});
