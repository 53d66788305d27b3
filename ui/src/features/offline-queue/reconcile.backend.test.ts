// Reconciliation against the development backend itself: the finished entries and the carried-on
// timer it creates are what the offline queue held, to the second, and nothing is created twice.
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";

import { losingAnswers, signedInClient, startDevBackend, stopDevBackend, type DevBackend, DEV_BACKEND_START_TIMEOUT } from "@/test/devBackend";
import { installFakeHost, type FakeHost } from "@/test/fakeHost";

let backend: DevBackend | undefined;
let host: FakeHost;

beforeAll(async () => {
  backend = await startDevBackend();
}, DEV_BACKEND_START_TIMEOUT);
afterAll(() => stopDevBackend(backend));

// The host holding `queue` as the stored timer queue, each repointing moving `moved` screenshots;
// `reconcile` runs the program's reconciliation with the backend through `client`.
async function holding(queue: Record<string, unknown>[], moved: number) {
  host = installFakeHost({ timerQueue: JSON.stringify(queue) });
  host.handle("remap_screenshot_timer_id_cmd", () => moved);
  vi.spyOn(console, "error").mockImplementation(() => {});
  const lib = await import("@/lib");
  const { reconcileOfflineTimers } = await import("./offlineQueue");
  const { backendReconcileCallbacks } = await import("./backendCalls");
  const reconcile = (client: Awaited<ReturnType<typeof signedInClient>>) => reconcileOfflineTimers(backendReconcileCallbacks(client), "u1");
  return { lib, reconcile };
}

type Row = { id: string; status: string; totalSeconds: number; startTime: string };

// The user's timers at the backend over the day around now, as its history gives them.
async function timerRows(client: Awaited<ReturnType<typeof signedInClient>>): Promise<Row[]> {
  const lib = await import("@/lib");
  const now = Date.now();
  const reply = await client.query({
    query: lib.TIMER_HISTORY,
    variables: { dto: { startDate: new Date(now - 86_400_000).toISOString(), endDate: new Date(now + 86_400_000).toISOString(), limit: 500 } },
    fetchPolicy: "network-only",
  });
  return reply.data.getTimerHistory.timers as Row[];
}

describe("against the development backend", () => {
  it("a stopped and a running offline timer become two finished entries and one running timer", async () => {
    const now = Date.now();
    const iso = (secondsAgo: number) => new Date(now - secondsAgo * 1000).toISOString();
    const entry = (id: string, fields: Record<string, unknown>) => ({ id, attempts: 0, origin: "offline", userId: "u1", ...fields });
    const { lib, reconcile } = await holding(
      [
        entry("c1", { action: "STOPPED", startTime: iso(7200), totalSeconds: 3600, note: "Offline morning" }),
        entry("c2", { action: "RESUME", startTime: iso(60), totalSeconds: 540 }),
      ],
      1,
    );
    const client = await signedInClient(backend!);

    // The demo account comes with a history of its own; only what reconciliation adds counts.
    const historyNow = async () => {
      const reply = await client.query({
        query: lib.TIMER_HISTORY,
        variables: { dto: { startDate: iso(86_400), endDate: new Date(now + 86_400_000).toISOString(), limit: 500 } },
        fetchPolicy: "network-only",
      });
      return reply.data.getTimerHistory.timers as { id: string; status: string; totalSeconds: number; startTime: string }[];
    };
    const seeded = new Set((await historyNow()).map((t) => t.id));

    const results = await reconcile(client);
    expect(results).toEqual([
      { clientTimerId: "c1", serverTimerId: expect.any(String), screenshotsRepointed: 1 },
      {
        clientTimerId: "c2",
        serverTimerId: expect.any(String),
        // Each of its two stretches, and the carrying timer.
        screenshotsRepointed: 3,
        runningTimerId: expect.any(String),
        bookedSeconds: expect.any(Number),
      },
    ]);
    // Once handed on, a second run sends nothing.
    expect(await reconcile(client)).toEqual([]);

    const timers = (await historyNow()).filter((t) => !seeded.has(t.id));
    const byId = (id: string | null | undefined) => timers.find((t) => t.id === id);
    expect(timers).toHaveLength(4);
    expect(byId(results[0].serverTimerId)).toMatchObject({ status: "STOPPED", totalSeconds: 3600, startTime: iso(10_800) });
    // 540 s before the resume, then the 60 s since, up to the moment of the run: apart.
    expect(timers.find((t) => t.startTime === iso(600))).toMatchObject({ status: "STOPPED", totalSeconds: 540 });
    const second = byId(results[1].serverTimerId)!;
    expect(second).toMatchObject({ status: "STOPPED", startTime: iso(60) });
    expect(second.totalSeconds).toBeGreaterThanOrEqual(60);
    expect(second.totalSeconds).toBeLessThan(60 + (Date.now() - now) / 1000 + 1);
    expect(byId(results[1].runningTimerId)).toMatchObject({ status: "ACTIVE" });
    const open = await client.query({ query: lib.ACTIVE_TIMER, fetchPolicy: "network-only" });
    expect(open.data.activeTimer).toMatchObject({ id: results[1].runningTimerId, status: "ACTIVE" });
  });

  it("a finished entry whose reply was lost is found at the next run, not made twice", async () => {
    const now = Date.now();
    const iso = (secondsAgo: number) => new Date(now - secondsAgo * 1000).toISOString();
    const { lib, reconcile } = await holding(
      [{ id: "c3", action: "STOPPED", startTime: iso(3 * 86_400), totalSeconds: 1234, attempts: 0, origin: "offline", userId: "u1" }],
      2,
    );
    // The backend does the work; the connection breaks before its answer arrives.
    let dropAnswers = true;
    const client = await signedInClient(
      backend!,
      losingAnswers((body) => dropAnswers && body.includes("CreateTimerEntry")),
    );

    const first = await reconcile(client);
    expect(first).toEqual([expect.objectContaining({ clientTimerId: "c3", serverTimerId: null })]);
    dropAnswers = false;
    const second = await reconcile(client);
    expect(second).toEqual([{ clientTimerId: "c3", serverTimerId: expect.any(String), screenshotsRepointed: 2 }]);

    const history = await client.query({
      query: lib.TIMER_HISTORY,
      variables: { dto: { startDate: iso(4 * 86_400), endDate: iso(2 * 86_400), limit: 500 } },
      fetchPolicy: "network-only",
    });
    const made = (history.data.getTimerHistory.timers as { id: string; totalSeconds: number }[]).filter((t) => t.totalSeconds === 1234);
    expect(made).toEqual([expect.objectContaining({ id: second[0].serverTimerId })]);
  });

  it("a switch made to book offline work drops the lists kept for the organization active before", async () => {
    host = installFakeHost({});
    const lib = await import("@/lib");
    const { backendReconcileCallbacks } = await import("./backendCalls");
    const client = await signedInClient(backend!);
    type Me = { me: { activeOrganizationId: string; organizations: { id: string; name: string }[] } };
    const { me } = (await client.query<Me>({ query: lib.GET_ORGANIZATIONS, fetchPolicy: "network-only" })).data;
    const other = me.organizations.find((o) => o.id !== me.activeOrganizationId)!;
    // Asked as the start dialog asks: from the kept answer when there is one.
    const taskNames = async () =>
      ((await client.query({ query: lib.GET_ALL_TASK, variables: { dto: { name: "" } } })).data.getAllTask.tasks as { name: string }[])
        .map((t) => t.name)
        .sort();
    const before = await taskNames();

    await backendReconcileCallbacks(client).switchOrganization(other.id);
    const after = await taskNames();
    expect(after).not.toEqual(before);
    expect(after).toEqual(["Edit photo set", "Logo concepts", "Style guide"]);
  });

  // The carrying timer's start goes through at the backend, but its answer is lost: the next run
  // looks for the timer that start made and takes it up. Starting another would stop the first
  // (the backend ends whatever timer is open) and leave the person a timer they never ran.
  it("a running timer whose carrying start was answered too late is taken up by the next run, not started twice", async () => {
    const now = Date.now();
    const iso = (secondsAgo: number) => new Date(now - secondsAgo * 1000).toISOString();
    const { lib, reconcile } = await holding(
      [{ id: "c4", action: "ACTIVE", startTime: iso(120), totalSeconds: 0, attempts: 0, origin: "offline", userId: "u1" }],
      0,
    );
    let dropAnswers = true;
    const client = await signedInClient(
      backend!,
      losingAnswers((body) => dropAnswers && body.includes("StartTimer")),
    );
    const historyNow = async () => {
      const reply = await client.query({
        query: lib.TIMER_HISTORY,
        variables: { dto: { startDate: iso(86_400), endDate: new Date(now + 86_400_000).toISOString(), limit: 500 } },
        fetchPolicy: "network-only",
      });
      return reply.data.getTimerHistory.timers as { id: string; status: string; startTime: string }[];
    };
    const seeded = new Set((await historyNow()).map((t) => t.id));

    const first = await reconcile(client);
    expect(first).toEqual([expect.objectContaining({ clientTimerId: "c4", error: expect.any(String) })]);
    dropAnswers = false;
    const second = await reconcile(client);
    expect(second).toEqual([expect.objectContaining({ clientTimerId: "c4", runningTimerId: expect.any(String) })]);

    // The stretch before the start, and the one timer started: open, carrying the entry.
    const made = (await historyNow()).filter((t) => !seeded.has(t.id));
    expect(made.map((t) => t.status).sort()).toEqual(["ACTIVE", "STOPPED"]);
    expect(made.find((t) => t.status === "ACTIVE")?.id).toBe(second[0].runningTimerId);
    expect(made.find((t) => t.status === "STOPPED")?.startTime).toBe(iso(120));
  }, 60_000);

  // A timer paused at the backend and resumed offline 20 s ago; back online, the booking of that
  // stretch is answered 500, and the person works on and stops. Once the backend takes the
  // booking, the stretch and the timer's own count hold the seconds worked once: the backend's
  // timer never counts while the stretch before it waits to be booked.
  it("a stretch whose booking fails at the hand-over is booked once with the stop that follows, nothing counted twice", async () => {
    host = installFakeHost({});
    vi.spyOn(console, "error").mockImplementation(() => {});
    const lib = await import("@/lib");
    const q = await import("./offlineQueue");
    const { backendSettleCallbacks } = await import("./backendCalls");
    let failBookings = true;
    const client = lib.createGraphqlClient({
      uri: `${backend!.url}/graphql`,
      fetch: (...a) =>
        failBookings && String(a[1]?.body).includes("CreateTimerEntry")
          ? Promise.resolve(new Response(JSON.stringify({ errors: [{ message: "Internal server error" }] }), { status: 500 }))
          : fetch(...a),
    });
    const login = await client.mutate({ mutation: lib.LOGIN, variables: { input: { email: backend!.email, password: backend!.password } } });
    await lib.setAccessToken(login.data.login.setCookieHeader);
    const started = await client.mutate<{ startTimer: { id: string } }>({ mutation: lib.START_TIMER, variables: { dto: {} } });
    const id = started.data!.startTimer.id;
    await client.mutate({ mutation: lib.PAUSE_TIMER });
    const timers = () => timerRows(client);
    const countedBefore = (await timers()).find((t) => t.id === id)!.totalSeconds;
    const resumedAt = new Date(Date.now() - 20_000).toISOString();
    const entry = { id, action: "RESUME", startTime: resumedAt, attempts: 0, totalSeconds: countedBefore, origin: "server", userId: "u1" };
    host.store.set("timerQueue", JSON.stringify([{ ...entry, serverStatus: "PAUSED", actions: [{ action: "RESUME", at: resumedAt }] }]));
    const callbacks = backendSettleCallbacks(client);

    await expect(q.settleServerEntries(callbacks, "u1")).rejects.toThrow();
    // Worked on for a few seconds more: any of them the backend's timer counted would show.
    await new Promise((r) => setTimeout(r, 2500));
    const stopFrom = Date.now();
    expect(await q.enqueueBehind("STOPPED", undefined, id, "u1")).toBe(true);
    const stopTo = Date.now();
    failBookings = false;
    await q.settleServerEntries(callbacks, "u1");
    expect(await q.holdsWorkAhead("u1")).toBe(false);

    const rows = await timers();
    const stretch = rows.filter((t) => t.startTime === resumedAt);
    expect(stretch).toEqual([expect.objectContaining({ status: "STOPPED" })]);
    expect(rows.find((t) => t.id === id)).toMatchObject({ status: "STOPPED" });
    const booked = stretch[0].totalSeconds + rows.find((t) => t.id === id)!.totalSeconds - countedBefore;
    const worked = [(stopFrom - Date.parse(resumedAt)) / 1000, (stopTo - Date.parse(resumedAt)) / 1000];
    // Whole seconds at the backend: each of the two may lose a fraction.
    expect(booked).toBeGreaterThanOrEqual(Math.floor(worked[0]) - 2);
    expect(booked).toBeLessThanOrEqual(Math.ceil(worked[1]));
  }, 60_000);
});

// A timer action whose request got no answer is kept in the queue at the moment of the click
// (see keepAction and startThroughQueue). The backend did it or not; the next sync run reads
// which before it sends anything, so that the backend ends where the person left it, each
// action carried out once and no second of the timer booked twice.
describe("an action whose answer was lost", () => {
  type Client = Awaited<ReturnType<typeof signedInClient>>;
  const sent: string[] = [];

  async function setUp() {
    host = installFakeHost({});
    host.handle("handle_timer_action", () => null);
    host.handle("remap_screenshot_timer_id_cmd", () => 0);
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
    sent.length = 0;
    const client = await signedInClient(backend!, (...a) => {
      const op = /"operationName":"(\w+)"/.exec(String(a[1]?.body))?.[1];
      if (op) sent.push(op);
      return fetch(...a);
    });
    const lib = await import("@/lib");
    const q = await import("./offlineQueue");
    const calls = await import("./backendCalls");
    // Whatever an earlier case left open at the backend is stopped first.
    await client.mutate({ mutation: lib.STOP_TIMER }).catch(() => {});
    const timers = () => timerRows(client);
    const sync = async () => {
      await q.settleServerEntries(calls.backendSettleCallbacks(client), "u1");
      await q.reconcileOfflineTimers(calls.backendReconcileCallbacks(client), "u1");
      await q.processQueue("u1");
    };
    const active = async () => (await calls.backendSettleCallbacks(client).activeTimer()) as Row | null;
    return { lib, q, client, timers, sync, active };
  }

  // The backend's timer as the program keeps it for offline use, read now.
  async function kept(q: typeof import("./offlineQueue"), client: Client, lib: typeof import("@/lib")) {
    const reply = await client.query({ query: lib.ACTIVE_TIMER, fetchPolicy: "network-only" });
    await q.storeOnlineData(reply.data.activeTimer, "u1");
    return reply.data.activeTimer as Row;
  }

  // A timer paused at the backend, kept in the queue, and resumed here offline `msAgo` before now.
  async function resumedOffline(msAgo: number) {
    const { lib, q, client, timers } = await setUp();
    await client.mutate({ mutation: lib.START_TIMER, variables: { dto: {} } });
    await client.mutate({ mutation: lib.PAUSE_TIMER });
    const timer = await kept(q, client, lib);
    const earlier = await timers();
    const countedBefore = earlier.find((t) => t.id === timer.id)!.totalSeconds;
    await q.putOnEnqueue("u1");
    const resumedAt = new Date(Date.now() - msAgo).toISOString();
    expect(await q.enqueue("RESUME", "u1", { id: timer.id, at: resumedAt })).toBe(true);
    return { lib, q, client, timers, timer, earlier, countedBefore, resumedAt };
  }

  // [case, the status before, the action, its operation, whether the backend carried it out,
  //  the status it must end in]
  it.each<[string, "ACTIVE" | "PAUSED", "PAUSED" | "RESUME" | "STOPPED", string, boolean, string | null]>([
    ["a pause carried out", "ACTIVE", "PAUSED", "PauseTimer", true, "PAUSED"],
    ["a pause dropped", "ACTIVE", "PAUSED", "PauseTimer", false, "PAUSED"],
    ["a resume carried out", "PAUSED", "RESUME", "ResumeTimer", true, "ACTIVE"],
    ["a resume dropped", "PAUSED", "RESUME", "ResumeTimer", false, "ACTIVE"],
    ["a stop carried out", "ACTIVE", "STOPPED", "StopTimer", true, null],
    ["a stop dropped", "ACTIVE", "STOPPED", "StopTimer", false, null],
  ])(
    "%s: sent only if the backend has not done it",
    async (_case, before, action, op, carriedOut, after) => {
      const { lib, q, client, timers, sync, active } = await setUp();
      await client.mutate({ mutation: lib.START_TIMER, variables: { dto: {} } });
      if (before === "PAUSED") await client.mutate({ mutation: lib.PAUSE_TIMER });
      const timer = await kept(q, client, lib);
      const earlier = await timers();
      const countedBefore = earlier.find((t) => t.id === timer.id)!.totalSeconds;
      const clickedAt = new Date().toISOString();
      if (carriedOut) await client.mutate({ mutation: { PAUSED: lib.PAUSE_TIMER, RESUME: lib.RESUME_TIMER, STOPPED: lib.STOP_TIMER }[action] });
      expect(await q.keepAction(action, timer.id, "u1", clickedAt)).toBe(true);
      if (action === "STOPPED") expect(await q.stopKept(timer.id, "u1")).toBe(true);
      sent.length = 0;
      await sync();

      expect(sent.filter((s) => s === op)).toHaveLength(carriedOut ? 0 : 1);
      expect(await q.holdsWorkAhead("u1")).toBe(false);
      const open = await active();
      expect(open?.status ?? null).toBe(after);
      // Nothing was booked beside the timer for the moment between the click and the backend's own
      // resume: at most the second the two clocks part by.
      const rows = await timers();
      const beside = rows.filter((t) => t.id !== timer.id && !earlier.some((e) => e.id === t.id));
      expect(beside.reduce((sum, t) => sum + t.totalSeconds, 0)).toBeLessThanOrEqual(1);
      if (after) expect(rows.find((t) => t.id === timer.id)!.totalSeconds).toBeGreaterThanOrEqual(countedBefore);
    },
    60_000,
  );

  it.each<[string, boolean]>([
    ["a start carried out is taken up, not made twice", true],
    ["a start dropped is sent again", false],
  ])(
    "%s",
    async (_case, carriedOut) => {
      const { lib, q, client, sync, active } = await setUp();
      const clickedAt = new Date().toISOString();
      let made: string | undefined;
      if (carriedOut) made = (await client.mutate({ mutation: lib.START_TIMER, variables: { dto: {} } })).data.startTimer.id;
      expect(await q.startThroughQueue({ at: clickedAt, startingAt: clickedAt }, "u1")).toBe(true);
      sent.length = 0;
      await sync();

      expect(sent.filter((s) => s === "StartTimer")).toHaveLength(carriedOut ? 0 : 1);
      const open = await active();
      expect(open?.status).toBe("ACTIVE");
      if (made) expect(open?.id).toBe(made);
      // The queue holds the carrying timer, nothing more to hand on.
      expect(await q.holdsWorkAhead("u1")).toBe(false);
      await client.mutate({ mutation: lib.STOP_TIMER });
    },
    60_000,
  );

  // The stretch worked offline beside a paused timer is booked when the connection returns; its
  // answer is lost, the person stops meanwhile, and the answer of the rest is lost too.
  it("a stretch whose booking and then its rest lose their answers, a stop between, is booked once", async () => {
    const { q, timers, timer, earlier, countedBefore, resumedAt } = await resumedOffline(20_000);
    let dropBookings = true;
    const losing = await signedInClient(
      backend!,
      losingAnswers((body) => dropBookings && body.includes("CreateTimerEntry")),
    );
    const calls = await import("./backendCalls");
    const settle = () => q.settleServerEntries(calls.backendSettleCallbacks(losing), "u1");

    await expect(settle()).rejects.toThrow();
    await new Promise((r) => setTimeout(r, 1500));
    const stopAt = new Date().toISOString();
    expect(await q.enqueueBehind("STOPPED", undefined, timer.id, "u1", stopAt)).toBe(true);
    await expect(settle()).rejects.toThrow();
    dropBookings = false;
    await settle();
    expect(await q.holdsWorkAhead("u1")).toBe(false);

    const rows = await timers();
    // The entries booked by this case: the ones the backend did not hold before it.
    const beside = rows.filter((t) => t.id !== timer.id && !earlier.some((e) => e.id === t.id));
    const booked = beside.reduce((sum, t) => sum + t.totalSeconds, 0) + rows.find((t) => t.id === timer.id)!.totalSeconds - countedBefore;
    const worked = (Date.parse(stopAt) - Date.parse(resumedAt)) / 1000;
    // Whole seconds at the backend: each of the two bookings rounds its own fraction, up or down.
    expect(booked).toBeGreaterThanOrEqual(Math.floor(worked) - 2);
    expect(booked, JSON.stringify(beside)).toBeLessThanOrEqual(Math.ceil(worked) + 1);
  }, 60_000);

  // The person stops while the run books the stretch worked offline: the backend's timer is not
  // resumed behind the stop, and the stretch ends at the stop's click.
  it("a stop given while the run books the stretch: the backend's timer is not resumed, the stretch ends at the click", async () => {
    const { q, client, timers, timer, earlier, countedBefore, resumedAt } = await resumedOffline(10_000);
    const calls = await import("./backendCalls");
    const stopAt = new Date().toISOString();
    sent.length = 0;
    await q.settleServerEntries({ ...calls.backendSettleCallbacks(client), stoppedHere: (id) => id === timer.id }, "u1");
    expect(sent).not.toContain("ResumeTimer");
    expect(await q.enqueueBehind("STOPPED", undefined, timer.id, "u1", stopAt)).toBe(true);
    await q.settleServerEntries(calls.backendSettleCallbacks(client), "u1");
    expect(sent).not.toContain("ResumeTimer");
    expect(await q.holdsWorkAhead("u1")).toBe(false);

    const rows = await timers();
    expect(rows.find((t) => t.id === timer.id)).toMatchObject({ status: "STOPPED", totalSeconds: countedBefore });
    const beside = rows.filter((t) => t.id !== timer.id && !earlier.some((e) => e.id === t.id));
    const booked = beside.reduce((sum, t) => sum + t.totalSeconds, 0);
    const worked = (Date.parse(stopAt) - Date.parse(resumedAt)) / 1000;
    expect(booked, JSON.stringify(beside)).toBeGreaterThanOrEqual(Math.floor(worked) - 2);
    expect(booked, JSON.stringify(beside)).toBeLessThanOrEqual(Math.ceil(worked) + 1);
  }, 60_000);
});
