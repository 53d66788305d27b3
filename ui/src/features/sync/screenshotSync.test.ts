import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { installFakeHost, type FakeHost } from "@/test/fakeHost";
import { deadUrl, startServer, type RecordedRequest, type Reply, type TestServer } from "@/test/httpServer";

import type { ScreenshotBatchItem } from "./screenshotService";

type Sync = typeof import("./screenshotSync");

const ID1 = "0b6f5f7e-3c1a-4d8e-9f21-7a5b1c2d3e41";
const ID2 = "5d2c8a90-1e4b-4f6a-8c3d-2b7e9f0a1c52";

// Every field the native batch hands out.
const FULL: ScreenshotBatchItem = {
  id: ID1,
  file_data_base64: "UklGRg==",
  file_name: "shot-1.webp",
  mime_type: "image/webp",
  monitor_count: 2,
  capture_group_id: "g-1",
  monitor_index: 0,
  monitor_name: "HDMI-1",
  open_windows: ["Editor — main.ts", "Terminal"],
  session_id: "s-1",
  timer_id: "timer-9",
  capture_time: "2026-12-14T09:30:00.000Z",
  key_presses: 7,
  mouse_clicks: 2,
  mouse_scrolls: 0,
};
// As the native side hands out a row with its optional columns empty.
const SPARSE: ScreenshotBatchItem = {
  id: ID2,
  file_data_base64: "iVBORw0KGgo=",
  file_name: "shot-2.png",
  mime_type: "image/png",
  monitor_count: 1,
  capture_group_id: null,
  monitor_index: null,
  monitor_name: null,
  open_windows: [],
  session_id: null,
  timer_id: "timer-9",
  capture_time: null,
  key_presses: 0,
  mouse_clicks: 0,
  mouse_scrolls: 0,
};

const item = (n: number, extra: Partial<ScreenshotBatchItem> = {}): ScreenshotBatchItem => ({
  ...SPARSE,
  id: `shot-${n}`,
  ...extra,
});
const sized = (n: number, length: number) => item(n, { file_data_base64: "A".repeat(length) });

describe("request body", () => {
  it("is compact JSON with the keys in the backend's order, optional keys left out", async () => {
    const { syncRequestBody } = await import("./syncBatch");
    expect(syncRequestBody([FULL, SPARSE])).toBe(
      '{"items":[' +
        `{"client_screenshot_id":"${ID1}","image_base64":"UklGRg==","file_name":"shot-1.webp","mime_type":"image/webp",` +
        '"timer_id":"timer-9","session_id":"s-1","monitor_count":2,"capture_group_id":"g-1","monitor_index":0,' +
        '"monitor_name":"HDMI-1","open_windows":["Editor — main.ts","Terminal"],"keyboard_activity":{"count":7},' +
        '"mouse_activity":{"clicks":2,"scrolls":0},"capture_time":"2026-12-14T09:30:00.000Z"},' +
        `{"client_screenshot_id":"${ID2}","image_base64":"iVBORw0KGgo=","file_name":"shot-2.png","mime_type":"image/png",` +
        '"timer_id":"timer-9","monitor_count":1,"open_windows":[],"keyboard_activity":{"count":0},' +
        '"mouse_activity":{"clicks":0,"scrolls":0}}' +
        "]}",
    );
  });

  it("counts that are absent go as 0", async () => {
    const { syncRequestBody } = await import("./syncBatch");
    const body = JSON.parse(syncRequestBody([{ ...SPARSE, key_presses: undefined, mouse_clicks: null, open_windows: null }]));
    expect(body.items[0]).toMatchObject({ open_windows: [], keyboard_activity: { count: 0 }, mouse_activity: { clicks: 0, scrolls: 0 } });
  });
});

describe("chunks", () => {
  it.each<[string, ScreenshotBatchItem[], string[][]]>([
    ["26 small items", Array.from({ length: 26 }, (_, i) => item(i)), [Array.from({ length: 25 }, (_, i) => `shot-${i}`), ["shot-25"]]],
    ["5,000,000 / 4,000,000 / 100", [sized(1, 5_000_000), sized(2, 4_000_000), sized(3, 100)], [["shot-1"], ["shot-2", "shot-3"]]],
    ["exactly 8 MiB together", [sized(1, 4_194_304), sized(2, 4_194_304)], [["shot-1", "shot-2"]]],
    ["one item over the limit", [sized(1, 10), sized(2, 9_000_000), sized(3, 10)], [["shot-1"], ["shot-2"], ["shot-3"]]],
    ["nothing", [], []],
  ])("%s", async (_what, items, expected) => {
    const { chunkItems } = await import("./syncBatch");
    expect(chunkItems(items).map((c) => c.map((i) => i.id))).toEqual(expected);
  });
});

describe("sorting a batch", () => {
  it.each<[string, (string | null)[], string[], { toSend: number[]; waiting: number[]; unsendable: number[] }]>([
    ["all sendable", ["t-1", "t-2"], [], { toSend: [0, 1], waiting: [], unsendable: [] }],
    ["a held timer waits, whatever its place", ["c-1", "t-1", "c-1"], ["c-1"], { toSend: [1], waiting: [0, 2], unsendable: [] }],
    ["no timer id, or an empty one, is unsendable and never held", [null, "", "t-1"], [""], { toSend: [2], waiting: [], unsendable: [0, 1] }],
    ["held ids not in the batch change nothing", ["t-1"], ["c-9"], { toSend: [0], waiting: [], unsendable: [] }],
  ])("%s", async (_what, timers, held, expected) => {
    const { sortBatch } = await import("./syncBatch");
    const items = timers.map((timer_id, i) => item(i, { timer_id }));
    const sorted = sortBatch(items, new Set(held));
    const indexes = (list: ScreenshotBatchItem[]) => list.map((i) => items.indexOf(i));
    expect({ toSend: indexes(sorted.toSend), waiting: indexes(sorted.waiting), unsendable: indexes(sorted.unsendable) }).toEqual(expected);
  });
});

describe("texts", () => {
  it.each([
    ["http://api.example.org/", "http://x/graphql", "http://api.example.org"],
    ["http://api.example.org//", "", "http://api.example.org/"],
    ["http://api.example.org", "", "http://api.example.org"],
    ["", "https://gql.example.org/v2/graphql", "https://gql.example.org/v2"],
    ["", "https://gql.example.org/graphql/", "https://gql.example.org/graphql/"],
    ["", "", null],
  ])("API base of %j and %j is %j", async (backend, graphql, expected) => {
    const { apiBaseUrl } = await import("./syncBatch");
    expect(apiBaseUrl(backend, graphql)).toBe(expected);
  });

  it.each([
    ["abc", "reply of 3 characters, not shown"],
    ["", "reply of 0 characters, not shown"],
    ["a😀b", "reply of 3 characters, not shown"],
    ['{"x-desktop-cookie":"hunter2"}', "reply of 30 characters, not shown"],
  ])("a rejected upload's reply %j is told as %j", async (text, expected) => {
    const { describeReply } = await import("./syncBatch");
    expect(describeReply(text)).toBe(expected);
  });
});

// ---- runs against a real HTTP server, with the native commands of a recording fake host ----

// The signed-in user of the runs below.
const USER = "u1";

let host: FakeHost;
let server: TestServer;
let replies: ((req: RecordedRequest) => Reply | Promise<Reply>)[];
let sync: Sync;
let batch: ScreenshotBatchItem[];

const posts = () => server.requests.filter((r) => r.path === "/api/screenshot/sync");
const postedIds = () => posts().map((r) => (r.json as { items: { client_screenshot_id: string }[] }).items.map((i) => i.client_screenshot_id));
const marks = () => host.callsOf("mark_screenshot_synced_with_remote_cmd").map((a) => [a.screenshotId, a.remoteId]);
const failures = () => host.callsOf("record_screenshot_upload_failure_cmd").map((a) => a.screenshotId);
const cleanups = () => host.callsOf("cleanup_old_screenshots_cmd").length;
const reports = () => host.callsOf("report_sentry_event_cmd").map((a) => a.event);

beforeEach(async () => {
  replies = [];
  server = await startServer((req) => (replies.shift() ?? (() => ({ status: 599, body: "unexpected request" })))(req));
  host = installFakeHost();
  vi.resetModules();
  const lib = await import("@/lib");
  await lib.setAccessToken("session-token");
  await lib.setStoredUser({ id: USER });
  sync = await import("./screenshotSync");
  batch = [FULL, SPARSE];
  host.handle("get_unsynced_screenshot_batch_cmd", () => batch);
  host.handle("claim_unowned_screenshots_cmd", () => 0);
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => server.close());

// A clock shortly after FULL was captured, so that no backlog warning shows unless asked for.
const SOON_AFTER = Date.parse("2026-12-14T09:31:00.000Z");
type RunOptions = Partial<Parameters<Sync["syncScreenshotsOnce"]>[0]>;
const run = (options: RunOptions = {}) => sync.syncScreenshotsOnce({ userId: USER, baseUrl: server.url, now: () => SOON_AFTER, ...options });
const accept = (results: unknown[]) => () => ({ body: { results } });

describe("a sync run", () => {
  it("posts the batch with the session token, no cookies, and marks what the backend accepted", async () => {
    const fetchSpy = vi.spyOn(globalThis, "fetch");
    replies.push(
      accept([
        { client_screenshot_id: ID1, id: "r-1", synced: true },
        { client_screenshot_id: ID2, synced: true },
      ]),
    );
    const result = await run();
    expect(result).toEqual({ attempted: 2, synced: 2, failed: 0, skipped: 0, errors: [] });
    const [post] = posts();
    expect(post.method).toBe("POST");
    const { syncRequestBody } = await import("./syncBatch");
    expect(post.body).toBe(syncRequestBody([FULL, SPARSE]));
    expect(post.headers).toMatchObject({ "content-type": "application/json", "x-client-type": "desktop", "x-desktop-cookie": "session-token" });
    expect(post.headers.cookie).toBeUndefined();
    expect(fetchSpy.mock.calls[0][1]).toMatchObject({ credentials: "omit" });
    expect(marks()).toEqual([
      [ID1, "r-1"],
      [ID2, null],
    ]);
    expect(failures()).toEqual([]);
    expect(cleanups()).toBe(1);
    expect(reports()).toEqual([]);
  });

  it("an empty batch posts nothing and cleans nothing", async () => {
    batch = [];
    expect(await run()).toEqual({ attempted: 0, synced: 0, failed: 0, skipped: 0, errors: [] });
    expect(posts()).toEqual([]);
    expect(cleanups()).toBe(0);
  });

  interface Row {
    what: string;
    reply?: (req: RecordedRequest) => Reply | Promise<Reply>;
    prepare?: () => void | Promise<void>;
    options?: RunOptions;
    result: Partial<Awaited<ReturnType<Sync["syncScreenshotsOnce"]>>>;
    marks?: unknown[];
    failures?: unknown[];
    posted?: number;
    cleanup: number;
    report?: Record<string, unknown>;
  }
  const NOT_SYNCED = accept([
    { client_screenshot_id: ID1, synced: false, error: "Timer not found" },
    { client_screenshot_id: ID2, synced: false },
  ]);
  it.each<Row>([
    {
      what: "no session token",
      prepare: async () => (await import("@/lib")).clearAccessToken(),
      result: { aborted: "no-token", attempted: 2, failed: 0, errors: [] },
      posted: 0,
      cleanup: 0,
      report: {
        level: "warning",
        message: "Screenshot sync aborted: no access token",
        tags: { component: "screenshot-sync", reason: "no-token" },
        extra: { pending: 2 },
        dedupeKey: "screenshot-sync:no-token",
      },
    },
    {
      what: "no API base URL",
      options: { baseUrl: null },
      result: { aborted: "no-api-url", failed: 0 },
      posted: 0,
      cleanup: 0,
      report: {
        level: "error",
        message: "Screenshot sync aborted: no API base URL configured",
        tags: { component: "screenshot-sync", reason: "no-api-url" },
        extra: { pending: 2 },
        dedupeKey: "screenshot-sync:no-api-url",
      },
    },
    {
      what: "no reply",
      prepare: async () => void (server.url = await deadUrl()),
      result: { aborted: "offline", failed: 2, synced: 0, errors: [] },
      failures: [ID1, ID2],
      posted: 0,
      cleanup: 0,
    },
    {
      what: "401",
      reply: () => ({ status: 401, body: { error: "Unauthorized" } }),
      result: { aborted: "auth", failed: 2, errors: ["Authentication expired (401)"] },
      cleanup: 0,
      report: {
        level: "warning",
        message: "Screenshot sync rejected with 401",
        tags: { component: "screenshot-sync", reason: "auth" },
        extra: { pending: 2 },
        dedupeKey: "screenshot-sync:auth",
      },
    },
    {
      what: "500",
      reply: () => ({ status: 500, body: "database is down" }),
      result: { failed: 2, errors: ["Batch failed (500)"] },
      failures: [ID1, ID2],
      cleanup: 1,
      report: {
        level: "error",
        message: "Screenshot sync batch failed (500)",
        tags: { component: "screenshot-sync", reason: "batch-rejected", status: "500" },
        extra: { body: "reply of 16 characters, not shown", batchSize: 2 },
        dedupeKey: "screenshot-sync:batch-rejected:500",
      },
    },
    {
      what: "results not synced",
      reply: NOT_SYNCED,
      result: { failed: 2, synced: 0, errors: ["Timer not found"] },
      failures: [ID1, ID2],
      cleanup: 1,
    },
    {
      what: "the local mark fails",
      reply: accept([{ client_screenshot_id: ID1, id: "r-1", synced: true }]),
      prepare: () => host.refuse("mark_screenshot_synced_with_remote_cmd", "database is locked"),
      result: { failed: 1, synced: 0, errors: [`Local mark-synced failed for ${ID1}`] },
      marks: [[ID1, "r-1"]],
      cleanup: 1,
    },
    { what: '{"results": []}', reply: accept([]), result: { failed: 0, synced: 0, errors: [] }, cleanup: 1 },
    { what: "a 2xx reply that is not JSON", reply: () => ({ status: 200, body: "<html>ok</html>" }), result: { failed: 0, synced: 0 }, cleanup: 1 },
    {
      what: "results for screenshots that were not sent",
      reply: accept([
        { client_screenshot_id: "someone-else", id: "r-9", synced: true },
        { client_screenshot_id: ID2, id: 42, synced: true },
      ]),
      result: { synced: 1, failed: 0 },
      marks: [[ID2, "42"]],
      cleanup: 1,
    },
  ])("$what", async (row) => {
    if (row.reply) replies.push(row.reply);
    await row.prepare?.();
    const result = await run(row.options);
    expect(result).toMatchObject({ attempted: 2, skipped: 0, ...row.result });
    if (!row.result.aborted) expect(result.aborted).toBeUndefined();
    expect(marks()).toEqual(row.marks ?? []);
    expect(failures()).toEqual(row.failures ?? []);
    expect(posts()).toHaveLength(row.posted ?? 1);
    expect(cleanups()).toBe(row.cleanup);
    expect(reports()).toEqual(row.report ? [row.report] : []);
  });

  it("a 500 on the first chunk still sends the second; a 401 on the first leaves the second unsent", async () => {
    batch = Array.from({ length: 26 }, (_, i) => item(i, { timer_id: "timer-9" }));
    replies.push(() => ({ status: 500, body: "try later" }), accept([{ client_screenshot_id: "shot-25", id: "r-25", synced: true }]));
    expect(await run()).toMatchObject({ attempted: 26, synced: 1, failed: 25, errors: ["Batch failed (500)"] });
    expect(postedIds().map((ids) => ids.length)).toEqual([25, 1]);
    expect(failures()).toEqual(batch.slice(0, 25).map((i) => i.id));
    expect(marks()).toEqual([["shot-25", "r-25"]]);

    host.calls.length = 0;
    server.requests.length = 0;
    replies.push(() => ({ status: 401, body: "" }));
    expect(await run()).toMatchObject({ attempted: 26, synced: 0, failed: 25, aborted: "auth" });
    expect(posts()).toHaveLength(1);
    expect(failures()).toEqual([]);
    expect(cleanups()).toBe(0);
  });

  it.each([
    ["😀".repeat(600), 600],
    ['{"error":"bad session","x-desktop-cookie":"hunter2"}', 52],
    ["<html>password=hunter2</html>", 29],
  ])("a rejected chunk's reply %j is described by its length in the log and the report, never copied", async (body, length) => {
    replies.push(() => ({ status: 502, statusText: "Bad Gateway", body }));
    await run();
    const told = `reply of ${length} characters, not shown`;
    expect(console.error).toHaveBeenCalledWith(`Screenshot sync failed 502: ${told}`);
    expect(reports()[0]).toMatchObject({ extra: { body: told, batchSize: 2 } });
    expect(JSON.stringify(reports())).not.toMatch(/hunter2|😀/);
  });

  it("screenshots without a server timer id are not sent, and each counts a failed attempt", async () => {
    batch = [item(1, { timer_id: null }), item(2, { timer_id: "" })];
    expect(await run()).toEqual({ attempted: 0, synced: 0, failed: 0, skipped: 2, errors: [] });
    expect(posts()).toEqual([]);
    expect(failures()).toEqual(["shot-1", "shot-2"]);
    expect(console.warn).toHaveBeenCalledWith("Skipping 2 screenshot(s) with no server timer_id");
    expect(reports()).toEqual([
      {
        level: "warning",
        message: "Screenshots queued with no server timer_id",
        tags: { component: "screenshot-sync", reason: "missing-timer-id" },
        extra: { skipped: 2, queued: 2 },
        dedupeKey: "screenshot-sync:missing-timer-id",
      },
    ]);

    // Mixed with sendable ones, the rest still goes.
    host.calls.length = 0;
    batch = [item(1, { timer_id: null }), FULL];
    replies.push(accept([{ client_screenshot_id: ID1, id: "r-1", synced: true }]));
    expect(await run()).toEqual({ attempted: 1, synced: 1, failed: 0, skipped: 1, errors: [] });
    expect(postedIds()).toEqual([[ID1]]);
  });

  it("screenshots of a timer started offline and not yet reconciled wait, with no failed attempt", async () => {
    const offline = (id: string, extra: Record<string, unknown> = {}) => ({
      id,
      action: "ACTIVE",
      startTime: "2026-12-14T09:00:00.000Z",
      attempts: 0,
      totalSeconds: 0,
      origin: "offline",
      userId: "u1",
      ...extra,
    });
    host.store.set(
      "timerQueue",
      JSON.stringify([offline("c-new"), offline("c-pending", { serverId: "E1" }), { ...offline("timer-9"), origin: "server" }]),
    );
    batch = [item(1, { timer_id: "c-new" }), item(2, { timer_id: "c-pending" }), FULL];
    replies.push(accept([{ client_screenshot_id: ID1, id: "r-1", synced: true }]));
    expect(await run()).toEqual({ attempted: 1, synced: 1, failed: 0, skipped: 2, errors: [] });
    expect(postedIds()).toEqual([[ID1]]);
    expect(failures()).toEqual([]);
    expect(reports()).toEqual([]);
  });

  it("asks for the user's screenshots only, passing over held timers, after claiming the unowned ones of the user's timers", async () => {
    const entry = (id: string, userId: string, extra: Record<string, unknown> = {}) => ({
      id,
      action: "STOPPED",
      startTime: "2026-12-14T09:00:00.000Z",
      attempts: 0,
      totalSeconds: 0,
      origin: "offline",
      userId,
      ...extra,
    });
    host.store.set("timerQueue", JSON.stringify([entry("c-mine", USER, { serverId: "E1" }), entry("c-theirs", "u2")]));
    const order: string[] = [];
    host.handle("claim_unowned_screenshots_cmd", () => (order.push("claim"), 3));
    host.handle("get_unsynced_screenshot_batch_cmd", () => (order.push("batch"), batch));
    replies.push(accept([]));
    await run();
    expect(order).toEqual(["claim", "batch"]);
    expect(host.callsOf("claim_unowned_screenshots_cmd")).toEqual([{ userId: USER, timerIds: ["c-mine", "E1"] }]);
    // Every unreconciled offline timer is held, whoever's: the native side already keeps to the user.
    expect(host.callsOf("get_unsynced_screenshot_batch_cmd")).toEqual([{ userId: USER, heldTimerIds: ["c-mine", "c-theirs"] }]);
  });

  // The stored session read as the user's just before a chunk goes (the run's second read, after
  // the one for where to send), and the user signed out meanwhile: the token read before it is
  // theirs no more.
  function signingOutMidway(): RunOptions {
    let current = true;
    let reads = 0;
    return { isCurrent: () => current, sessionUserId: async () => (++reads === 2 && (current = false), USER) };
  }
  it.each<{ what: string; options: RunOptions; stored?: unknown }>([
    { what: "the stored session is another user's", options: {}, stored: { id: "u2" } },
    { what: "no user is stored with the session", options: {}, stored: null },
    { what: "the run's user is no longer signed in", options: { isCurrent: () => false } },
    { what: "the user signs out while the run reads whose the stored session is", options: signingOutMidway() },
  ])("nothing is sent when $what", async ({ options, stored }) => {
    if (stored !== undefined) {
      const lib = await import("@/lib");
      if (stored === null) await lib.clearStoredUser();
      else await lib.setStoredUser(stored);
    }
    const result = await run(options);
    expect(result.aborted).toBe("user-changed");
    expect(posts()).toEqual([]);
    expect(failures()).toEqual([]);
    expect(marks()).toEqual([]);
  });

  it("a user change during a run stops it before the next request", async () => {
    batch = Array.from({ length: 26 }, (_, i) => item(i, { timer_id: "timer-9" }));
    let current = true;
    replies.push(() => {
      current = false; // the user changes while the first chunk is on its way
      return accept([{ client_screenshot_id: "shot-0", id: "r-0", synced: true }])();
    });
    const result = await run({ isCurrent: () => current });
    expect(result).toMatchObject({ attempted: 26, synced: 1, aborted: "user-changed" });
    expect(postedIds().map((ids) => ids.length)).toEqual([25]);
    expect(cleanups()).toBe(0);
  });

  it("without a user nothing is asked for or sent", async () => {
    expect(await run({ userId: "" })).toEqual({ attempted: 0, synced: 0, failed: 0, skipped: 0, errors: [] });
    expect(host.callsOf("get_unsynced_screenshot_batch_cmd")).toEqual([]);
    expect(posts()).toEqual([]);
  });

  const NOW = Date.parse("2026-12-14T12:00:00.000Z");
  it.each<[string, (string | null)[], number | null]>([
    ["3 h 15 min old", ["2026-12-14T11:00:00.000Z", "2026-12-14T08:45:00.000Z", null, "not a time"], 3.3],
    ["exactly 2 h old", ["2026-12-14T10:00:00.000Z"], null],
    ["only unreadable times", [null, "yesterday"], null],
    ["captured in the future", ["2026-12-15T10:00:00.000Z"], null],
  ])("a backlog %s", async (_what, times, hours) => {
    batch = times.map((t, i) => item(i, { capture_time: t }));
    replies.push(accept([]));
    await run({ now: () => NOW });
    const stale = reports().filter((r) => (r as { message: string }).message === "Screenshot upload backlog is not draining");
    if (hours === null) {
      expect(stale).toEqual([]);
    } else {
      expect(stale).toEqual([
        {
          level: "warning",
          message: "Screenshot upload backlog is not draining",
          tags: { component: "screenshot-sync", reason: "stale-backlog" },
          extra: { queued: times.length, oldestAgeHours: hours },
          dedupeKey: "screenshot-sync:stale-backlog",
        },
      ]);
      // The run goes on.
      expect(posts()).toHaveLength(1);
    }
  });

  it("a failure of the run itself is reported, never thrown", async () => {
    host.refuse("get_unsynced_screenshot_batch_cmd", "Failed to fetch unsynced screenshots: database is locked");
    const result = await run();
    expect(result).toEqual({
      attempted: 0,
      synced: 0,
      failed: 0,
      skipped: 0,
      errors: ["Failed to fetch unsynced screenshots: database is locked"],
    });
    expect(console.error).toHaveBeenCalledWith("Failed to sync screenshots:", "Failed to fetch unsynced screenshots: database is locked");
    expect(reports()).toEqual([
      {
        level: "error",
        message: "Screenshot sync threw: Failed to fetch unsynced screenshots: database is locked",
        tags: { component: "screenshot-sync", reason: "unexpected" },
        extra: {},
        dedupeKey: "screenshot-sync:unexpected:Failed to fetch unsynced screenshots: database is locked",
      },
    ]);
  });

  it("a clean-up that fails is only logged; the run does not wait for it", async () => {
    let finish!: () => void;
    host.handle("cleanup_old_screenshots_cmd", () => new Promise<never>((_, reject) => (finish = () => reject("disk busy"))));
    replies.push(accept([]));
    await run();
    expect(cleanups()).toBe(1);
    finish();
    await vi.waitFor(() => expect(console.warn).toHaveBeenCalledWith("Failed to cleanup synced screenshot files:", "disk busy"));
  });
});

describe("claiming earlier screenshots through the backend's timer history", () => {
  const unowned = (timer_id: string, first_capture: string | null, last_capture: string | null = first_capture) => ({
    timer_id,
    first_capture,
    last_capture,
  });
  const queued = (id: string, userId: string, extra: Record<string, unknown> = {}) => ({
    id,
    action: "STOPPED",
    startTime: "2026-12-14T09:00:00.000Z",
    attempts: 0,
    totalSeconds: 0,
    origin: "offline",
    userId,
    ...extra,
  });
  const history =
    (...ids: string[]) =>
    () => ({
      body: {
        data: {
          getTimerHistory: {
            timers: ids.map((id) => ({ id, totalSeconds: 60, startTime: "2026-12-10T08:00:00.000Z", status: "STOPPED", lastResumedAt: null })),
            totalCount: ids.length,
          },
        },
      },
    });
  const historyRequests = () => server.requests.filter((r) => r.path === "/graphql");
  const claims = () => host.callsOf("claim_unowned_screenshots_cmd");
  const runWithClient = async (options: RunOptions = {}) => {
    const lib = await import("@/lib");
    return run({ client: lib.createGraphqlClient({ uri: `${server.url}/graphql` }), ...options });
  };

  it("asks once, under the user's session, about the timers not known as theirs, and claims only the ids the history returns", async () => {
    host.store.set("timerQueue", JSON.stringify([queued("c-mine", USER, { serverId: "E1" })]));
    // E1 is known from the queue: its captures, the earliest and latest of all, do not widen the period.
    host.handle("get_unowned_screenshot_timers_cmd", () => [
      unowned("E1", "2026-11-01T00:00:00.000Z", "2026-12-20T00:00:00.000Z"),
      unowned("srv-mine", "2026-12-10T08:00:00.000Z", "2026-12-12T17:30:00.000Z"),
      unowned("srv-theirs", "2026-12-11T09:00:00.000Z", "2026-12-14T09:29:00.000Z"),
      unowned("srv-no-time", null),
    ]);
    // The history also holds a timer with no unowned screenshots; only listed timers are claimed.
    replies.push(history("srv-mine", "srv-no-time", "srv-elsewhere"), accept([]));
    await runWithClient();

    expect(historyRequests()).toHaveLength(1);
    const [asked] = historyRequests();
    expect(asked!.headers["x-desktop-cookie"]).toBe("session-token");
    expect((asked!.json as { variables: unknown }).variables).toEqual({
      dto: { startDate: "2026-12-03T08:00:00.000Z", endDate: "2026-12-14T09:30:00.000Z", limit: 500 },
    });
    expect(claims()).toEqual([{ userId: USER, timerIds: ["c-mine", "E1", "srv-mine", "srv-no-time"] }]);
    // The run goes on to the upload.
    expect(posts()).toHaveLength(1);
  });

  it.each<{ what: string; listed: unknown; stored?: unknown }>([
    { what: "no screenshot is unowned", listed: [] },
    { what: "the listing gives nothing", listed: null },
    {
      what: "every unowned timer is already known as the user's",
      listed: [unowned("c-mine", "2026-12-14T09:00:00.000Z"), unowned("E1", "2026-12-14T09:10:00.000Z")],
    },
    { what: "no capture time of the unknown timers can be read", listed: [unowned("srv-x", null), unowned("srv-y", "not a time")] },
    { what: "the stored session is another user's", listed: [unowned("srv-x", "2026-12-14T09:00:00.000Z")], stored: { id: "u2" } },
  ])("nothing is asked when $what", async ({ listed, stored }) => {
    host.store.set("timerQueue", JSON.stringify([queued("c-mine", USER, { serverId: "E1" })]));
    host.handle("get_unowned_screenshot_timers_cmd", () => listed);
    if (stored !== undefined) await (await import("@/lib")).setStoredUser(stored);
    replies.push(accept([]));
    await runWithClient();
    expect(historyRequests()).toEqual([]);
    expect(claims()).toEqual([{ userId: USER, timerIds: ["c-mine", "E1"] }]);
  });

  it.each<{ what: string; reply: Reply }>([
    { what: "a GraphQL error", reply: { body: { errors: [{ message: "startDate must be a date", extensions: { code: "BAD_USER_INPUT" } }] } } },
    { what: "a server error", reply: { status: 500, body: "down" } },
    { what: "no history in the reply", reply: { body: { data: { getTimerHistory: null } } } },
  ])("$what from the history claims nothing more and the run goes on", async ({ reply }) => {
    host.store.set("timerQueue", JSON.stringify([queued("c-mine", USER)]));
    host.handle("get_unowned_screenshot_timers_cmd", () => [unowned("srv-mine", "2026-12-14T09:00:00.000Z")]);
    replies.push(() => reply, accept([{ client_screenshot_id: ID1, id: "r-1", synced: true }]));
    const result = await runWithClient();
    expect(historyRequests()).toHaveLength(1);
    expect(claims()).toEqual([{ userId: USER, timerIds: ["c-mine"] }]);
    expect(result).toMatchObject({ attempted: 2, synced: 1 });
    expect(console.warn).toHaveBeenCalledWith("Failed to ask the backend which earlier screenshots are the signed-in user's:", expect.anything());
  });

  it("a listing that fails asks nothing and still claims the user's known timers", async () => {
    host.store.set("timerQueue", JSON.stringify([queued("c-mine", USER)]));
    host.handle("get_unowned_screenshot_timers_cmd", () => {
      throw new Error("Failed to list unowned screenshots: disk I/O error");
    });
    replies.push(accept([]));
    await runWithClient();
    expect(historyRequests()).toEqual([]);
    expect(claims()).toEqual([{ userId: USER, timerIds: ["c-mine"] }]);
  });
});

// An upload the backend takes and never answers ends after two minutes, not a millisecond
// sooner (a batch of images may take a while on a slow link), as one whose connection dropped:
// the screenshots wait for the next run.
describe("a backend that never answers an upload", () => {
  let hung: TestServer;
  beforeEach(async () => {
    hung = await startServer(() => new Promise<Reply>(() => {}));
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  });
  afterEach(async () => {
    vi.useRealTimers();
    await hung.close();
  });

  it("counts as unreachable once the upload's time-out has passed", async () => {
    const { postChunk } = await import("./screenshotSync");
    let settled = false;
    const outcome = postChunk(hung.url, "token", [FULL]);
    void outcome.finally(() => (settled = true));
    // In real time: vi.waitFor would move the faked clock while it waits.
    const deadline = performance.now() + 30_000;
    while (hung.requests.length < 1) {
      if (performance.now() > deadline) throw new Error("The upload never reached the server");
      await new Promise((r) => setImmediate(r));
    }
    await vi.advanceTimersByTimeAsync(120_000 - 1);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await expect(outcome).resolves.toMatchObject({ kind: "unreachable" });
  });
});
