import { ApolloError } from "@apollo/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { UnreachableError } from "@/lib/unreachable";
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
      `{"id":"srv-1","action":"ACTIVE","startTime":"2026-03-02T08:00:00.000Z","attempts":0,"totalSeconds":${total},"note":"n","origin":"server","readAt":"${NOW}"}`,
    );
  });

  it("a server timer without note is kept with the key left out, never null; with the user who holds it", async () => {
    await q.storeOnlineData({ id: "srv-1", status: "ACTIVE", startTime: NOW, totalSeconds: 5, note: null }, "u1");
    expect(host.saved.OnlineData).toBe(
      `{"id":"srv-1","action":"ACTIVE","startTime":"${NOW}","attempts":0,"totalSeconds":5,"origin":"server","userId":"u1","readAt":"${NOW}"}`,
    );
  });

  // The card keeps the task, project and client offline; the time booked before the timer
  // began is kept with it; the moment the total was read is when it was given.
  it("keeps the task, project and client, the booked seconds and the read moment", async () => {
    const named = {
      task: { id: "t1", name: "Design landing page", __typename: "Task" },
      project: { id: "p1", name: "Site" },
      client: { id: "c1", name: "Acme" },
    };
    await q.storeOnlineData({ id: "srv-1", status: "ACTIVE", startTime: NOW, totalSeconds: 18, ...named }, "u1", {
      readAt: at(3),
      bookedSeconds: 27,
    });
    expect(JSON.parse(host.saved.OnlineData as string)).toEqual({
      id: "srv-1",
      action: "ACTIVE",
      startTime: NOW,
      attempts: 0,
      totalSeconds: 18,
      origin: "server",
      userId: "u1",
      bookedSeconds: 27,
      task: { id: "t1", name: "Design landing page" },
      project: { id: "p1", name: "Site" },
      client: { id: "c1", name: "Acme" },
      readAt: at(3),
    });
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
  const entry = {
    id: "srv-1",
    action: "PAUSED",
    startTime: "2026-03-02T08:00:00.000Z",
    attempts: 0,
    totalSeconds: 90,
    origin: "server",
    userId: "u1",
  };

  it.each([
    ["as JSON text", JSON.stringify(entry)],
    ["as an object", entry],
  ])("makes the stored server timer the whole queue, from now, and deletes it (%s)", async (_what, stored) => {
    await fresh({ OnlineData: stored, timerQueue: JSON.stringify([{ id: "old", action: "ACTIVE", origin: "server", userId: "u1" }]) });
    await q.putOnEnqueue("u1");
    expect(savedQueue()).toEqual([{ ...entry, startTime: NOW, serverStatus: "PAUSED", actions: [] }]);
    expect("OnlineData" in host.saved).toBe(false);
  });

  // The entry counts from when its total was read: the time since then was worked too, and a
  // clock that restarted from the moment the probe noticed would go back.
  it("a running server timer joins the queue counted from when its total was read", async () => {
    const read = { ...entry, action: "ACTIVE", totalSeconds: 18, readAt: at(17) };
    await fresh({ OnlineData: JSON.stringify(read) });
    await q.putOnEnqueue("u1");
    expect(savedQueue()).toEqual([{ ...read, startTime: at(17), serverStatus: "ACTIVE", actions: [] }]);
    expect(await q.getLastOfflineTimerInfo("u1")).toMatchObject({ totalSeconds: 18, startTime: at(17), status: "ACTIVE" });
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
    await q.putOnEnqueue("u1");
    expect(console[level as "warn" | "error"]).toHaveBeenCalledWith(text, ...(level === "error" ? [expect.anything()] : []));
    expect(host.store.get("timerQueue")).toBe("[]");
    expect(host.store.get("OnlineData")).toEqual(stored);
  });
});

describe("getLastOfflineTimerInfo and clearQueue", () => {
  const active = { id: "a", action: "ACTIVE", startTime: NOW, attempts: 0, totalSeconds: 5, origin: "offline", userId: "u1" };
  it.each<[string, unknown, unknown]>([
    ["no queue", undefined, { totalSeconds: 0, status: "", note: "" }],
    ["an empty text", "", { totalSeconds: 0, status: "", note: "" }],
    ["unreadable text", "[{", { totalSeconds: 0, status: "", note: "" }],
    [
      "a stopped last entry after an active one",
      JSON.stringify([active, { ...active, id: "b", action: "STOPPED" }]),
      { totalSeconds: 0, status: "", note: "" },
    ],
    ["an active last entry", JSON.stringify([active]), { id: "a", totalSeconds: 5, startTime: NOW, status: "ACTIVE", note: "" }],
    [
      "a stored array",
      [{ ...active, note: "n", totalSeconds: undefined }],
      { id: "a", totalSeconds: 0, startTime: NOW, status: "ACTIVE", note: "n" },
    ],
  ])("%s", async (_what, stored, info) => {
    await fresh(stored === undefined ? {} : { timerQueue: stored });
    expect(await q.getLastOfflineTimerInfo("u1")).toEqual(info);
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
    userId: "u1",
  });

  it("mirrors each entry in order and keeps only failures that may be retried", async () => {
    await fresh({
      timerQueue: JSON.stringify([entry("a", "RESUME"), entry("b", "PAUSED", 1), entry("c", "ACTIVE", 2), { ...entry("d", "ACTIVE"), note: "x" }]),
    });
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

  // A stop kept at the click while a sync run was busy is the backend's to have first: dropped
  // here, it would never be sent.
  it("keeps a server entry whose actions are still to be sent, and one resumed offline", async () => {
    const waiting = [
      { ...entry("s", "STOPPED"), actions: [{ action: "STOPPED", at: NOW }] },
      { ...entry("r", "RESUME"), actions: [], workStart: NOW },
    ];
    await fresh({ timerQueue: JSON.stringify([...waiting, { ...entry("done", "PAUSED"), actions: [] }]) });
    await q.processQueue("u1");
    expect(host.callsOf("handle_timer_action").map((a) => (a.payload as { id: string }).id)).toEqual(["done"]);
    expect(savedQueue()).toEqual(waiting);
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

type Entry = import("./timerQueue").OfflineTimerEntry;
type Period = import("./timerQueue").Period;
const at = (secondsAgo: number) => new Date(Date.parse(NOW) - secondsAgo * 1000).toISOString();
function mk(id: string, fields: Partial<Entry> = {}): Entry {
  return { id, action: "ACTIVE", startTime: NOW, attempts: 0, totalSeconds: 0, origin: "offline", userId: "u1", ...fields } as Entry;
}
const stored = () => JSON.parse(host.store.get("timerQueue") as string) as Entry[];

describe("enqueue", () => {
  it("a start makes an offline entry of the user, keys in order, the note left out when absent", async () => {
    await q.enqueue("ACTIVE", "u1");
    expect(host.saved.timerQueue).toMatch(
      /^\[\{"id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","action":"ACTIVE","startTime":"2026-03-02T09:00:00.000Z","attempts":0,"totalSeconds":0,"origin":"offline","stretches":\[\],"userId":"u1","bookedSeconds":0\}\]$/,
    );
  });

  // Each stretch worked is kept at its real start and end, to the millisecond: nothing floored.
  // [what, the entry before, action, the entry after]
  const first = { startTime: at(700), endTime: at(600) };
  it.each<[string, Partial<Entry>, string, Partial<Entry>]>([
    [
      "pause 90.9 s after the start closes a stretch of 90.9 s",
      { startTime: at(90.9), totalSeconds: 0, stretches: [] },
      "PAUSED",
      { action: "PAUSED", startTime: NOW, totalSeconds: 90.9, stretches: [{ startTime: at(90.9), endTime: NOW }] },
    ],
    [
      "stop of a running entry closes its stretch after the earlier one",
      { action: "RESUME", startTime: at(30), totalSeconds: 100, stretches: [first] },
      "STOPPED",
      { action: "STOPPED", startTime: NOW, totalSeconds: 130, stretches: [first, { startTime: at(30), endTime: NOW }] },
    ],
    [
      "resume adds nothing",
      { action: "PAUSED", startTime: at(500), totalSeconds: 100, stretches: [first] },
      "RESUME",
      { action: "RESUME", startTime: NOW, totalSeconds: 100, stretches: [first] },
    ],
    // The paused period is no work.
    [
      "stop of a paused entry adds nothing",
      { action: "PAUSED", startTime: at(600), totalSeconds: 100, stretches: [first] },
      "STOPPED",
      { action: "STOPPED", startTime: NOW, totalSeconds: 100, stretches: [first] },
    ],
    [
      "pause of a paused entry adds nothing",
      { action: "PAUSED", startTime: at(600), totalSeconds: 100, stretches: [first] },
      "PAUSED",
      { action: "PAUSED", startTime: NOW, totalSeconds: 100, stretches: [first] },
    ],
    [
      "a missing total counts as 0",
      { startTime: at(5), totalSeconds: undefined, stretches: [] },
      "PAUSED",
      { action: "PAUSED", startTime: NOW, totalSeconds: 5, stretches: [{ startTime: at(5), endTime: NOW }] },
    ],
    // Kept before stretches were: its seconds are laid up to its last action, then it goes on.
    [
      "an entry kept as a count of seconds",
      { action: "PAUSED", startTime: at(600), totalSeconds: 100 },
      "STOPPED",
      { action: "STOPPED", startTime: NOW, totalSeconds: 100, stretches: [first] },
    ],
  ])("%s", async (_what, before, action, after) => {
    await fresh({ timerQueue: JSON.stringify([mk("a", before)]) });
    await q.enqueue(action, "u1", { note: "ignored", id: "a" });
    expect(stored()).toEqual([{ ...mk("a", before), ...after }]);
  });

  it.each<[string, string, string, string]>([
    ["an id not queued", "PAUSED", "zzz", "No matching timer found for ID: zzz"],
    ["another user's entry", "PAUSED", "a", "No matching timer found for ID: a"],
    ["an unknown action", "LAPPED", "b", "Unknown action type: LAPPED"],
  ])("%s changes nothing", async (_what, action, id, warning) => {
    const queue = [mk("a", { userId: "u2" }), mk("b")];
    await fresh({ timerQueue: JSON.stringify(queue) });
    await q.enqueue(action, "u1", { id });
    expect(console.warn).toHaveBeenCalledWith(warning);
    expect(stored()).toEqual(queue);
  });

  // An offline start never throws away work that has not reached the backend, and never runs
  // beside a timer of the user's still open (it would count the same time twice).
  it.each<[string, Entry[], boolean]>([
    ["a running offline entry", [mk("a")], false],
    ["a paused offline entry with a pending repointing", [mk("a", { action: "PAUSED", serverId: "E" })], false],
    ["a paused offline entry whose time is booked", [mk("a", { action: "PAUSED", bookedSeconds: 60 })], false],
    ["a server entry paused offline", [mk("s", { origin: "server", action: "PAUSED" })], false],
    ["another user's entry", [mk("a", { userId: "u2" })], true],
    ["a stopped entry", [mk("a", { action: "STOPPED" })], true],
  ])("a start after %s", async (_what, queue, started) => {
    await fresh({ timerQueue: JSON.stringify(queue) });
    expect(await q.enqueue("ACTIVE", "u1", { note: "n", taskId: "task-9" })).toBe(started);
    const after = stored();
    if (!started) {
      expect(after).toEqual(queue);
      expect(console.warn).toHaveBeenCalledWith(expect.stringMatching(/^Not starting a timer offline: timer [as] is still /));
      return;
    }
    expect(after.slice(0, -1)).toEqual(queue);
    expect(after.at(-1)).toMatchObject({
      action: "ACTIVE",
      origin: "offline",
      note: "n",
      userId: "u1",
      taskId: "task-9",
      stretches: [],
      bookedSeconds: 0,
    });
  });

  it("writes made at the same moment are all kept; a second start among them is refused", async () => {
    await fresh({ timerQueue: JSON.stringify([mk("a", { startTime: at(60) })]) });
    const done = await Promise.all([
      q.enqueue("STOPPED", "u1", { id: "a" }),
      q.enqueue("ACTIVE", "u1", { note: "one" }),
      q.enqueue("ACTIVE", "u1", { note: "two" }),
    ]);
    expect(done).toEqual([true, true, false]);
    expect(stored().map((e) => [e.action, e.note])).toEqual([
      ["STOPPED", undefined],
      ["ACTIVE", "one"],
    ]);
  });

  // A paused timer whose time reconnection booked: resumed, its next work begins at the resume;
  // stopped with nothing unbooked, it leaves the queue with nothing left to send.
  it("a booked paused entry: resume starts its next work, stop leaves nothing to send", async () => {
    const booked = mk("a", { action: "PAUSED", startTime: at(600), totalSeconds: 0, bookedSeconds: 300 });
    await fresh({ timerQueue: JSON.stringify([booked]) });
    await q.enqueue("RESUME", "u1", { id: "a" });
    expect(stored()).toEqual([{ ...booked, action: "RESUME", startTime: NOW, stretches: [] }]);
    await fresh({ timerQueue: JSON.stringify([booked]) });
    await q.enqueue("STOPPED", "u1", { id: "a" });
    expect(stored()).toEqual([]);
  });

  it("a server entry keeps each action with its moment", async () => {
    await fresh({ timerQueue: JSON.stringify([mk("s", { origin: "server", action: "PAUSED", actions: [] })]) });
    await q.enqueue("RESUME", "u1", { id: "s" });
    vi.setSystemTime(Date.parse(NOW) + 15_000);
    await q.enqueue("PAUSED", "u1", { id: "s" });
    expect(stored()[0].actions).toEqual([
      { action: "RESUME", at: NOW },
      { action: "PAUSED", at: at(-15) },
    ]);
    expect(stored()[0].totalSeconds).toBe(15);
  });
});

describe("processQueue and the user", () => {
  it("mirrors only the signed-in user's server entries; offline entries and other users' stay as they are", async () => {
    const queue = [
      mk("off", { attempts: 2 }),
      mk("pending", { action: "STOPPED", serverId: "E" }),
      mk("theirs", { origin: "server", userId: "u2" }),
      mk("mine", { origin: "server" }),
    ];
    await fresh({ timerQueue: JSON.stringify(queue) });
    host.refuse("handle_timer_action", "User not found");
    for (let run = 0; run < 3; run++) await q.processQueue("u1");
    expect(host.callsOf("handle_timer_action").map((a) => (a.payload as Entry).id)).toEqual(["mine", "mine", "mine"]);
    expect(stored()).toEqual(queue.slice(0, 3));
    await q.processQueue(undefined);
    expect(host.callsOf("handle_timer_action")).toHaveLength(3);
  });

  it("the attempts of a server entry: kept at 1 and 2, gone at the third failure", async () => {
    await fresh({ timerQueue: JSON.stringify([mk("s", { origin: "server" })]) });
    host.refuse("handle_timer_action", "Team member not found");
    const seen: number[][] = [];
    for (let run = 0; run < 3; run++) {
      await q.processQueue("u1");
      seen.push(stored().map((e) => e.attempts));
    }
    expect(seen).toEqual([[1], [2], []]);
  });
});

describe("putOnEnqueue and the user", () => {
  const server = (id: string, userId = "u1") => ({
    id,
    action: "ACTIVE",
    startTime: at(60),
    attempts: 0,
    totalSeconds: 30,
    origin: "server",
    userId,
  });

  it("replaces only the user's server entries; offline work and other users' entries stay", async () => {
    const queue = [mk("off"), server("old"), server("theirs", "u2"), mk("stopped", { action: "STOPPED" })];
    await fresh({ timerQueue: JSON.stringify(queue), OnlineData: JSON.stringify(server("srv")) });
    await q.putOnEnqueue("u1");
    expect(stored()).toEqual([queue[0], queue[2], queue[3], { ...server("srv"), startTime: NOW, serverStatus: "ACTIVE", actions: [] }]);
    expect(host.saved.OnlineData).toBeUndefined();
  });

  it("another user's stored server timer waits for that user", async () => {
    await fresh({ timerQueue: "[]", OnlineData: JSON.stringify(server("srv", "u2")) });
    await q.putOnEnqueue("u1");
    expect(host.store.get("timerQueue")).toBe("[]");
    expect(host.store.has("OnlineData")).toBe(true);
  });

  it("the last entry shown is the user's own", async () => {
    await fresh({ timerQueue: JSON.stringify([mk("mine", { action: "PAUSED" }), mk("theirs", { userId: "u2" })]) });
    expect(await q.getLastOfflineTimerInfo("u1")).toMatchObject({ id: "mine", status: "PAUSED" });
    expect(await q.getLastOfflineTimerInfo("u3")).toEqual({ totalSeconds: 0, status: "", note: "" });
  });
});

describe("reconcileOfflineTimers", () => {
  interface Calls {
    created: { note?: string; startTime: string; endTime: string; id: string }[];
    started: string[];
    looked: { startTime: string; endTime: string }[];
    switched: string[];
  }
  let calls: Calls;
  let nextId: number;
  const callbacks = (over: Partial<import("./offlineQueue").ReconcileCallbacks> = {}) => ({
    async switchOrganization(organizationId: string) {
      calls.switched.push(organizationId);
      return {};
    },
    async createEntry(entry: Entry, period: { startTime: string; endTime: string }) {
      const id = `E${nextId++}`;
      calls.created.push({ id, note: entry.note, ...period });
      return id;
    },
    async startTimer(entry: Entry) {
      calls.started.push(entry.id);
      return `S${nextId++}`;
    },
    // The backend's record is what `createEntry` made.
    async findEntry(period: { startTime: string; endTime: string }) {
      calls.looked.push(period);
      return calls.created.find((c) => c.startTime === period.startTime && c.endTime === period.endTime)?.id ?? null;
    },
    async activeTimer() {
      return null;
    },
    ...over,
  });
  beforeEach(() => {
    calls = { created: [], started: [], looked: [], switched: [] };
    nextId = 1;
  });
  // The queue as stored, and a remap that moves three screenshots.
  async function queued(entries: Entry[]) {
    await fresh({ timerQueue: JSON.stringify(entries) });
    host.handle("remap_screenshot_timer_id_cmd", () => 3);
  }
  const remaps = () => host.callsOf("remap_screenshot_timer_id_cmd");

  it("a stopped entry is sent as a finished entry ending at its stop, start = end - total, then leaves the queue", async () => {
    await queued([mk("c", { action: "STOPPED", startTime: "2024-05-06T10:00:00.000Z", totalSeconds: 3600, note: "n" })]);
    const results = await q.reconcileOfflineTimers(callbacks(), "u1");
    expect(calls.created).toEqual([{ id: "E1", note: "n", startTime: "2024-05-06T09:00:00.000Z", endTime: "2024-05-06T10:00:00.000Z" }]);
    expect(calls.started).toEqual([]);
    expect(remaps()).toEqual([{ clientTimerId: "c", serverTimerId: "E1", userId: "u1" }]);
    expect(results).toEqual([{ clientTimerId: "c", serverTimerId: "E1", screenshotsRepointed: 3 }]);
    expect(host.saved.timerQueue).toBe("[]");
  });

  // Starting a server timer alone would drop the time already worked offline. The work before
  // the last resume and the stretch since are booked apart, each with the screenshots taken in
  // it; the server timer takes the rest.
  it("a running entry: a new server timer carries on, each stretch up to its start becomes a finished entry", async () => {
    await queued([mk("c", { action: "RESUME", startTime: at(600), totalSeconds: 1200, note: "n" })]);
    const results = await q.reconcileOfflineTimers(callbacks(), "u1");
    expect(calls.started).toEqual(["c"]);
    expect(calls.created).toEqual([
      { id: "E1", note: "n", startTime: at(1800), endTime: at(600) },
      { id: "E3", note: "n", startTime: at(600), endTime: NOW },
    ]);
    expect(remaps()).toEqual([
      { clientTimerId: "c", serverTimerId: "E1", userId: "u1", capturedBefore: at(600) },
      { clientTimerId: "c", serverTimerId: "E3", userId: "u1", capturedBefore: NOW },
      { clientTimerId: "c", serverTimerId: "S2", userId: "u1" },
    ]);
    expect(results).toEqual([{ clientTimerId: "c", serverTimerId: "E3", screenshotsRepointed: 9, runningTimerId: "S2", bookedSeconds: 1800 }]);
    expect(stored()).toEqual([
      { id: "S2", action: "ACTIVE", startTime: NOW, attempts: 0, totalSeconds: 0, note: "n", origin: "server", userId: "u1", bookedSeconds: 1800 },
    ]);
  });

  // What the carrying timer's card needs is on disk by the time the run has handed the entry
  // over, whatever becomes of the run after: a program killed then shows it whole.
  it("a timer carried on: its task and the seconds booked before it are kept for the carrying timer by the run itself", async () => {
    const names = { task: { id: "t1", name: "Docs" }, project: { id: "p1", name: "Site" } };
    await queued([mk("c", { action: "RESUME", startTime: at(600), totalSeconds: 1200, note: "n", taskId: "t1", ...names })]);
    await q.reconcileOfflineTimers(callbacks(), "u1");
    expect(JSON.parse(host.saved.startedTimerNames as string)).toEqual({ u1: { timerId: "S2", ...names } });
    expect(JSON.parse(host.saved.timerOffsets as string)).toEqual({ S2: 1800 });
  });

  // Start 09:00, pause 10:00, online 14:00: the hour is booked 09:00-10:00, not 13:00-14:00,
  // and the person's paused timer stays, its whole time shown, nothing left to book.
  it.each<[string, Partial<Entry>, string, string]>([
    [
      "laid from when its work began",
      { workStart: at(5 * 3600), startTime: at(4 * 3600), totalSeconds: 3600, bookedSeconds: 0 },
      at(5 * 3600),
      at(4 * 3600),
    ],
    ["kept before that was known: ending at its pause", { startTime: at(4 * 3600), totalSeconds: 3600 }, at(5 * 3600), at(4 * 3600)],
  ])("a paused entry is booked %s, and stays paused", async (_what, fields, start, end) => {
    await queued([mk("c", { action: "PAUSED", note: "n", ...fields })]);
    const results = await q.reconcileOfflineTimers(callbacks(), "u1");
    expect(calls.created).toEqual([{ id: "E1", note: "n", startTime: start, endTime: end }]);
    expect(calls.started).toEqual([]);
    expect(results).toEqual([{ clientTimerId: "c", serverTimerId: "E1", screenshotsRepointed: 3 }]);
    expect(stored()).toEqual([
      expect.objectContaining({ id: "c", action: "PAUSED", origin: "offline", totalSeconds: 0, bookedSeconds: 3600, attempts: 0 }),
    ]);
    expect(stored()[0].serverId).toBeUndefined();
    expect(await q.getLastOfflineTimerInfo("u1")).toMatchObject({ id: "c", status: "PAUSED", totalSeconds: 3600 });
    // Nothing left to send at the next run.
    await q.reconcileOfflineTimers(callbacks(), "u1");
    expect(calls.created).toHaveLength(1);
    expect(q.awaitsBackend(stored()[0])).toBe(false);
    // Resumed, it is carried on by a server timer; its new work is booked from the resume.
    await q.enqueue("RESUME", "u1", { id: "c" });
    vi.setSystemTime(Date.parse(NOW) + 60_000);
    const carried = await q.reconcileOfflineTimers(callbacks(), "u1");
    expect(calls.started).toEqual(["c"]);
    expect(calls.created.at(-1)).toMatchObject({ startTime: NOW, endTime: at(-60) });
    expect(carried).toEqual([expect.objectContaining({ runningTimerId: "S2", bookedSeconds: 3660 })]);
  });

  it("a failed repointing is retried at the next run without a second backend call", async () => {
    await fresh({ timerQueue: JSON.stringify([mk("c", { startTime: at(60) })]) });
    host.refuse("remap_screenshot_timer_id_cmd", "Failed to begin remap transaction: timed out");
    const first = await q.reconcileOfflineTimers(callbacks(), "u1");
    expect(first).toEqual([
      { clientTimerId: "c", serverTimerId: "E2", screenshotsRepointed: 0, error: "Failed to begin remap transaction: timed out" },
    ]);
    // Closed when the server timer took over.
    expect(stored()).toEqual([
      mk("c", {
        action: "STOPPED",
        startTime: NOW,
        totalSeconds: 0,
        stretches: [],
        bookedSeconds: 60,
        serverId: "E2",
        runningServerId: "S1",
        attempts: 1,
      }),
    ]);
    // The mirror run between two reconciliations leaves the entry alone.
    await q.processQueue("u1");
    expect(stored()).toHaveLength(1);
    host.handle("remap_screenshot_timer_id_cmd", () => 2);
    const second = await q.reconcileOfflineTimers(callbacks(), "u1");
    // Its own screenshots, then the rest to the carrying timer.
    expect(second).toEqual([{ clientTimerId: "c", serverTimerId: "E2", screenshotsRepointed: 4, runningTimerId: "S1", bookedSeconds: 60 }]);
    expect(calls.created).toHaveLength(1);
    expect(calls.started).toHaveLength(1);
    expect(stored()).toEqual([expect.objectContaining({ id: "S1", origin: "server", attempts: 0 })]);
  });

  it("work done offline on an entry whose time was handed on but not yet repointed goes as one more entry", async () => {
    await queued([mk("c", { action: "PAUSED", startTime: at(100), totalSeconds: 600 })]);
    host.refuse("remap_screenshot_timer_id_cmd", "database is locked");
    await q.reconcileOfflineTimers(callbacks(), "u1");
    // Offline again: resumed, worked 300 s, stopped.
    await q.enqueue("RESUME", "u1", { id: "c" });
    vi.setSystemTime(Date.parse(NOW) + 300_000);
    await q.enqueue("STOPPED", "u1", { id: "c" });
    host.handle("remap_screenshot_timer_id_cmd", () => 0);
    await q.reconcileOfflineTimers(callbacks(), "u1");
    expect(calls.created.map((c) => (Date.parse(c.endTime) - Date.parse(c.startTime)) / 1000)).toEqual([600, 300]);
    // The first entry's screenshots are those taken before the new stretch began.
    expect(remaps().at(-2)).toEqual({ clientTimerId: "c", serverTimerId: "E1", userId: "u1", capturedBefore: NOW });
    expect(stored()).toEqual([]);
    expect(calls.started).toEqual([]);
  });

  // The process may die between any two steps; what was obtained is on disk before the next.
  it.each<[string, string, number, number]>([
    ["the new timer's id", "S1", 1, 1],
    ["the finished entry's id", "E2", 1, 1],
  ])("killed after saving %s: the next run repeats no backend call", async (_what, lastId, creates, starts) => {
    await fresh({ timerQueue: JSON.stringify([mk("c", { startTime: at(60) })]) });
    // Dies right after the save that holds `lastId`: that is the last write the file sees.
    let dead = false;
    host.handle("plugin:store|save", () => {
      if (dead) throw "killed";
      host.saved = Object.fromEntries(host.store);
      if ((host.store.get("timerQueue") as string).includes(`"${lastId}"`)) dead = true;
      return null;
    });
    host.handle("remap_screenshot_timer_id_cmd", () => {
      if (dead) throw "killed";
      return 1;
    });
    const createEntry = vi.fn(callbacks().createEntry);
    const startTimer = vi.fn(callbacks().startTimer);
    const { findEntry, activeTimer, switchOrganization } = callbacks();
    await q
      .reconcileOfflineTimers(
        {
          switchOrganization,
          createEntry,
          findEntry,
          activeTimer,
          startTimer: async (e) => (dead ? Promise.reject(new Error("killed")) : startTimer(e)),
        },
        "u1",
      )
      .catch(() => {});
    // Started again from what was saved.
    const saved = { ...host.saved };
    await fresh(saved);
    host.handle("remap_screenshot_timer_id_cmd", () => 1);
    const results = await q.reconcileOfflineTimers({ switchOrganization, createEntry, findEntry, activeTimer, startTimer }, "u1");
    expect(createEntry).toHaveBeenCalledTimes(creates);
    expect(startTimer).toHaveBeenCalledTimes(starts);
    // One screenshot to the entry, one to the carrying timer.
    expect(results).toEqual([{ clientTimerId: "c", serverTimerId: "E2", screenshotsRepointed: 2, runningTimerId: "S1", bookedSeconds: 60 }]);
  });

  // The backend made the entry but its id never reached the disk: the reply was lost on the way,
  // or the process died before saving it. Sending the period again would count its work twice.
  it.each<[string, "lost reply" | "killed before the save"]>([
    ["the reply is lost", "lost reply"],
    ["the process dies before saving the id", "killed before the save"],
  ])("%s: the next run finds the entry and sends nothing again", async (_what, how) => {
    await queued([mk("c", { action: "STOPPED", startTime: at(60), totalSeconds: 600 })]);
    const made = callbacks();
    let dead = false;
    host.handle("plugin:store|save", () => {
      if (dead) throw "killed";
      host.saved = Object.fromEntries(host.store);
      return null;
    });
    const failing = {
      ...made,
      async createEntry(entry: Entry, period: { startTime: string; endTime: string }) {
        await made.createEntry(entry, period);
        if (how === "lost reply") throw new UnreachableError(new TypeError("Load failed"));
        dead = true;
        return "E1";
      },
    };
    await q.reconcileOfflineTimers(failing, "u1").catch(() => {});
    await fresh({ ...host.saved });
    host.handle("remap_screenshot_timer_id_cmd", () => 3);
    const results = await q.reconcileOfflineTimers(callbacks({ createEntry: async () => Promise.reject(new Error("sent twice")) }), "u1");
    expect(results).toEqual([{ clientTimerId: "c", serverTimerId: "E1", screenshotsRepointed: 3 }]);
    expect(calls.created).toHaveLength(1);
    expect(host.saved.timerQueue).toBe("[]");
  });

  it("a period the backend never got is sent afresh, and the work done since as an entry of its own", async () => {
    await queued([mk("c", { action: "PAUSED", startTime: at(60), totalSeconds: 600 })]);
    await q.reconcileOfflineTimers(callbacks({ createEntry: async () => Promise.reject(new UnreachableError(new TypeError("Load failed"))) }), "u1");
    expect(stored()[0].sentPeriod).toEqual({ startTime: at(660), endTime: at(60) });
    // Resumed offline and worked on before the next run.
    vi.setSystemTime(Date.parse(NOW) + 60_000);
    await q.enqueue("RESUME", "u1", { id: "c" });
    vi.setSystemTime(Date.parse(NOW) + 240_000);
    await q.reconcileOfflineTimers(callbacks(), "u1");
    expect(calls.looked).toEqual([{ startTime: at(660), endTime: at(60) }]);
    // The pause between is no work; the server timer took over at the run: the stretch ends there.
    expect(calls.created.map((c) => [(Date.parse(c.endTime) - Date.parse(c.startTime)) / 1000, c.endTime])).toEqual([
      [600, at(60)],
      [180, new Date(Date.parse(NOW) + 240_000).toISOString()],
    ]);
    expect(calls.started).toEqual(["c"]);
  });

  // The entry was worked on between the lost reply and the next run: only what lies beyond the
  // period the backend holds goes in a second entry, and no pause is counted.
  it("a period found after more offline work: the rest goes as one more entry", async () => {
    await queued([mk("c", { action: "PAUSED", startTime: at(60), totalSeconds: 600 })]);
    const made = callbacks();
    const lost = {
      ...made,
      createEntry: async (e: Entry, p: { startTime: string; endTime: string }) => (
        await made.createEntry(e, p),
        Promise.reject(new ApolloError({ networkError: new UnreachableError(new DOMException("No answer within 10 s", "TimeoutError")) }))
      ),
    };
    await q.reconcileOfflineTimers(lost, "u1");
    vi.setSystemTime(Date.parse(NOW) + 120_000);
    await q.enqueue("RESUME", "u1", { id: "c" });
    vi.setSystemTime(Date.parse(NOW) + 270_000);
    await q.enqueue("STOPPED", "u1", { id: "c" });
    vi.setSystemTime(Date.parse(NOW) + 900_000);
    for (let run = 0; run < 2; run++) await q.reconcileOfflineTimers(callbacks(), "u1");
    expect(calls.created.map((c) => [c.id, (Date.parse(c.endTime) - Date.parse(c.startTime)) / 1000, c.endTime])).toEqual([
      ["E1", 600, at(60)],
      ["E2", 150, new Date(Date.parse(NOW) + 270_000).toISOString()],
    ]);
    expect(calls.started).toEqual([]);
    expect(stored()).toEqual([]);
  });

  it.each<[string, Partial<import("./offlineQueue").ReconcileCallbacks>, string]>([
    [
      "a thrown refusal",
      { createEntry: async () => Promise.reject(new Error("endTime must not be before startTime")) },
      "endTime must not be before startTime",
    ],
    ["a failure that is no error object", { createEntry: async () => Promise.reject("refused") }, "refused"],
    // The backend's own refusal, whatever it says of connections or time-outs: sent again as it is,
    // it would be refused again.
    ...["Database connection lost", "Lock wait timeout exceeded"].map(
      (message): [string, Partial<import("./offlineQueue").ReconcileCallbacks>, string] => [
        `a refusal "${message}"`,
        { createEntry: async () => Promise.reject(new ApolloError({ graphQLErrors: [{ message }] })) },
        message,
      ],
    ),
    ["no id", { createEntry: async () => null }, "server returned no timer id"],
  ])("%s: one more attempt, given up at the fifth", async (_what, over, error) => {
    await fresh({ timerQueue: JSON.stringify([mk("c", { action: "STOPPED", attempts: 3 })]) });
    expect(await q.reconcileOfflineTimers(callbacks(over), "u1")).toEqual([
      { clientTimerId: "c", serverTimerId: null, screenshotsRepointed: 0, error },
    ]);
    // The period stays noted: the backend may yet hold it.
    expect(stored()).toEqual([mk("c", { action: "STOPPED", attempts: 4, sentPeriod: { startTime: NOW, endTime: NOW } })]);
    await q.reconcileOfflineTimers(callbacks(over), "u1");
    expect(stored()).toEqual([]);
    expect(console.warn).toHaveBeenCalledWith("Giving up on offline timer c after 5 reconcile attempts; its screenshots cannot be uploaded.");
    expect(remaps()).toEqual([]);
  });

  it.each<[string, unknown]>([
    ["cannot be reached", new ApolloError({ networkError: new UnreachableError(new TypeError("Load failed")) })],
    [
      "fails with a server error",
      new ApolloError({
        networkError: Object.assign(new Error("Response not successful: Received status code 503"), { name: "ServerError", statusCode: 503 }),
      }),
    ],
  ])("a backend that %s costs no attempt: the entry waits however often it fails", async (_what, failure) => {
    await fresh({ timerQueue: JSON.stringify([mk("c", { action: "STOPPED", attempts: 4 })]) });
    const unreachable = callbacks({ createEntry: async () => Promise.reject(failure) });
    for (let run = 0; run < 6; run++) await q.reconcileOfflineTimers(unreachable, "u1");
    expect(stored()).toEqual([expect.objectContaining({ id: "c", attempts: 4 })]);
    await q.reconcileOfflineTimers(callbacks(), "u1");
    expect(calls.created).toHaveLength(1);
    expect(stored()).toEqual([]);
  });

  it("a stopped entry without valid time makes no backend call and counts an attempt", async () => {
    await fresh({ timerQueue: JSON.stringify([mk("c", { action: "STOPPED", startTime: "yesterday" })]) });
    expect(await q.reconcileOfflineTimers(callbacks(), "u1")).toEqual([
      { clientTimerId: "c", serverTimerId: null, screenshotsRepointed: 0, error: "server returned no timer id" },
    ]);
    expect(calls.created).toEqual([]);
    expect(stored()[0].attempts).toBe(1);
  });

  // Nothing is handed on before the server timer exists: the offline entry keeps every second,
  // running, until a run can start it.
  it("a failed start of the carrying timer keeps the entry running with all its work, never dropped", async () => {
    await fresh({ timerQueue: JSON.stringify([mk("c", { startTime: at(60), attempts: 4 })]) });
    host.handle("remap_screenshot_timer_id_cmd", () => 0);
    const failing = callbacks({ startTimer: async () => null });
    for (let run = 0; run < 3; run++) await q.reconcileOfflineTimers(failing, "u1");
    expect(stored()).toEqual([mk("c", { startTime: at(60), attempts: 7 })]);
    expect(calls.created).toEqual([]);
    expect(remaps()).toEqual([]);
    vi.setSystemTime(Date.parse(NOW) + 600_000);
    await q.reconcileOfflineTimers(callbacks(), "u1");
    expect(calls.created.map((c) => (Date.parse(c.endTime) - Date.parse(c.startTime)) / 1000)).toEqual([660]);
    expect(stored()).toEqual([expect.objectContaining({ id: "S1", origin: "server", startTime: new Date(Date.parse(NOW) + 600_000).toISOString() })]);
  });

  // Paused and resumed a hundred and fifty times offline: a run books only so many stretches.
  // Until a server timer carries the entry on, its capture stays with the offline id; a run
  // that named the entry it booked last would move the capture of ongoing work there.
  it("a running timer with more stretches than one run books keeps its capture until a server timer carries it on", async () => {
    const stretches = Array.from({ length: 150 }, (_, i) => ({ startTime: at(6000 - 20 * i), endTime: at(5990 - 20 * i) }));
    await queued([mk("c", { action: "RESUME", startTime: at(10), totalSeconds: 1500, stretches })]);
    const reports: import("./offlineQueue").ReconcileResult[][] = [];
    while (stored()[0].origin === "offline" && reports.length < 5) reports.push(await q.reconcileOfflineTimers(callbacks(), "u1"));
    expect(reports.length).toBeGreaterThan(1);
    for (const report of reports.slice(0, -1)) expect(report).toEqual([]);
    expect(reports.at(-1)).toEqual([expect.objectContaining({ clientTimerId: "c", runningTimerId: "S151", bookedSeconds: 1510 })]);
    expect(calls.created).toHaveLength(151);
  });

  it("works only on the user's offline entries; a queue without them is not rewritten", async () => {
    const queue = [mk("theirs", { userId: "u2", action: "STOPPED" }), mk("srv", { origin: "server" }), mk("", { action: "STOPPED" })];
    await fresh({ timerQueue: JSON.stringify(queue) });
    const saves = host.callsOf("plugin:store|save").length;
    expect(await q.reconcileOfflineTimers(callbacks(), "u1")).toEqual([]);
    expect(host.callsOf("plugin:store|save")).toHaveLength(saves);
    expect(calls.created).toEqual([]);
    expect(await q.reconcileOfflineTimers(callbacks(), undefined)).toEqual([]);
  });

  // With no user (the session ended while a sync run was under way), an entry an earlier release
  // kept without a user is nobody's: until a user signs in and adopts it, nothing of it is booked,
  // repointed, mirrored, shown or counted as work ahead.
  it("no user: an entry kept without one is nobody's, and nothing of it is sent", async () => {
    const unowned = { ...mk("old", { action: "STOPPED", startTime: at(600), totalSeconds: 60 }), userId: undefined };
    const server = { ...mk("srv", { origin: "server", action: "STOPPED" }), userId: undefined };
    await fresh({ timerQueue: JSON.stringify([unowned, server]) });
    expect(await q.reconcileOfflineTimers(callbacks(), undefined)).toEqual([]);
    await q.processQueue(undefined);
    expect(calls.created).toEqual([]);
    expect(remaps()).toEqual([]);
    expect(host.callsOf("handle_timer_action")).toEqual([]);
    expect(await q.getLastOfflineTimerInfo(undefined)).toMatchObject({ status: "" });
    expect(await q.holdsWorkAhead(undefined)).toBe(false);
    expect(stored()).toEqual([unowned, server]);
  });

  // The queue's actions ask the same question of ownership: with no user, an entry kept without
  // one is not acted on, the kept server timer without one does not join the queue, and nothing
  // is started that whoever signs in next would adopt.
  it("no user: nothing is started, and neither an entry nor the kept server timer without a user is acted on", async () => {
    const unowned = { ...mk("old", { action: "PAUSED", startTime: at(600), stretches: [] }), userId: undefined };
    const kept = { ...mk("srv", { origin: "server", startTime: at(60) }), userId: undefined };
    await fresh({ timerQueue: JSON.stringify([unowned]), OnlineData: JSON.stringify(kept) });
    expect(await q.enqueue("RESUME", undefined, { id: "old" })).toBe(false);
    expect(await q.keepAction("STOPPED", "srv", undefined, NOW)).toBe(false);
    expect(await q.enqueue("ACTIVE", undefined)).toBe(false);
    expect(stored()).toEqual([unowned]);
    expect(host.store.get("OnlineData")).toBe(JSON.stringify(kept));
  });

  it("entries leaving the queue in a run cost none of those after them their turn or their place", async () => {
    const theirs = mk("theirs", { userId: "u2", action: "STOPPED", totalSeconds: 60 });
    const srv = mk("srv", { origin: "server", action: "PAUSED" });
    const unusable = mk("b", { action: "STOPPED", startTime: "yesterday", totalSeconds: 60 });
    await queued([
      theirs,
      mk("a", { action: "STOPPED", startTime: at(600), totalSeconds: 60 }),
      mk("c", { action: "STOPPED", startTime: at(300), totalSeconds: 60 }),
      srv,
      unusable,
    ]);
    const results = await q.reconcileOfflineTimers(callbacks(), "u1");
    expect(results.map((r) => [r.clientTimerId, r.serverTimerId, r.error])).toEqual([
      ["a", "E1", undefined],
      ["c", "E2", undefined],
      ["b", null, "server returned no timer id"],
    ]);
    expect(stored()).toEqual([theirs, srv, { ...unusable, attempts: 1 }]);
  });

  it.each<[string, Partial<Entry>, string, number, boolean]>([
    ["a stopped timer with a stretch unbooked after five answered failures is given up", { action: "STOPPED" }, "booking", 5, true],
    ["a paused one too", { action: "PAUSED" }, "booking", 5, true],
    ["not after four", { action: "STOPPED" }, "booking", 4, false],
    ["not a running one", { action: "RESUME" }, "booking", 5, false],
    ["not one with seconds booked already", { action: "STOPPED", bookedSeconds: 30 }, "booking", 5, false],
    ["not one a server timer carries on", { action: "STOPPED", runningServerId: "R1" }, "booking", 5, false],
    ["not one whose screenshots are being repointed", { action: "STOPPED" }, "repointing", 5, false],
  ])("%s", async (_what, fields, phase, attempts, expected) => {
    await fresh();
    const entry = mk("c", fields) as import("./timerQueue").OfflineEntry;
    expect(q.givesUp(entry, { kind: phase } as import("./reconcileStep").EntryPhase, attempts)).toBe(expected);
  });

  // A run whose entry is no longer in the queue it holds writes by position nowhere: neither
  // over nor out of another entry.
  it.each<[string, { entry: null; error?: string }]>([
    ["taken out", { entry: null }],
    ["its failed attempt counted", { entry: null, error: "its times are no times" }],
  ])("an entry gone from the queue is not %s in another's place", async (_what, step) => {
    const kept = [
      mk("a", { action: "STOPPED", startTime: at(60), totalSeconds: 60 }),
      mk("b", { action: "PAUSED", startTime: at(30), totalSeconds: 30 }),
    ];
    await fresh({ timerQueue: JSON.stringify(kept) });
    const run = q.startEntryRun(
      kept.map((e) => ({ ...e })),
      mk("gone", { action: "STOPPED" }) as import("./timerQueue").OfflineEntry,
    );
    await expect(q.endWithoutCall(run, { call: null, ...step })).rejects.toThrow("The timer queue no longer holds the entry gone");
    expect(stored()).toEqual(kept);
    expect(run.queue).toEqual(kept);
  });

  it("an offline action taken while reconciliation waits for the backend is not lost", async () => {
    await fresh({ timerQueue: JSON.stringify([mk("c", { action: "STOPPED", startTime: at(60), totalSeconds: 60 })]) });
    let answer!: (id: string) => void;
    const slow = callbacks({ createEntry: () => new Promise<string>((r) => (answer = r)) });
    const run = q.reconcileOfflineTimers(slow, "u1");
    await vi.waitFor(() => expect(answer).toBeDefined());
    const started = q.enqueue("ACTIVE", "u1", { note: "meanwhile" });
    answer("E9");
    await Promise.all([run, started]);
    expect(stored()).toEqual([expect.objectContaining({ action: "ACTIVE", note: "meanwhile" })]);
  });
});

// The backend started the carrying timer but the program died before its id was saved: the
// next run takes that timer instead of starting a second one that counts the same seconds.
describe("reconciliation killed between the start and its save", () => {
  const started = (id: string, startTime: string) => ({ id, status: "ACTIVE", startTime, totalSeconds: 4 });
  it.each<[string, string, string[]]>([
    ["the timer the start made (within the margin) is taken", at(1), ["S-made"]],
    ["an older open timer is not taken: another is started", at(3600), ["S-made", "S-new"]],
  ])("%s", async (_what, openStart, starts) => {
    await fresh({ timerQueue: JSON.stringify([mk("c", { startTime: at(60), workStart: at(60), bookedSeconds: 0 })]) });
    host.handle("remap_screenshot_timer_id_cmd", () => 1);
    const made: string[] = [];
    let open: ReturnType<typeof started> | null = null;
    let dead = false;
    // The first start reaches the backend; the save after it never reaches the disk.
    host.handle("plugin:store|save", () => {
      if (dead) throw "killed";
      host.saved = Object.fromEntries(host.store);
      return null;
    });
    const cb = {
      async switchOrganization() {
        return {};
      },
      async startTimer() {
        const id = made.length === 0 ? "S-made" : "S-new";
        made.push(id);
        open = started(id, made.length === 1 ? openStart : NOW);
        dead = true;
        return id;
      },
      async createEntry() {
        return "E1";
      },
      async findEntry() {
        return null;
      },
      async activeTimer() {
        return open;
      },
    };
    await q.reconcileOfflineTimers(cb, "u1").catch(() => {});
    expect(made).toEqual(["S-made"]);
    await fresh({ ...host.saved });
    host.handle("remap_screenshot_timer_id_cmd", () => 1);
    const results = await q.reconcileOfflineTimers(cb, "u1");
    expect(made).toEqual(starts);
    expect(results).toEqual([expect.objectContaining({ clientTimerId: "c", runningTimerId: starts.at(-1) })]);
    expect(stored()).toEqual([expect.objectContaining({ id: starts.at(-1), origin: "server" })]);
  });
});

// Work done offline on a server timer: sent in order, booked exactly where the backend cannot
// count it, and nothing twice.
describe("settleServerEntries", () => {
  const T = (s: number) => at(-s);
  interface Sent {
    ops: string[];
    created: { startTime: string; endTime: string }[];
  }
  function backend(status: string | null): { cb: import("./offlineQueue").SettleCallbacks; sent: Sent } {
    const sent: Sent = { ops: [], created: [] };
    let open = status ? { id: "s", status, startTime: at(3600), totalSeconds: 3 } : null;
    return {
      sent,
      cb: {
        async activeTimer() {
          return open;
        },
        async send(action) {
          sent.ops.push(action);
          // As the backend does: a resume is counted from its own moment.
          const resumed = action === "RESUME" ? { lastResumedAt: new Date().toISOString() } : {};
          open = action === "STOPPED" ? null : { ...open!, status: action === "RESUME" ? "ACTIVE" : "PAUSED", ...resumed };
        },
        async createEntry(_e, period) {
          sent.created.push(period);
          return `E${sent.created.length}`;
        },
        async findEntry(period) {
          return sent.created.some((c) => c.startTime === period.startTime && c.endTime === period.endTime) ? "E?" : null;
        },
      },
    };
  }
  const entry = (serverStatus: string, actions: [string, number][]) =>
    mk("s", {
      origin: "server",
      action: actions.at(-1)?.[0] ?? serverStatus,
      serverStatus,
      actions: actions.map(([action, s]) => ({ action, at: T(s) })),
    });

  // [what, status when the connection dropped, offline actions (action, seconds after NOW), backend status now, ops sent, periods booked]
  it.each<[string, string, [string, number][], string, string[], [number, number][]]>([
    [
      "paused online, resumed offline, stopped: the stretch booked, then the stop",
      "PAUSED",
      [
        ["RESUME", 0],
        ["STOPPED", 15],
      ],
      "PAUSED",
      ["STOPPED"],
      [[0, 15]],
    ],
    [
      "paused online, resumed and paused offline twice: two stretches, nothing else",
      "PAUSED",
      [
        ["RESUME", 0],
        ["PAUSED", 10],
        ["RESUME", 20],
        ["PAUSED", 25],
      ],
      "PAUSED",
      [],
      [
        [0, 10],
        [20, 25],
      ],
    ],
    ["paused online, resumed offline, still running: booked to now, resumed from now", "PAUSED", [["RESUME", 0]], "PAUSED", ["RESUME"], [[0, 40]]],
    ["running online, paused offline: the pause is sent as it is", "ACTIVE", [["PAUSED", 5]], "ACTIVE", ["PAUSED"], []],
    [
      "running online, paused and resumed offline: nothing to send",
      "ACTIVE",
      [
        ["PAUSED", 5],
        ["RESUME", 9],
      ],
      "ACTIVE",
      [],
      [],
    ],
    [
      "paused online, resumed offline, stopped, but the backend's timer is gone: the stretch still booked",
      "PAUSED",
      [
        ["RESUME", 0],
        ["STOPPED", 15],
      ],
      "",
      [],
      [[0, 15]],
    ],
  ])("%s", async (_what, serverStatus, actions, now, ops, periods) => {
    await fresh({ timerQueue: JSON.stringify([entry(serverStatus, actions)]) });
    vi.setSystemTime(Date.parse(NOW) + 40_000);
    const { cb, sent } = backend(now || null);
    await q.settleServerEntries(cb, "u1");
    expect(sent.ops).toEqual(ops);
    expect(sent.created).toEqual(periods.map(([a, b]) => ({ startTime: T(a), endTime: T(b) })));
    // Settled once: a second run sends nothing more.
    await q.settleServerEntries(cb, "u1");
    expect(sent.ops).toEqual(ops);
    expect(sent.created).toHaveLength(periods.length);
  });

  it("killed after a stretch was sent but before its save: found, not sent again", async () => {
    await fresh({
      timerQueue: JSON.stringify([
        entry("PAUSED", [
          ["RESUME", 0],
          ["PAUSED", 10],
          ["RESUME", 20],
          ["STOPPED", 30],
        ]),
      ]),
    });
    const { cb, sent } = backend("PAUSED");
    let saves = 0;
    host.handle("plugin:store|save", () => {
      // The save that would record the first stretch as booked never happens.
      if (++saves === 3) throw "killed";
      host.saved = Object.fromEntries(host.store);
      return null;
    });
    await q.settleServerEntries(cb, "u1").catch(() => {});
    expect(sent.created).toHaveLength(1);
    await fresh({ ...host.saved });
    await q.settleServerEntries(cb, "u1");
    expect(sent.created).toEqual([
      { startTime: T(0), endTime: T(10) },
      { startTime: T(20), endTime: T(30) },
    ]);
    expect(sent.ops).toEqual(["STOPPED"]);
  });

  // The backend as a ledger of seconds: each finished entry booked, and each span its timer
  // counted, on a clock that moves a second with every write, so that any second between the
  // moment a write is chosen and the moment it takes effect shows. (Reads take no time here: an
  // act queued behind the work cannot reach the backend before a read has said which timer is
  // open, as no act given online reaches it before its own round trip.) One request of the whole
  // sequence is refused before it does anything, or does its work and loses its answer (as one
  // that times out); or one save never reaches the disk and the program starts again from what
  // is stored.
  describe("whatever a step of the hand-over comes to, each second worked is booked once", () => {
    type Fault = "refused" | "answer lost" | "killed";
    const iso = (ms: number) => new Date(ms).toISOString();
    // `resumedAt`: the backend's timer counts from then, else it is paused.
    function ledger(faultAt: number, fault: Fault, resumedAt: string | null = null) {
      const l = { requests: 0, saves: 0, fired: false, booked: [] as Period[], counted: [] as Period[] };
      let status: string | null = resumedAt ? "ACTIVE" : "PAUSED";
      const tick = () => vi.setSystemTime(Date.now() + 1000);
      const request = async <T>(work: () => T, writes = true): Promise<T> => {
        const faulty = fault !== "killed" && l.requests++ === faultAt;
        if (faulty) l.fired = true;
        if (faulty && fault === "refused") throw new Error("Response not successful: Received status code 500");
        const answer = work();
        if (writes) tick();
        if (faulty) throw new TypeError("Failed to fetch");
        return answer;
      };
      // What an action does at the backend, at the moment it arrives.
      const act = (action: string) => {
        const now = iso(Date.now());
        if (action === "RESUME" && status === "PAUSED") [status, resumedAt] = ["ACTIVE", now];
        if ((action === "PAUSED" || action === "STOPPED") && status === "ACTIVE") {
          l.counted.push({ startTime: resumedAt!, endTime: now });
          [status, resumedAt] = ["PAUSED", null];
        }
        if (action === "STOPPED") status = null;
      };
      const cb: import("./offlineQueue").SettleCallbacks = {
        activeTimer: () =>
          request(() => (status ? { id: "s", status, startTime: at(3600), totalSeconds: 3, lastResumedAt: resumedAt } : null), false),
        send: (action) => request(() => act(action)),
        createEntry: (_e, period) =>
          request(() => {
            l.booked.push(period);
            return `E${l.booked.length}`;
          }),
        findEntry: (period) =>
          request(() => (l.booked.some((b) => b.startTime === period.startTime && b.endTime === period.endTime) ? "E?" : null), false),
      };
      // The program (re)started on what store.json holds.
      const boot = async (store: Record<string, unknown>) => {
        await fresh(store);
        host.handle("plugin:store|save", () => {
          if (fault === "killed" && l.saves++ === faultAt) {
            l.fired = true;
            throw "killed";
          }
          host.saved = Object.fromEntries(host.store);
          return null;
        });
      };
      // A sync run; a kill restarts the program.
      const run = async () => {
        try {
          await q.settleServerEntries(cb, "u1");
        } catch (e) {
          if (e === "killed") await boot({ ...host.saved });
        }
      };
      return { l, act, boot, run };
    }
    // The spans booked and counted, against the span worked: each second in exactly one.
    function unevenness(spans: Period[], from: string, to: string): string[] {
      const out: string[] = [];
      let reached = from;
      for (const s of [...spans].sort((a, b) => Date.parse(a.startTime) - Date.parse(b.startTime))) {
        if (s.startTime < reached) out.push(`counted twice: ${s.startTime} .. ${s.endTime < reached ? s.endTime : reached}`);
        if (s.startTime > reached) out.push(`lost: ${reached} .. ${s.startTime}`);
        if (s.endTime > reached) reached = s.endTime;
      }
      if (reached !== to) out.push(reached < to ? `lost: ${reached} .. ${to}` : `counted past the work: ${to} .. ${reached}`);
      return out;
    }

    // Paused online, resumed offline at NOW and worked on; back online 20 s later, the run hands
    // it over; 5 s on the person stops it (or pauses and then stops), queued behind the work the
    // backend has not taken or sent straight to it, as the controller does; runs follow until
    // nothing is left.
    it.each<[Fault, string[]]>([
      ["refused", ["STOPPED"]],
      ["answer lost", ["STOPPED"]],
      ["killed", ["STOPPED"]],
      ["refused", ["PAUSED", "STOPPED"]],
      ["answer lost", ["PAUSED", "STOPPED"]],
      ["killed", ["PAUSED", "STOPPED"]],
    ])("%s, then %j", async (fault, acts) => {
      for (let k = 0; ; k++) {
        const { l, act, boot, run } = ledger(k, fault);
        vi.setSystemTime(Date.parse(NOW));
        await boot({ timerQueue: JSON.stringify([entry("PAUSED", [["RESUME", 0]])]) });
        vi.setSystemTime(Date.parse(NOW) + 20_000);
        await run();
        vi.setSystemTime(Date.now() + 5000);
        const workedUntil = iso(Date.now());
        for (const action of acts) {
          if (!(await q.enqueueBehind(action, undefined, "s", "u1"))) act(action);
          for (let n = 0; n < 4 && (await q.holdsWorkAhead("u1")); n++) await run();
          expect(await q.holdsWorkAhead("u1"), `${fault} at ${k}: settled`).toBe(false);
          vi.setSystemTime(Date.now() + 5000);
        }
        expect(unevenness([...l.booked, ...l.counted], NOW, workedUntil), `${fault} at ${k}: ${JSON.stringify(l)}`).toEqual([]);
        if (!l.fired) break;
      }
    });

    // As a release that resumed the backend's timer before booking left it: resumed at 20 s, the
    // booking failed, and the person stopped at 30 s.
    it.each<Fault>(["refused", "answer lost", "killed"])("a stored queue whose timer the backend counts already, %s", async (fault) => {
      for (let k = 0; ; k++) {
        const { l, boot, run } = ledger(k, fault, T(20));
        const stored = { ...entry("PAUSED", [["STOPPED", 30]]), workStart: NOW, sentPeriod: { startTime: NOW, endTime: T(20) } };
        await boot({ timerQueue: JSON.stringify([stored]) });
        vi.setSystemTime(Date.parse(NOW) + 30_000);
        for (let n = 0; n < 4 && (await q.holdsWorkAhead("u1")); n++) await run();
        expect(await q.holdsWorkAhead("u1"), `${fault} at ${k}: settled`).toBe(false);
        expect(unevenness([...l.booked, ...l.counted], NOW, T(30)), `${fault} at ${k}: ${JSON.stringify(l)}`).toEqual([]);
        if (!l.fired) break;
      }
    });
  });
});

// Entries kept before entries named their user.
describe("adoptUnownedEntries", () => {
  const unowned = () => [{ ...mk("a"), userId: undefined }, mk("b", { userId: "u2" })];
  it.each<[string, Record<string, unknown>, string]>([
    ["to the user the store names as signed in", { user: { id: "u-stored", email: "x@y" } }, "u-stored"],
    ["else to the user signing in", {}, "u1"],
  ])("%s", async (_what, extra, owner) => {
    await fresh({ timerQueue: JSON.stringify(unowned()), ...extra });
    await q.adoptUnownedEntries("u1");
    expect(stored().map((e) => [e.id, e.userId])).toEqual([
      ["a", owner],
      ["b", "u2"],
    ]);
    expect(await q.getLastOfflineTimerInfo(owner)).toMatchObject({ id: "a" });
  });
});

// The faults the offline road was seen with, each at the queue: its work booked at the moments it
// was done, in its organization; an ended server timer never holding back a start; and an offline
// sign-out's stop stored before its session.
describe("offline work at its times, in its organization, never stuck", () => {
  const later = (ms: number) => vi.setSystemTime(Date.parse(NOW) + ms);
  const iso = (ms: number) => new Date(Date.parse(NOW) + ms).toISOString();
  function recording() {
    const sent: { op: string; arg?: unknown }[] = [];
    let n = 0;
    const cb: import("./offlineQueue").ReconcileCallbacks = {
      async switchOrganization(organizationId) {
        sent.push({ op: "SwitchOrganization", arg: organizationId });
        return {};
      },
      async createEntry(entry, period) {
        sent.push({ op: "CreateTimerEntry", arg: { ...period, taskId: entry.taskId } });
        return `E${++n}`;
      },
      async startTimer(entry) {
        sent.push({ op: "StartTimer", arg: { taskId: entry.taskId } });
        return `S${++n}`;
      },
      async findEntry() {
        return null;
      },
      async activeTimer() {
        return null;
      },
    };
    return { sent, cb };
  }

  // Start, 10.6 s, Pause, 20 s, Resume, 12.7 s, Stop: two entries, to the millisecond; the
  // pause is in neither; each screenshot goes with the stretch it was taken in.
  it("each stretch is one entry at its real start and end; nothing floored, nothing of the pause", async () => {
    host.handle("remap_screenshot_timer_id_cmd", () => 1);
    await q.enqueue("ACTIVE", "u1", { note: "n" });
    const id = stored()[0].id;
    later(10_600);
    await q.enqueue("PAUSED", "u1", { id });
    later(30_600);
    await q.enqueue("RESUME", "u1", { id });
    later(43_300);
    await q.enqueue("STOPPED", "u1", { id });
    expect(await q.getLastOfflineTimerInfo("u1")).toMatchObject({ status: "" });
    later(60_000);
    const { sent, cb } = recording();
    await q.reconcileOfflineTimers(cb, "u1");
    expect(sent).toEqual([
      { op: "CreateTimerEntry", arg: { startTime: NOW, endTime: iso(10_600), taskId: undefined } },
      { op: "CreateTimerEntry", arg: { startTime: iso(30_600), endTime: iso(43_300), taskId: undefined } },
    ]);
    expect(host.callsOf("remap_screenshot_timer_id_cmd")).toEqual([
      { clientTimerId: id, serverTimerId: "E1", userId: "u1", capturedBefore: iso(30_600) },
      { clientTimerId: id, serverTimerId: "E2", userId: "u1" },
    ]);
    expect(stored()).toEqual([]);
  });

  // Offline in "Northwind" with its task, then again in the active one: each booked where it
  // was chosen, the last choice left active, as the dialog leaves it online.
  it("each timer is booked in the organization chosen for it, with its task", async () => {
    host.handle("remap_screenshot_timer_id_cmd", () => 0);
    await q.enqueue("ACTIVE", "u1", { taskId: "style-guide", organizationId: "northwind" });
    const first = stored()[0].id;
    later(90_000);
    await q.enqueue("STOPPED", "u1", { id: first });
    await q.enqueue("ACTIVE", "u1", { organizationId: "tarnu" });
    later(120_000);
    const { sent, cb } = recording();
    await q.reconcileOfflineTimers(cb, "u1");
    expect(sent.map((c) => [c.op, c.arg])).toEqual([
      ["SwitchOrganization", "northwind"],
      ["CreateTimerEntry", { startTime: NOW, endTime: iso(90_000), taskId: "style-guide" }],
      ["SwitchOrganization", "tarnu"],
      ["StartTimer", { taskId: undefined }],
      ["CreateTimerEntry", { startTime: iso(90_000), endTime: iso(120_000), taskId: undefined }],
    ]);
    expect(stored()).toEqual([expect.objectContaining({ id: "S2", origin: "server", organizationId: "tarnu" })]);
  });

  // Paused offline, the pause sent once online, then stopped online: nothing of it stays open.
  it("a server timer the backend no longer holds open is settled and leaves the queue", async () => {
    await fresh({ timerQueue: JSON.stringify([mk("s", { origin: "server", action: "PAUSED", serverStatus: "ACTIVE", actions: [] })]) });
    host.handle("handle_timer_action", () => null);
    const cb = {
      activeTimer: async () => null,
      send: async () => {},
      createEntry: async () => "E",
      findEntry: async () => null,
    };
    await q.settleServerEntries(cb, "u1");
    expect(stored()).toEqual([expect.objectContaining({ id: "s", action: "STOPPED", actions: [] })]);
    expect(await q.getLastOfflineTimerInfo("u1")).toMatchObject({ status: "" });
    await q.processQueue("u1");
    expect(stored()).toEqual([]);
    // The same timer still open at the backend stays the person's.
    await fresh({ timerQueue: JSON.stringify([mk("s", { origin: "server", action: "PAUSED", serverStatus: "PAUSED", actions: [] })]) });
    await q.settleServerEntries({ ...cb, activeTimer: async () => ({ id: "s", status: "PAUSED" }) }, "u1");
    expect(stored()).toEqual([expect.objectContaining({ id: "s", action: "PAUSED" })]);
    // Stopped online: its entries go at once, another user's stay.
    await fresh({ timerQueue: JSON.stringify([mk("s", { origin: "server", action: "PAUSED" }), mk("s", { origin: "server", userId: "u2" })]) });
    await q.forgetServerTimer("s", "u1");
    expect(stored()).toEqual([expect.objectContaining({ id: "s", userId: "u2" })]);
  });

  // The backend answers for the signed-in user alone: another user's server timer, worked on
  // offline and open, waits for that user with its actions, whatever this user's backend holds.
  it("another user's open server timer keeps its queued actions and stays open", async () => {
    const actions = [
      { action: "RESUME", at: at(60) },
      { action: "PAUSED", at: at(30) },
    ];
    await fresh({
      timerQueue: JSON.stringify([
        mk("s", { origin: "server", action: "PAUSED", serverStatus: "ACTIVE", actions: [] }),
        mk("t2", { origin: "server", userId: "u2", action: "PAUSED", serverStatus: "PAUSED", actions }),
      ]),
    });
    const calls: string[] = [];
    const cb: import("./offlineQueue").SettleCallbacks = {
      activeTimer: async () => null,
      send: async (action) => void calls.push(action),
      createEntry: async () => (calls.push("CreateTimerEntry"), "E"),
      findEntry: async () => null,
    };
    await q.settleServerEntries(cb, "u1");
    expect(calls).toEqual([]);
    expect(stored()).toEqual([
      expect.objectContaining({ id: "s", userId: "u1", action: "STOPPED" }),
      expect.objectContaining({ id: "t2", userId: "u2", action: "PAUSED", actions }),
    ]);
  });

  // The kept server timer and a timer begun offline, both open when the person signs out.
  it("an offline sign-out stores the stop of every open timer of the user", async () => {
    await fresh({
      OnlineData: JSON.stringify(mk("srv", { origin: "server", action: "ACTIVE", startTime: at(60), readAt: at(30) })),
      timerQueue: JSON.stringify([mk("mine", { startTime: at(20), stretches: [] }), mk("theirs", { userId: "u2" })]),
    });
    await q.stopOpenTimers("u1");
    expect(stored()).toEqual([
      expect.objectContaining({ id: "mine", action: "STOPPED", stretches: [{ startTime: at(20), endTime: NOW }], totalSeconds: 20 }),
      expect.objectContaining({ id: "theirs", action: "ACTIVE" }),
      expect.objectContaining({ id: "srv", origin: "server", action: "STOPPED", startTime: NOW, actions: [{ action: "STOPPED", at: NOW }] }),
    ]);
    expect(host.store.has("OnlineData")).toBe(false);
    // Stopped once: nothing more changes.
    const saves = host.callsOf("plugin:store|save").length;
    await q.stopOpenTimers("u1");
    expect(host.callsOf("plugin:store|save")).toHaveLength(saves);
  });
});

describe("an organization the backend will not switch to", () => {
  it("the work is booked all the same, where the backend puts it", async () => {
    host.handle("remap_screenshot_timer_id_cmd", () => 0);
    await fresh({
      timerQueue: JSON.stringify([
        mk("c", {
          action: "STOPPED",
          startTime: at(60),
          stretches: [{ startTime: at(120), endTime: at(60) }],
          totalSeconds: 60,
          organizationId: "gone",
        }),
      ]),
    });
    host.handle("remap_screenshot_timer_id_cmd", () => 0);
    const created: unknown[] = [];
    await q.reconcileOfflineTimers(
      {
        switchOrganization: async () => Promise.reject(new Error("Organization not found")),
        createEntry: async (_e, period) => (created.push(period), "E1"),
        startTimer: async () => null,
        findEntry: async () => null,
        activeTimer: async () => null,
      },
      "u1",
    );
    expect(created).toEqual([{ startTime: at(120), endTime: at(60) }]);
    expect(stored()).toEqual([]);
  });
});
