import { beforeEach, describe, expect, it, vi } from "vitest";

import { installFakeHost } from "@/test/fakeHost";

import type { OfflineTimerEntry } from "./timerQueue";

type TimerQueue = typeof import("./timerQueue");
let tq: TimerQueue;

async function fresh(store: Record<string, unknown> = {}) {
  const host = installFakeHost(store);
  vi.resetModules();
  tq = await import("./timerQueue");
  return host;
}

function mk(id: string, fields: Partial<OfflineTimerEntry> = {}): OfflineTimerEntry {
  return {
    id,
    action: "ACTIVE",
    startTime: "2026-03-02T09:00:00.000Z",
    attempts: 0,
    totalSeconds: 0,
    origin: "offline",
    userId: "u1",
    ...fields,
  } as OfflineTimerEntry;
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

// Every form of entry a release has stored, read into the entry it is and written back.
describe("the stored forms", () => {
  const T = "2026-03-02T09:00:00.000Z";
  const P = { startTime: "2026-03-02T08:00:00.000Z", endTime: "2026-03-02T08:30:00.000Z" };
  const base = { id: "c1", action: "PAUSED", startTime: T, attempts: 1, totalSeconds: 90 };
  // A stored entry that reads back as it is.
  const kept = (what: string, entry: OfflineTimerEntry): [string, Record<string, unknown>, OfflineTimerEntry] => [what, { ...entry }, entry];
  // An entry with its names: stored with a null client, it is read without one.
  const named: OfflineTimerEntry = {
    ...base,
    action: "ACTIVE",
    origin: "offline",
    userId: "u1",
    workStart: P.startTime,
    bookedSeconds: 60,
    startingAt: T,
    taskId: "t1",
    task: { id: "t1", name: "Review" },
    project: { id: "p1", name: null },
  };

  it.each<[string, Record<string, unknown>, OfflineTimerEntry]>([
    ["a server timer kept by the first release: no user, a null note", { ...base, note: null, origin: "server" }, { ...base, origin: "server" }],
    kept("an offline timer kept as a count of seconds, without a user", { ...base, note: "Draft", origin: "offline" }),
    kept("a count of seconds booked once, still running, its carrying timer known", {
      ...base,
      action: "STOPPED",
      totalSeconds: 0,
      origin: "offline",
      serverId: "E1",
      runningServerId: "R1",
      userId: "u1",
    }),
    kept("a count of seconds whose booking was sent unanswered", { ...base, origin: "offline", sentPeriod: P, userId: "u1" }),
    ["a count of seconds with its work start, booked seconds, a start asked for, a task and null names", { ...named, client: null }, named],
    kept("a server timer with its read moment, status and offline actions, resumed offline", {
      ...base,
      origin: "server",
      userId: "u1",
      readAt: T,
      serverStatus: "PAUSED",
      actions: [{ action: "RESUME", at: T }],
      workStart: T,
      bookedSeconds: 30,
    }),
    kept("an offline timer with its stretches, in its organization", {
      ...base,
      origin: "offline",
      userId: "u1",
      stretches: [P],
      organizationId: "o1",
      bookedSeconds: 0,
    }),
    [
      "stretches beside a stale work start: the stretches are the work",
      { ...base, origin: "offline", userId: "u1", stretches: [], workStart: T },
      { ...base, origin: "offline", userId: "u1", stretches: [] },
    ],
    kept("a server timer handed over by reconciliation: no actions", {
      ...base,
      action: "ACTIVE",
      attempts: 0,
      totalSeconds: 0,
      origin: "server",
      userId: "u1",
      organizationId: "o1",
      taskId: "t1",
    }),
    [
      "an entry without id, counts or times reads them as empty",
      { origin: "offline", userId: "u1" },
      { id: "", action: "", startTime: "", attempts: 0, totalSeconds: 0, origin: "offline", userId: "u1" },
    ],
  ])("%s", async (_what, stored, expected) => {
    await fresh();
    const entry = tq.readTimerEntry(stored);
    expect(entry).toEqual(expected);
    // Written and read again, it is the same entry; nothing null or empty is written.
    const written = JSON.parse(JSON.stringify(tq.storedTimerEntry(entry))) as Record<string, unknown>;
    expect(tq.readTimerEntry(written)).toEqual(entry);
    expect(Object.values(written)).not.toContain(null);
    expect(Object.keys(written).sort()).toEqual(Object.keys(expected).sort());
  });

  it.each<[string, unknown, string]>([
    ["nothing", null, "it is not an object"],
    ["a number", 7, "it is not an object"],
    ["a list", [], "it is not an object"],
    ["no origin", { ...base }, "its origin is neither offline nor server"],
    ["an origin of no release", { ...base, origin: "cloud" }, "its origin is neither offline nor server"],
    ["an id that is a number", { ...base, id: 5, origin: "offline" }, "its id is not text"],
    ["a count that is text", { ...base, totalSeconds: "ninety", origin: "offline" }, "its totalSeconds is not a number"],
    ["stretches that are no periods", { ...base, origin: "offline", stretches: [{ startTime: T }] }, "its stretches is not a list of periods"],
    ["actions that are no actions", { ...base, origin: "server", actions: [{ action: "PAUSED" }] }, "its actions is not a list of actions"],
    ["a task without its id", { ...base, origin: "offline", task: { name: "Review" } }, "its task is not a named reference"],
  ])("%s is refused", async (_what, stored, reason) => {
    await fresh();
    expect(() => tq.readTimerEntry(stored)).toThrow(reason);
  });

  it("a refused entry costs no other, and is written back as it was", async () => {
    const refused = [{ ...base, origin: "cloud" }, null];
    const list = [{ ...base, origin: "server" }, refused[0], { ...base, id: "c2", origin: "offline", stretches: [P] }, refused[1]];
    const host = await fresh({ timerQueue: JSON.stringify(list) });
    const queue = await tq.loadTimerQueue();
    expect(queue.map((e) => [e.id, e.origin])).toEqual([
      ["c1", "server"],
      ["c2", "offline"],
    ]);
    expect(console.error).toHaveBeenCalledWith("Skipped a timer queue entry that cannot be read: its origin is neither offline nor server");

    await tq.saveTimerQueue(queue.slice(1));
    expect(JSON.parse(host.store.get("timerQueue") as string)).toEqual([{ ...base, id: "c2", origin: "offline", stretches: [P] }, ...refused]);
    expect((await tq.loadTimerQueue()).map((e) => e.id)).toEqual(["c2"]);
  });
});

// What is stored is never lost to a read that failed or found no queue: only a missing key is
// an empty queue.
describe("a stored queue that is not read", () => {
  const stored = [mk("a"), mk("b")];
  const ids = (text: unknown) => (JSON.parse(text as string) as { id: string }[]).map((e) => e.id);

  it("a failed read of the store is no empty queue: the next save writes nothing over it", async () => {
    const host = await fresh({ timerQueue: JSON.stringify(stored) });
    let failures = 2;
    host.handle("plugin:store|get", ({ key }) => {
      if (key === "timerQueue" && failures-- > 0) throw "the store could not be read";
      return host.store.has(key as string) ? [host.store.get(key as string), true] : [null, false];
    });
    // A read-modify-write as every caller makes it: load, add, save.
    const addC = async () => tq.saveTimerQueue([...(await tq.loadTimerQueue()), mk("c")]);
    await expect(addC()).rejects.toBe("the store could not be read");
    await expect(tq.saveTimerQueue([mk("c")])).rejects.toBe("the store could not be read");
    expect(ids(host.store.get("timerQueue"))).toEqual(["a", "b"]);
    await addC();
    expect(ids(host.store.get("timerQueue"))).toEqual(["a", "b", "c"]);
  });

  it.each<[string, unknown[]]>([
    ["text that is no JSON", ["[{"]],
    ["JSON that is no list", [JSON.stringify({ id: "a" })]],
    ["an object stored as it is", [{ id: "a" }]],
    ["one unreadable text after another", ["[{", "not a queue"]],
  ])("%s is kept aside, never overwritten", async (_what, texts) => {
    const host = await fresh();
    for (const [i, text] of texts.entries()) {
      host.store.set("timerQueue", text);
      expect(await tq.loadTimerQueue()).toEqual([]);
      await tq.saveTimerQueue([mk(`c${i}`)]);
      expect(ids(host.store.get("timerQueue"))).toEqual([`c${i}`]);
    }
    expect(host.store.get(tq.UNREADABLE_TIMER_QUEUE_KEY)).toEqual(texts);
  });
});
