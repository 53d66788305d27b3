import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { installFakeHost, type FakeHost } from "@/test/fakeHost";

type Queue = typeof import("./offlineQueue");

const NOW = "2026-03-02T09:00:00.000Z";
let host: FakeHost;
let q: Queue;

async function fresh(store: Record<string, unknown> = {}) {
  host = installFakeHost(store);
  vi.resetModules();
  q = await import("./offlineQueue");
}

const savedQueue = () => JSON.parse(host.saved.timerQueue as string) as unknown[];

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ["Date"], now: Date.parse(NOW) });
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  await fresh();
});
afterEach(() => vi.useRealTimers());

describe("storeOnlineData", () => {
  it.each([
    ["a number total", 300, 300],
    ["a text total", "42", 42],
    ["no total", undefined, 0],
    ["a total that is no number", "soon", 0],
  ])("keeps the server timer as an entry, saved, fields in order (%s)", async (_what, totalSeconds, total) => {
    await q.storeOnlineData({ id: "srv-1", status: "ACTIVE", startTime: "2026-03-02T08:00:00.000Z", totalSeconds, note: "n" });
    expect(host.saved.OnlineData).toBe(
      `{"id":"srv-1","action":"ACTIVE","startTime":"2026-03-02T08:00:00.000Z","attempts":0,"totalSeconds":${total},"note":"n","origin":"server"}`,
    );
  });

  it("without a timer only warns", async () => {
    await q.storeOnlineData(null);
    expect(console.warn).toHaveBeenCalledWith("storeOnlineData called with no payload");
    expect(host.calls.filter((c) => c.cmd === "plugin:store|set")).toEqual([]);
  });

  it("opens store.json with saving off and no defaults", async () => {
    await q.storeOnlineData({ id: "srv-1", status: "PAUSED", startTime: NOW });
    expect(host.callsOf("plugin:store|load")[0]).toEqual({ path: "store.json", options: { autoSave: false, defaults: {} } });
  });
});

describe("putOnEnqueue", () => {
  const entry = { id: "srv-1", action: "PAUSED", startTime: "2026-03-02T08:00:00.000Z", attempts: 0, totalSeconds: 90, origin: "server" };

  it.each([
    ["as JSON text", JSON.stringify(entry)],
    ["as an object", entry],
  ])("makes the stored server timer the whole queue, from now, and deletes it (%s)", async (_what, stored) => {
    await fresh({ OnlineData: stored, timerQueue: JSON.stringify([{ id: "old", action: "ACTIVE" }]) });
    await q.putOnEnqueue();
    expect(savedQueue()).toEqual([{ ...entry, startTime: NOW }]);
    expect("OnlineData" in host.saved).toBe(false);
  });

  it.each<[string, unknown, string, string]>([
    ["nothing stored", undefined, "warn", "No OnlineData found to enqueue."],
    ["text that is no JSON", "{oops", "error", "Failed to parse stored OnlineData:"],
    ["a number", 7, "warn", "Invalid stored value format"],
    ["an entry without attempts", JSON.stringify({ ...entry, attempts: undefined }), "warn", "Stored OnlineData is missing required fields."],
    ["an entry with an empty id", { ...entry, id: "" }, "warn", "Stored OnlineData is missing required fields."],
  ])("with %s changes nothing", async (_what, stored, level, text) => {
    const initial: Record<string, unknown> = { timerQueue: "[]" };
    if (stored !== undefined) initial.OnlineData = stored;
    await fresh(initial);
    await q.putOnEnqueue();
    expect(console[level as "warn" | "error"]).toHaveBeenCalledWith(text, ...(level === "error" ? [expect.anything()] : []));
    expect(host.store.get("timerQueue")).toBe("[]");
    expect(host.store.get("OnlineData")).toEqual(stored);
  });
});

describe("getLastOfflineTimerInfo and clearQueue", () => {
  const active = { id: "a", action: "ACTIVE", startTime: NOW, attempts: 0, totalSeconds: 5, origin: "offline" };
  it.each<[string, unknown, unknown]>([
    ["no queue", undefined, { totalSeconds: 0, status: "", note: "" }],
    ["an empty text", "", { totalSeconds: 0, status: "", note: "" }],
    ["unreadable text", "[{", { totalSeconds: 0, status: "", note: "" }],
    ["a stopped last entry after an active one", JSON.stringify([active, { ...active, id: "b", action: "STOPPED" }]), { totalSeconds: 0, status: "", note: "" }],
    ["an active last entry", JSON.stringify([active]), { id: "a", totalSeconds: 5, startTime: NOW, status: "ACTIVE", note: "" }],
    ["a stored array", [{ ...active, note: "n", totalSeconds: undefined }], { id: "a", totalSeconds: 0, startTime: NOW, status: "ACTIVE", note: "n" }],
  ])("%s", async (_what, stored, info) => {
    await fresh(stored === undefined ? {} : { timerQueue: stored });
    expect(await q.getLastOfflineTimerInfo()).toEqual(info);
  });

  it("clearQueue deletes the key and saves", async () => {
    await fresh({ OnlineData: "{}", user: { id: "u1" } });
    await q.clearQueue("OnlineData");
    expect(host.saved).toEqual({ user: { id: "u1" } });
  });
});

describe("processQueue", () => {
  const entry = (id: string, action: string, attempts = 0) => ({
    id,
    action,
    startTime: NOW,
    attempts,
    totalSeconds: 10,
    origin: "server",
  });

  it("mirrors each entry in order and keeps only failures that may be retried", async () => {
    await fresh({ timerQueue: JSON.stringify([entry("a", "RESUME"), entry("b", "PAUSED", 1), entry("c", "ACTIVE", 2), { ...entry("d", "ACTIVE"), note: "x" }]) });
    host.handle("handle_timer_action", ({ payload }) => {
      if ((payload as { id: string }).id !== "a" && (payload as { id: string }).id !== "d") throw "User not found";
      return null;
    });
    await q.processQueue("u1");
    expect(host.callsOf("handle_timer_action").map((a) => a.payload)).toEqual([
      { id: "a", userId: "u1", action: "RESUME", startTime: NOW, totalSeconds: 10, isResume: true },
      { id: "b", userId: "u1", action: "PAUSED", startTime: NOW, totalSeconds: 10, isResume: false },
      { id: "c", userId: "u1", action: "ACTIVE", startTime: NOW, totalSeconds: 10, isResume: false },
      { id: "d", userId: "u1", action: "ACTIVE", note: "x", startTime: NOW, totalSeconds: 10, isResume: false },
    ]);
    expect(savedQueue()).toEqual([entry("b", "PAUSED", 2)]);
    expect(console.error).toHaveBeenCalledWith("Failed to execute action PAUSED:", "User not found");
    expect(console.warn).toHaveBeenCalledWith("Action failed after 3 attempts, removing: ACTIVE");
  });

  it("a queue mirrored whole is stored as []; an empty one is not touched", async () => {
    await fresh({ timerQueue: JSON.stringify([entry("a", "ACTIVE")]) });
    await q.processQueue("u1");
    expect(host.saved.timerQueue).toBe("[]");
    const saves = host.callsOf("plugin:store|save").length;
    await q.processQueue("u1");
    expect(host.callsOf("plugin:store|save")).toHaveLength(saves);
  });

  it("a failing save leaves the stored queue as it was", async () => {
    await fresh({ timerQueue: JSON.stringify([entry("a", "ACTIVE")]) });
    host.refuse("plugin:store|set", "disk full");
    await q.processQueue("u1");
    expect(console.error).toHaveBeenCalledWith("Error during queue processing:", "disk full");
    expect(JSON.parse(host.store.get("timerQueue") as string)).toEqual([entry("a", "ACTIVE")]);
  });
});
