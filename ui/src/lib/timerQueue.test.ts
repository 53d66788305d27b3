import { beforeEach, describe, expect, it, vi } from "vitest";

import { installFakeHost } from "@/test/fakeHost";

import type { OfflineTimerEntry } from "./timerQueue";

type TimerQueue = typeof import("./timerQueue");
let tq: TimerQueue;

async function fresh(store: Record<string, unknown> = {}) {
  installFakeHost(store);
  vi.resetModules();
  tq = await import("./timerQueue");
}

function mk(id: string, fields: Partial<OfflineTimerEntry> = {}): OfflineTimerEntry {
  return { id, action: "ACTIVE", startTime: "2026-03-02T09:00:00.000Z", attempts: 0, totalSeconds: 0, origin: "offline", userId: "u1", ...fields };
}

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
});

// What the screenshot sync reads of the queue: the timers whose screenshots wait, and the ids
// whose unowned screenshots are the user's.
describe("the timers the queue knows", () => {
  const queue = [
    mk("a"),
    mk("b", { serverId: "E", runningServerId: "R" }),
    mk("c", { userId: "u2", serverId: "E2" }),
    mk("s", { origin: "server" }),
    mk("d", { serverId: "E", userId: "u1" }),
    mk("x", { userId: undefined }),
  ];
  it.each<[string, unknown, string[], string[]]>([
    ["a queue of several users", JSON.stringify(queue), ["a", "b", "c", "d", "x"], ["a", "b", "E", "R", "s", "d"]],
    ["the queue stored as a list", queue, ["a", "b", "c", "d", "x"], ["a", "b", "E", "R", "s", "d"]],
    ["no queue", undefined, [], []],
    ["unreadable text", "[{", [], []],
    ["a stored object", JSON.stringify({ id: "a" }), [], []],
  ])("%s", async (_what, stored, unreconciled, ofUser) => {
    await fresh(stored === undefined ? {} : { timerQueue: stored });
    expect([...(await tq.unreconciledTimerIds())]).toEqual(unreconciled);
    expect(await tq.timerIdsOfUser("u1")).toEqual(ofUser);
  });
});
