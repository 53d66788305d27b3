import { ApolloProvider } from "@apollo/client";
import { act, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { toast } from "sonner";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import { installFakeHost, type FakeHost } from "@/test/fakeHost";
import { startServer, type Reply, type TestServer } from "@/test/httpServer";
import { logRenders } from "@/test/renderLog";
import { DEMO_USER as ME } from "@/test/users";
import { WARM_UP_TIMEOUT, warmUp } from "@/test/renderApp";

type Lib = typeof import("@/lib");
type Auth = typeof import("@/features/auth");
type Timer = typeof import("@/features/timer");
type Ctx = ReturnType<Timer["useTimer"]>;
type GraphqlHandler = (variables: Record<string, unknown>) => Reply | Promise<Reply>;

const T0 = Date.parse("2026-03-02T09:00:00.000Z");
const UNREACHABLE = "Could not reach the server. Check your connection and try again.";
const ISO = (ms: number) => new Date(ms).toISOString();

// A timer as the running-timer selection answers it.
function srv(fields: Record<string, unknown> = {}) {
  return {
    id: "srv-1",
    status: "ACTIVE",
    startTime: ISO(T0 - 3_600_000),
    lastResumedAt: null,
    totalSeconds: 0,
    note: "Writing",
    task: { id: "task-1", name: "Docs", __typename: "Task" },
    project: { id: "p1", name: "Site", __typename: "Project" },
    client: null,
    __typename: "Timer",
    ...fields,
  };
}
// ActiveTimer selects no task, project or client.
function active(fields: Record<string, unknown> = {}) {
  const { task: _t, project: _p, client: _c, ...rest } = srv(fields);
  return rest;
}
const stopped = {
  clientId: null,
  createdAt: ISO(T0),
  endTime: ISO(T0),
  id: "srv-1",
  note: null,
  projectId: null,
  startTime: ISO(T0),
  status: "STOPPED",
  taskId: "task-1",
  totalSeconds: 60,
  userId: "u1",
  __typename: "Timer",
};
const data = (d: unknown): Reply => ({ body: { data: d } });
const gqlError = (message: string): Reply => ({ body: { data: null, errors: [{ message }] } });

let host: FakeHost;
let server: TestServer;
let graphql: Record<string, GraphqlHandler>;
let log: string[];
let online: boolean;
let ctx: Ctx;
let auth: ReturnType<Auth["useAuth"]>;

// The interface's modules are transformed once, under their own ceiling, before the first test.
beforeAll(warmUp, WARM_UP_TIMEOUT);
beforeEach(async () => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"], now: T0 });
  log = [];
  online = true;
  graphql = {
    Me: () => data({ me: ME }),
    ActiveTimer: () => data({ activeTimer: null }),
    Logout: () => data({ logout: true }),
  };
  server = await startServer((req) => {
    if (req.path.startsWith("/api/auth")) return { body: {} };
    const { operationName, variables } = req.json as { operationName: string; variables: Record<string, unknown> };
    if (operationName !== "Me") log.push(operationName);
    return graphql[operationName]?.(variables) ?? { status: 500, body: { errors: [{ message: `no ${operationName}` }] } };
  });
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(toast, "success");
  vi.spyOn(toast, "warning");
  vi.spyOn(toast, "error");
});
afterEach(async () => {
  vi.useRealTimers();
  await server.close();
});

// Lets host answers, backend replies and React updates through until `check` holds.
async function until(check: () => void | Promise<void>) {
  const deadline = performance.now() + 10_000;
  for (;;) {
    await act(async () => {
      for (let i = 0; i < 5; i++) await new Promise((r) => setImmediate(r));
    });
    try {
      await check();
      return;
    } catch (e) {
      if (performance.now() > deadline) throw e;
    }
  }
}

async function advance(ms: number) {
  await act(() => vi.advanceTimersByTimeAsync(ms));
}

// The commands the controller sends the host (not the store, events or reports, nor the
// native take-up of each timer applied, which the tests of a restored timer follow).
const NOT_LOGGED = /^plugin:|_sentry_|^mirror_signed_in_user$|^check_network$|^restore_timer$/;

async function storeWithToken(extra: Record<string, unknown> = {}) {
  const h = installFakeHost();
  vi.resetModules();
  const l: Lib = await import("@/lib");
  await l.setAccessToken("session-token");
  return { ...Object.fromEntries(h.store), ...extra };
}

let inflight = 0;

interface OpenOptions {
  store?: Record<string, unknown>;
  prepare?: (h: FakeHost) => void;
  // Shows the home screen inside the providers too.
  home?: boolean;
  // How long the client waits for an answer, when not its usual time-out.
  requestTimeoutMs?: number;
}

// The host and the providers, not yet signed in: the start-up check and the first probe run.
async function open({ store = {}, prepare, home = false, requestTimeoutMs }: OpenOptions = {}) {
  const initial = await storeWithToken(store);
  host = installFakeHost(initial);
  host.handle("check_network", () => online);
  const invoke = host.invoke.bind(host);
  host.invoke = ((cmd: string, args?: Record<string, unknown>) => {
    if (!NOT_LOGGED.test(cmd)) log.push(cmd);
    return invoke(cmd, args);
  }) as FakeHost["invoke"];
  prepare?.(host);
  vi.resetModules();
  const lib: Lib = await import("@/lib");
  const authMod: Auth = await import("@/features/auth");
  const timer: Timer = await import("@/features/timer");
  const HomeScreen = home ? (await import("@/features/home")).HomeScreen : null;
  // Counts requests on their way, so that waiting for quiet also waits for the backend.
  const counted: typeof fetch = async (...a) => {
    inflight++;
    try {
      const reply = await fetch(...a);
      const body = await reply.text();
      return new Response(body, { status: reply.status, statusText: reply.statusText, headers: reply.headers });
    } finally {
      inflight--;
    }
  };
  const client = lib.createGraphqlClient({ uri: `${server.url}/graphql`, fetch: counted, timeoutMs: requestTimeoutMs });
  function Probe() {
    ctx = timer.useTimer();
    auth = authMod.useAuth();
    return null;
  }
  return render(
    <ApolloProvider client={client}>
      <authMod.AuthProvider authClient={lib.createAuthClient(server.url)}>
        <timer.TimerProvider>
          <Probe />
          {HomeScreen && (
            <MemoryRouter>
              <HomeScreen />
            </MemoryRouter>
          )}
        </timer.TimerProvider>
      </authMod.AuthProvider>
    </ApolloProvider>,
  );
}

// Mounts the providers signed in, and lets the first probe and sync run finish.
async function mount(options: Parameters<typeof open>[0] = {}) {
  const view = await open(options);
  await until(() => expect(auth.user).toEqual(ME));
  await firstRun();
  return view;
}

// The sync run that follows a change, 500 ms later.
async function firstRun() {
  await idle();
  await advance(500);
  await idle();
}

// Waits until nothing the controller started is still on its way: no request open, and no
// new host call or backend operation for two rounds.
async function idle() {
  let seen = -1;
  let quietRounds = 0;
  await until(() => {
    const now = log.length + host.calls.length;
    quietRounds = now === seen && inflight === 0 ? quietRounds + 1 : 0;
    seen = now;
    expect(quietRounds).toBeGreaterThanOrEqual(2);
  });
}

// Lets the clock run to each wait in turn, counted from the try before, which went out at the
// clock's present moment: the next try goes out at its wait's end, not a millisecond sooner.
// `tries` counts the tries made so far.
async function triedAfter(tries: () => number, seconds: number[]) {
  for (const s of seconds) {
    const before = tries();
    await advance(s * 1000 - 1);
    await idle();
    expect(tries(), `a try sooner than ${s} s`).toBe(before);
    await advance(1);
    await until(() => expect(tries(), `no try after ${s} s`).toBe(before + 1));
    await idle();
  }
}

async function act$<T>(run: () => Promise<T>): Promise<T> {
  let out!: T;
  await act(async () => {
    out = await run();
  });
  await idle();
  return out;
}

const toasts = () => (["success", "warning", "error"] as const).flatMap((kind) => vi.mocked(toast[kind]).mock.calls.map((c) => [kind, c[0]]));
const state = () => ({ isActive: ctx.isActive, isPaused: ctx.isPaused, elapsedTime: ctx.elapsedTime });
// The capture is started for the signed-in user, whose screenshots it takes.
const captureStart = (timerId: string) => ({ timerId, userId: "u1", minInterval: 120, maxInterval: 600 });
const onlineData = () => (host.saved.OnlineData === undefined ? undefined : JSON.parse(host.saved.OnlineData as string));

// A signed-in controller showing the server's running timer.
async function running(fields: Record<string, unknown> = {}) {
  graphql.ActiveTimer = () => data({ activeTimer: active(fields) });
  await mount();
  log.length = 0;
  vi.mocked(toast.success).mockClear();
}

describe("start", () => {
  it("runs StartTimer, then start_timer, then the capture; shows the new timer and keeps it for offline use", async () => {
    await mount();
    log.length = 0;
    let variables: unknown;
    graphql.StartTimer = (v) => ((variables = v), data({ startTimer: srv({ startTime: ISO(T0) }) }));
    await act$(() => ctx.startTimer({ note: "Writing", taskId: "task-1" }));
    expect(variables).toEqual({ dto: { note: "Writing", taskId: "task-1" } });
    expect(log).toEqual(["StartTimer", "start_timer", "start_screenshot_capture"]);
    expect(host.callsOf("start_screenshot_capture")).toEqual([captureStart("srv-1")]);
    expect(state()).toEqual({ isActive: true, isPaused: false, elapsedTime: 0 });
    expect(ctx.activeTimer).toMatchObject({ id: "srv-1", task: { id: "task-1", name: "Docs" } });
    expect(ctx.startTime).toBe(ISO(T0));
    expect(toasts()).toEqual([["success", "Timer started successfully!"]]);
    // Kept with its task and project, so that the card keeps them offline.
    expect(onlineData()).toEqual({
      id: "srv-1",
      action: "ACTIVE",
      startTime: ISO(T0),
      attempts: 0,
      totalSeconds: 0,
      note: "Writing",
      origin: "server",
      userId: "u1",
      task: { id: "task-1", name: "Docs" },
      project: { id: "p1", name: "Site" },
      readAt: ISO(T0 + 500),
    });
  });

  it.each<[string, () => Reply, ((h: FakeHost) => void) | null, string[], string]>([
    ["a reply without a timer", () => data({ startTimer: null }), null, ["StartTimer"], "Failed to start timer: Invalid response from server"],
    ["a GraphQL error", () => gqlError("Task not found"), null, ["StartTimer"], "Task not found"],
    [
      "a refused start_timer (its text is not shown)",
      () => data({ startTimer: srv() }),
      (h) => h.refuse("start_timer", "Timer is already running."),
      ["StartTimer", "start_timer"],
      "Failed to start timer. Please try again.",
    ],
  ])("%s: error toast, state stopped", async (_what, reply, prepare, sent, shown) => {
    await mount();
    log.length = 0;
    graphql.StartTimer = reply;
    prepare?.(host);
    await act$(() => ctx.startTimer({ taskId: "task-1" }));
    expect(log).toEqual(sent);
    expect(state()).toEqual({ isActive: false, isPaused: false, elapsedTime: 0 });
    expect(toasts()).toEqual([["error", shown]]);
    expect(console.error).toHaveBeenCalledWith("Failed to start timer:", expect.anything());
  });

  it("after a refused start_timer the server's timer can still be stopped", async () => {
    await mount();
    graphql.StartTimer = () => data({ startTimer: srv() });
    graphql.StopTimer = () => data({ stopTimer: stopped });
    host.refuse("start_timer", "Timer is already running.");
    await act$(() => ctx.startTimer({ taskId: "task-1" }));
    log.length = 0;
    expect(await act$(() => ctx.stopTimer(""))).toBe(true);
    expect(log).toContain("StopTimer");
  });
});

describe("stop", () => {
  it("runs StopTimer, stops the capture and the native timer, resets, forgets the kept timer", async () => {
    await running({ totalSeconds: 30 });
    let answer!: () => void;
    graphql.StopTimer = () => new Promise((r) => (answer = () => r(data({ stopTimer: stopped }))));
    const result = ctx.stopTimer("done");
    await until(() => expect(ctx.isStoppingTimer).toBe(true));
    answer();
    expect(await act$(() => result)).toBe(true);
    expect(ctx.isStoppingTimer).toBe(false);
    // The capture and the native timer stop at the click, before the backend answers.
    expect(log).toEqual(["stop_screenshot_capture", "stop_timer", "StopTimer"]);
    expect(JSON.parse((host.saved.timerQueue as string) ?? "[]")).toEqual([]);
    expect(ctx.isActive).toBe(false);
    expect(ctx.isPaused).toBe(false);
    expect(ctx.activeTimer).toBeNull();
    expect(toasts()).toContainEqual(["success", "Timer stopped successfully!"]);
    expect(host.saved.OnlineData).toBeUndefined();
    // Nothing is left to stop.
    log.length = 0;
    expect(await act$(() => ctx.stopTimer(""))).toBe(true);
    expect(log).toEqual([]);
    expect(console.warn).toHaveBeenCalledWith("No active timer to stop");
  });

  it("a refused stop_timer after the backend stopped is only a warning", async () => {
    await running();
    graphql.StopTimer = () => data({ stopTimer: stopped });
    host.refuse("stop_timer", "Timer is already stopped.");
    expect(await act$(() => ctx.stopTimer(""))).toBe(true);
    expect(console.warn).toHaveBeenCalledWith("invoke(stop_timer) warning:", "Timer is already stopped.");
    expect(toasts()).toContainEqual(["success", "Timer stopped successfully!"]);
  });

  // Whatever the backend answers, the timer is stopped here at the click. A stop the backend
  // refused otherwise than as done already stays kept in the queue, for the sync run to send
  // once it has read the backend's timer again.
  it.each<[string, Reply, boolean, [string, string]]>([
    ["NO_ACTIVE_TIMER in capitals", gqlError("NO_ACTIVE_TIMER"), false, ["warning", "Timer was already stopped. State has been synced."]],
    ["'No active timer found'", gqlError("No active timer found"), false, ["warning", "Timer was already stopped. State has been synced."]],
    ["another error", gqlError("Database unavailable"), true, ["error", "Database unavailable"]],
    // The sync run's stop, answered the same, is taken as sent.
    ["a reply without stopTimer", data({ stopTimer: null }), false, ["error", "Failed to stop timer: Invalid response from server"]],
    [
      "a server error, no answer of the backend's own",
      { status: 503, body: { message: "Service Unavailable" } },
      true,
      ["warning", "You're offline. Timer will stop when connection is restored."],
    ],
  ])("%s", async (_what, reply, keeps, shown) => {
    await running({ totalSeconds: 30 });
    graphql.StopTimer = () => reply;
    // The backend still runs the timer when the sync run asks, and refuses the stop again.
    graphql.ActiveTimer = () => data({ activeTimer: active() });
    expect(await act$(() => ctx.stopTimer(""))).toBe(true);
    expect(toasts()).toEqual([shown]);
    expect(ctx.isStoppingTimer).toBe(false);
    expect([ctx.isActive, ctx.isPaused, ctx.activeTimer]).toEqual([false, false, null]);
    expect(log.slice(0, 3)).toEqual(["stop_screenshot_capture", "stop_timer", "StopTimer"]);
    const queue = JSON.parse((host.saved.timerQueue as string) ?? "[]") as { id: string; action: string; actions: { action: string }[] }[];
    expect(queue).toEqual(
      keeps ? [expect.objectContaining({ id: "srv-1", action: "STOPPED", actions: [expect.objectContaining({ action: "STOPPED" })] })] : [],
    );
    expect(console.error).toHaveBeenCalledWith("Failed to stop timer:", expect.anything());
  });
});

describe("pause and resume", () => {
  it("pause: capture stopped and pause_timer at the click, then PauseTimer and the paused timer applied; resume brings it back", async () => {
    await running({ totalSeconds: 30 });
    graphql.PauseTimer = () => data({ pauseTimer: srv({ status: "PAUSED", totalSeconds: 95 }) });
    await act$(() => ctx.pauseTimer());
    expect(log).toEqual(["stop_screenshot_capture", "pause_timer", "PauseTimer", "stop_screenshot_capture"]);
    expect(state()).toEqual({ isActive: false, isPaused: true, elapsedTime: 95 });
    expect(onlineData()).toMatchObject({ id: "srv-1", action: "PAUSED", totalSeconds: 95 });

    log.length = 0;
    graphql.ResumeTimer = () => data({ resumeTimer: srv({ status: "ACTIVE", totalSeconds: 95 }) });
    await act$(() => ctx.resumeTimer());
    expect(log).toEqual(["ResumeTimer", "resume_timer", "start_screenshot_capture"]);
    expect(state()).toEqual({ isActive: true, isPaused: false, elapsedTime: 95 });
    expect(toasts()).toEqual([
      ["success", "Timer paused successfully!"],
      ["success", "Timer resumed successfully!"],
    ]);
  });

  it("a second press while one is in flight does nothing", async () => {
    await running();
    let answer!: () => void;
    graphql.PauseTimer = () => new Promise((r) => (answer = () => r(data({ pauseTimer: srv({ status: "PAUSED" }) }))));
    const first = ctx.pauseTimer();
    await until(() => expect(ctx.isTogglingTimer).toBe(true));
    await act(() => ctx.pauseTimer());
    await act(() => ctx.resumeTimer());
    answer();
    await act$(() => first);
    expect(log.filter((l) => /Timer$/.test(l))).toEqual(["PauseTimer"]);
    expect(ctx.isTogglingTimer).toBe(false);
  });

  // Stop wins: an answer to an action sent before the stop that comes back after it changes
  // nothing, neither the screen, nor the native timer, nor the capture.
  it.each<[string, "resumeTimer" | "pauseTimer", Record<string, unknown>, () => Reply]>([
    ["a resume", "resumeTimer", { status: "PAUSED", totalSeconds: 30 }, () => data({ resumeTimer: srv({ status: "ACTIVE", totalSeconds: 30 }) })],
    ["a pause", "pauseTimer", { totalSeconds: 30 }, () => data({ pauseTimer: srv({ status: "PAUSED", totalSeconds: 31 }) })],
  ])("%s answered after a stop: the stop stands", async (_what, action, before, reply) => {
    await running(before);
    let answer!: () => void;
    const held = () => new Promise<Reply>((r) => (answer = () => r(reply())));
    graphql.ResumeTimer = held;
    graphql.PauseTimer = held;
    graphql.StopTimer = () => data({ stopTimer: stopped });
    graphql.ActiveTimer = () => data({ activeTimer: null });
    const first = ctx[action]();
    await until(() => expect(answer).toBeDefined());
    await act(async () => {
      expect(await ctx.stopTimer("")).toBe(true);
    });
    const stoppedAt = host.calls.length;
    answer();
    await act$(() => first);
    const after = host.calls.slice(stoppedAt).map((c) => c.cmd);
    expect(after.filter((c) => /^(start_screenshot_capture|restore_timer|resume_timer|pause_timer|start_timer)$/.test(c))).toEqual([]);
    expect([ctx.isActive, ctx.isPaused, ctx.activeTimer]).toEqual([false, false, null]);
  });

  it("pause with no timer held resyncs with a warning, no error", async () => {
    await mount();
    log.length = 0;
    await act$(() => ctx.pauseTimer());
    expect(log[0]).toBe("ActiveTimer");
    expect(log).not.toContain("PauseTimer");
    expect(toasts()).toEqual([["warning", "Timer state was out of sync. Resynced."]]);
  });

  it.each<[string, "pauseTimer" | "resumeTimer", Reply, [string, string]]>([
    ["pause: the backend has no timer", "pauseTimer", gqlError("no_active_timer"), ["warning", "Timer state was out of sync. Resynced."]],
    ["pause: another error", "pauseTimer", gqlError("Timer is not running"), ["error", "Timer is not running"]],
    ["pause: a reply without timer", "pauseTimer", data({ pauseTimer: null }), ["error", "Failed to pause timer: Invalid response from server"]],
    ["resume: the backend has no paused timer", "resumeTimer", gqlError("NO_PAUSED_TIMER"), ["warning", "Timer state was out of sync. Resynced."]],
    ["resume: a reply without timer", "resumeTimer", data({ resumeTimer: null }), ["error", "Failed to resume timer: Invalid response from server"]],
  ])("%s", async (_what, action, reply, shown) => {
    await running();
    graphql.PauseTimer = () => reply;
    graphql.ResumeTimer = () => reply;
    await act$(() => ctx[action]());
    expect(toasts()).toEqual([shown]);
    // A pause takes effect here at the click: refused, the backend's timer is read and shown again.
    expect(log.includes("ActiveTimer")).toBe(shown[0] === "warning" || action === "pauseTimer");
  });

  it("a refused pause brings back the running timer: screen, native timer and capture", async () => {
    await running({ totalSeconds: 30 });
    graphql.PauseTimer = () => gqlError("Timer is not running");
    graphql.ActiveTimer = () => data({ activeTimer: srv({ status: "ACTIVE", totalSeconds: 41 }) });
    const restored = host.callsOf("restore_timer").length;
    await act$(() => ctx.pauseTimer());
    expect(log).toEqual(["stop_screenshot_capture", "pause_timer", "PauseTimer", "ActiveTimer", "start_screenshot_capture"]);
    expect(host.callsOf("restore_timer").slice(restored)).toEqual([{ status: "Running" }]);
    expect(state()).toEqual({ isActive: true, isPaused: false, elapsedTime: 41 });
  });

  it("a refused pause_timer is only a warning; a refused resume_timer fails the resume", async () => {
    await running();
    host.refuse("pause_timer", "Timer is not running.");
    host.refuse("resume_timer", "Timer is not paused.");
    graphql.PauseTimer = () => data({ pauseTimer: srv({ status: "PAUSED", totalSeconds: 40 }) });
    graphql.ResumeTimer = () => data({ resumeTimer: srv({ status: "ACTIVE", totalSeconds: 40 }) });
    await act$(() => ctx.pauseTimer());
    expect(console.warn).toHaveBeenCalledWith("invoke(pause_timer) warning:", "Timer is not running.");
    expect(state()).toEqual({ isActive: false, isPaused: true, elapsedTime: 40 });
    await act$(() => ctx.resumeTimer());
    expect(state()).toEqual({ isActive: false, isPaused: true, elapsedTime: 40 });
    expect(toasts()).toEqual([
      ["success", "Timer paused successfully!"],
      ["error", "Failed to resume timer. Please try again."],
    ]);
    expect(console.error).toHaveBeenCalledWith("Failed to resume timer:", "Timer is not paused.");
  });
});

describe("the server's timer applied", () => {
  it.each<[string, Record<string, unknown>, { isActive: boolean; isPaused: boolean; elapsedTime: number }, string[]]>([
    [
      "ACTIVE, 300 s, started an hour ago: 300 at once",
      { status: "ACTIVE", totalSeconds: 300 },
      { isActive: true, isPaused: false, elapsedTime: 300 },
      ["start_screenshot_capture"],
    ],
    [
      "ACTIVE with a total as text",
      { status: "ACTIVE", totalSeconds: "75" },
      { isActive: true, isPaused: false, elapsedTime: 75 },
      ["start_screenshot_capture"],
    ],
    ["PAUSED, 120 s", { status: "PAUSED", totalSeconds: 120 }, { isActive: false, isPaused: true, elapsedTime: 120 }, ["stop_screenshot_capture"]],
    ["STOPPED", { status: "STOPPED", totalSeconds: 500 }, { isActive: false, isPaused: false, elapsedTime: 0 }, ["stop_screenshot_capture"]],
  ])("%s", async (_what, fields, expected, captureCmds) => {
    graphql.ActiveTimer = () => data({ activeTimer: active(fields) });
    await mount();
    expect(state()).toEqual(expected);
    expect(ctx.activeTimer).toMatchObject({ id: "srv-1", status: fields.status });
    expect(ctx.startTime).toBe(ISO(T0 - 3_600_000));
    expect(log.filter((l) => l.endsWith("_screenshot_capture"))).toEqual(captureCmds);
    expect(log).not.toContain("stop_timer");
  });

  // The count begins half a second past T0; it moves on at the wall-clock seconds, with the
  // whole seconds since it began.
  it("ticks from the value shown when it began, on the wall-clock second, and stops ticking on pause", async () => {
    await running({ totalSeconds: 300 });
    await advance(1_000);
    expect(ctx.elapsedTime).toBe(300);
    await advance(500);
    expect(ctx.elapsedTime).toBe(301);
    await advance(4_000);
    expect(ctx.elapsedTime).toBe(305);
    graphql.PauseTimer = () => data({ pauseTimer: srv({ status: "PAUSED", totalSeconds: 305 }) });
    await act$(() => ctx.pauseTimer());
    await advance(10_000);
    expect(state()).toEqual({ isActive: false, isPaused: true, elapsedTime: 305 });
  });

  it("a successful reply of no timer stops the native timer, resets, and forgets the kept timer", async () => {
    await running({ totalSeconds: 30 });
    expect(onlineData()).toMatchObject({ id: "srv-1", action: "ACTIVE" });
    graphql.ActiveTimer = () => data({ activeTimer: null });
    await act$(() => ctx.getActiveTimer());
    expect(log).toEqual(["ActiveTimer", "stop_timer", "stop_screenshot_capture"]);
    expect(state()).toEqual({ isActive: false, isPaused: false, elapsedTime: 0 });
    expect(ctx.activeTimer).toBeNull();
    expect(host.saved.OnlineData).toBeUndefined();
  });

  it.each<[string, () => Reply | Promise<Reply>]>([
    ["an HTTP 500", () => ({ status: 500, body: "upstream down" })],
    ["a GraphQL error", () => gqlError("Internal server error")],
    ["a reply of null data with an error", () => ({ body: { data: { activeTimer: null }, errors: [{ message: "partial" }] } })],
    ["a reply that is no GraphQL", () => ({ body: { hello: 1 } })],
  ])("a failed ActiveTimer request (%s) is not 'no timer': nothing stopped, nothing reset", async (_what, reply) => {
    await running({ totalSeconds: 30 });
    graphql.ActiveTimer = reply;
    await act$(() => ctx.getActiveTimer());
    expect(log).toEqual(["ActiveTimer"]);
    expect(ctx.isActive).toBe(true);
    expect(ctx.activeTimer).toMatchObject({ id: "srv-1" });
    expect(onlineData()).toMatchObject({ id: "srv-1", action: "ACTIVE" });
    expect(console.error).toHaveBeenCalledWith("Failed to fetch active timer:", expect.anything());
  });

  it("the first ActiveTimer request failing after load stops nothing", async () => {
    graphql.ActiveTimer = () => ({ status: 502, body: "bad gateway" });
    await mount();
    expect(log).toEqual(["ActiveTimer"]);
    expect(state()).toEqual({ isActive: false, isPaused: false, elapsedTime: 0 });
  });
});

// A read of the server's timer answers for the moment the backend read it: an action the person
// took before the reply is shown (the stop right after a reconnection, say) is newer, and its
// outcome stays on screen and in the kept timer.
describe("a read of the server's timer overtaken by an action", () => {
  it.each<[string, Record<string, unknown> | null, Record<string, unknown> | null, () => Promise<unknown>, () => void]>([
    [
      "a stop while the paused timer's read is on its way: the stopped timer is neither shown again nor kept",
      { status: "PAUSED", totalSeconds: 40 },
      active({ status: "PAUSED", totalSeconds: 40 }),
      () => ctx.stopTimer(),
      () => {
        expect(ctx.activeTimer).toBeNull();
        expect([ctx.isActive, ctx.isPaused]).toEqual([false, false]);
        expect(host.saved.OnlineData).toBeUndefined();
      },
    ],
    [
      "a start while a read of no timer is on its way: the new timer runs on, kept, the native timer untouched",
      null,
      null,
      () => ctx.startTimer({ taskId: "task-1" }),
      () => {
        expect(ctx.activeTimer).toMatchObject({ id: "srv-1" });
        expect(state()).toEqual({ isActive: true, isPaused: false, elapsedTime: 0 });
        expect(onlineData()).toMatchObject({ id: "srv-1", action: "ACTIVE" });
        expect(log).not.toContain("stop_timer");
      },
    ],
  ])("%s", async (_what, before, stale, action, check) => {
    graphql.ActiveTimer = () => data({ activeTimer: before && active(before) });
    graphql.StopTimer = () => data({ stopTimer: stopped });
    graphql.StartTimer = () => data({ startTimer: srv({ startTime: ISO(T0) }) });
    await mount();
    let answer!: () => void;
    graphql.ActiveTimer = () => new Promise((r) => (answer = () => r(data({ activeTimer: stale }))));
    log.length = 0;
    const read = ctx.getActiveTimer();
    await until(() => expect(log).toContain("ActiveTimer"));
    // The read is still on its way, so this waits for the action alone.
    await act(async () => void (await action()));
    answer();
    await act$(() => read);
    check();
    expect(console.warn).toHaveBeenCalledWith("Timer read dropped: a timer action ran while it was on its way");
  });

  it("a read asked while an action is under way is not sent; one asked after it is shown", async () => {
    await running({ totalSeconds: 30 });
    let answer!: () => void;
    graphql.StopTimer = () => new Promise((r) => (answer = () => r(data({ stopTimer: stopped }))));
    const stop = ctx.stopTimer();
    await until(() => expect(log).toContain("StopTimer"));
    await act(() => ctx.getActiveTimer());
    expect(log).toEqual(["stop_screenshot_capture", "stop_timer", "StopTimer"]);
    answer();
    expect(await act$(() => stop)).toBe(true);
    expect(ctx.activeTimer).toBeNull();
    graphql.ActiveTimer = () => data({ activeTimer: active({ id: "srv-2", totalSeconds: 7 }) });
    await act$(() => ctx.getActiveTimer());
    expect(ctx.activeTimer).toMatchObject({ id: "srv-2" });
    expect(state()).toEqual({ isActive: true, isPaused: false, elapsedTime: 7 });
  });

  // A read sent while the timer ran, its answer (the timer running) coming back after a Stop
  // given while the read was at any of its steps: the stop stands on screen, in the kept timer and
  // in the capture. The store read at that step is held until the stop has gone as far as it can
  // meanwhile (all the way, unless it waits for the read's lock on the task names).
  it.each<[string, { key: string; nth: number } | null, boolean]>([
    ["its answer on its way", null, true],
    // (Its first read of the queue is before it is sent: whether the queue holds the timer.)
    ["looking whether a stop of it is kept", { key: "timerQueue", nth: 2 }, true],
    ["looking up the task names it is shown with", { key: "startedTimerNames", nth: 2 }, false],
  ])("a Stop given while a read of the running timer is %s: the timer is not shown running again", async (_what, step, stopEnds) => {
    await running({ totalSeconds: 30 });
    graphql.StopTimer = () => data({ stopTimer: stopped });
    let answer!: () => void;
    graphql.ActiveTimer = () => new Promise((r) => (answer = () => r(data({ activeTimer: active({ totalSeconds: 31 }) }))));
    let reached = false;
    let release: () => void = () => {};
    const held = new Promise<void>((r) => (release = r));
    if (step) {
      let seen = 0;
      host.handle("plugin:store|get", async ({ key }) => {
        const k = key as string;
        // The held read gets the store as it was when it was made.
        const value = host.store.has(k) ? [structuredClone(host.store.get(k)), true] : [null, false];
        if (k === step.key && ++seen === step.nth) {
          reached = true;
          await held;
        }
        return value;
      });
    }
    const read = ctx.getActiveTimer();
    await until(() => expect(log).toContain("ActiveTimer"));
    if (step) {
      answer();
      await until(() => expect(reached).toBe(true));
    }
    log.length = 0;
    const stop = ctx.stopTimer();
    await until(() => expect(log).toContain("StopTimer"));
    if (stopEnds) await until(() => expect(toasts()).toContainEqual(["success", "Timer stopped successfully!"]));
    if (step) release();
    else answer();
    await act$(() => read);
    expect(await act$(() => stop)).toBe(true);
    expect([ctx.isActive, ctx.isPaused, ctx.activeTimer]).toEqual([false, false, null]);
    expect(host.saved.OnlineData).toBeUndefined();
    expect(log.filter((l) => l === "start_screenshot_capture" || l === "start_timer")).toEqual([]);
  });
});

// Each second the header clock and a running timer's elapsed time move on together: one commit,
// in which only the components showing the time render (and the probe, which reads the
// elapsed seconds through useTimer); the screen, the timer card and the other readers of the
// timer's state do not. The commit leaves no passive effects, so React posts no task for them.
describe("ticking with the home screen", () => {
  it.each<[string, Record<string, unknown> | null, string | null, string[]]>([
    // The clocks write their own text: only the test's probe, which reads the seconds through
    // useTimer, renders at a tick.
    ["running", { status: "ACTIVE", totalSeconds: 300 }, "00:05:02", ["Probe"]],
    ["paused", { status: "PAUSED", totalSeconds: 300 }, "00:05:00", []],
    ["no timer", null, null, []],
  ])("%s: a tick renders no component of the screen, and the clocks show the new second", async (_what, timer, shown, rendered) => {
    graphql.ActiveTimer = () => data({ activeTimer: timer && active(timer) });
    graphql.TimerHistory = () => data({ getTimerHistory: { timers: [], totalCount: 0, __typename: "TimerHistoryResponse" } });
    await mount({ home: true });
    await advance(1_500);
    await idle();
    const header = () => screen.getByText(new Date(Date.now()).toLocaleString());
    expect(header()).toBeInTheDocument();
    expect(Date.now() % 1000).toBe(0);

    const renders = logRenders();
    try {
      await advance(1_000);
      expect(renders.commits).toEqual(rendered.length ? [rendered] : []);
      expect(renders.passive).toEqual(rendered.length ? [false] : []);
    } finally {
      renders.stop();
    }
    expect(header()).toBeInTheDocument();
    expect(screen.queryByTestId("elapsed-time")?.textContent ?? null).toBe(shown);
  });
});

describe("note", () => {
  it("goes to the local mirror only; the held timer takes it", async () => {
    await running({ totalSeconds: 30 });
    await advance(2_500);
    await act$(() => ctx.updateTimerNote("New note"));
    expect(log).toEqual(["handle_timer_action"]);
    expect(host.callsOf("handle_timer_action")[0]).toEqual({
      payload: { id: "srv-1", userId: "u1", action: "ACTIVE", note: "New note", startTime: ISO(T0 - 3_600_000), totalSeconds: 32, isResume: true },
    });
    expect(ctx.activeTimer).toMatchObject({ note: "New note" });
    expect(toasts()).toEqual([["success", "Note updated!"]]);
  });

  it("a refusal shows the error toast; without a timer nothing is sent", async () => {
    await running();
    host.refuse("handle_timer_action", "User not found");
    await act$(() => ctx.updateTimerNote("x"));
    expect(toasts()).toEqual([["error", "Failed to update note."]]);
    expect(console.error).toHaveBeenCalledWith("Failed to update note:", "User not found");
    graphql.StopTimer = () => data({ stopTimer: stopped });
    await act$(() => ctx.stopTimer(""));
    log.length = 0;
    await act$(() => ctx.updateTimerNote("y"));
    expect(log).toEqual([]);
  });
});

describe("the backend unreachable before the probe notices", () => {
  // A request that got no answer may or may not have been carried out: each action is the
  // person's all the same. It is taken here at once, kept in the queue with the moment of the
  // click, and said to wait for the connection, as an action taken offline is.
  it.each<[string, Record<string, unknown> | null, (c: Ctx) => Promise<unknown>, { isActive: boolean; isPaused: boolean }, string, string]>([
    ["start", null, (c) => c.startTimer({ note: "Draft" }), { isActive: true, isPaused: false }, "start_timer", "ACTIVE"],
    ["pause", {}, (c) => c.pauseTimer(), { isActive: false, isPaused: true }, "pause_timer", "PAUSED"],
    ["resume", { status: "PAUSED" }, (c) => c.resumeTimer(), { isActive: true, isPaused: false }, "resume_timer", "RESUME"],
    ["stop", {}, (c) => c.stopTimer(""), { isActive: false, isPaused: false }, "stop_timer", "STOPPED"],
  ])("%s", async (what, timer, action, flags, native, queuedAs) => {
    if (timer) await running(timer);
    else await mount();
    await server.close();
    const clickedAt = ISO(Date.now());
    const result = await act$(() => action(ctx));
    expect(toasts()).toEqual([["warning", `You're offline. Timer will ${what} when connection is restored.`]]);
    expect({ isActive: ctx.isActive, isPaused: ctx.isPaused }).toEqual(flags);
    expect(log).toContain(native);
    const queue = JSON.parse((host.saved.timerQueue as string) ?? "[]") as { action: string; startingAt?: string }[];
    expect(queue.map((e) => e.action)).toEqual([queuedAs]);
    // A start that got no answer is looked for at the backend before another is sent.
    if (what === "start") expect(queue[0].startingAt).toBe(clickedAt);
    if (what === "stop") expect(result).toBe(true);
  });
});

describe("connectivity probe and sync run", () => {
  // The person learns at once that the press was not done; the connection is probed at once, so
  // the press after it already takes the offline road instead of failing again for up to 20 s.
  it("an action that could not reach the backend probes at once; the next press is queued offline", async () => {
    await running({});
    await server.close();
    online = false;
    const probes = host.callsOf("check_network").length;
    await act$(() => ctx.pauseTimer());
    await until(() => expect(host.callsOf("check_network")).toHaveLength(probes + 1));
    await until(() => expect(ctx.isOnline).toBe(false));
    const sent = log.filter((l) => /^[A-Z]/.test(l)).length;
    await act$(() => ctx.resumeTimer());
    expect(log.filter((l) => /^[A-Z]/.test(l))).toHaveLength(sent);
    expect(toasts()).toEqual([
      ["warning", "You're offline. Timer will pause when connection is restored."],
      ["warning", "You're offline. Timer will resume when connection is restored."],
    ]);
    expect({ isActive: ctx.isActive, isPaused: ctx.isPaused }).toEqual({ isActive: true, isPaused: false });
  });

  // The local mirror has no row yet for a timer started online (the capture makes it with the
  // first screenshot): the resume kept after its answer was lost is handed on, but not mirrored.
  // A later run tries the mirror again instead of leaving the timer held in the queue.
  it("a server timer the mirror did not take is tried again by a later run, and then leaves the queue", async () => {
    await running({ status: "PAUSED", totalSeconds: 30 });
    let open = active({ totalSeconds: 30 });
    graphql.ResumeTimer = () => ((open = active({ totalSeconds: 30, lastResumedAt: ISO(Date.now()) })), { status: 502, body: "bad gateway" });
    graphql.ActiveTimer = () => data({ activeTimer: open });
    // Refused by the runs that follow the resume at once (the one the kept resume asks for, and
    // the one its read of the timer asks for while the queue still holds it).
    let mirrorRefusals = 2;
    host.handle("handle_timer_action", () => {
      if (mirrorRefusals-- > 0) throw "No timer found with ID srv-1 to update status to ACTIVE";
      return "Timer action processed successfully.";
    });
    await act$(() => ctx.resumeTimer());
    await idle();
    const queued = () => JSON.parse((host.saved.timerQueue as string) ?? "[]") as Record<string, unknown>[];
    expect(queued()).toEqual([expect.objectContaining({ id: "srv-1", action: "RESUME", actions: [], attempts: 2 })]);
    expect(log.filter((l) => l === "ResumeTimer")).toEqual(["ResumeTimer"]);
    await advance(30_000);
    await idle();
    expect(queued()).toEqual([]);
    expect(host.callsOf("handle_timer_action")).toHaveLength(3);
    expect(log.filter((l) => l === "ResumeTimer")).toEqual(["ResumeTimer"]);
    expect({ isActive: ctx.isActive, isPaused: ctx.isPaused }).toEqual({ isActive: true, isPaused: false });
  });

  // A sign-in has just reached the backend: counting the program offline until the next tick
  // would send the new user's first presses down the offline road.
  it("a sign-in probes at once; the user restored at start does not add a probe", async () => {
    await mount();
    expect(host.callsOf("check_network")).toHaveLength(1);
    await act$(() => auth.logout());
    graphql.Login = () => data({ login: { setCookieHeader: "colleague-token", user: null, __typename: "LoginResponse" } });
    const colleague = { ...ME, id: "u2", email: "colleague@tarnu.dev", name: "Casey" };
    graphql.Me = () => data({ me: colleague });
    await act$(() => auth.login("colleague@tarnu.dev", "pw"));
    expect(auth.user).toEqual(colleague);
    await until(() => expect(host.callsOf("check_network")).toHaveLength(2));
  });

  it("probes at mount and every 20 s; equal answers bring no further run", async () => {
    await mount();
    expect(host.callsOf("check_network")).toHaveLength(1);
    log.length = 0;
    await advance(60_000);
    await idle();
    expect(host.callsOf("check_network")).toHaveLength(4);
    expect(log.filter((l) => l === "ActiveTimer")).toEqual([]);
  });

  it("a burst of changes within 500 ms gives one run", async () => {
    let answerMe!: () => void;
    graphql.Me = () => new Promise((r) => (answerMe = () => r(data({ me: ME }))));
    await open();
    await until(() => expect(ctx.isOnline).toBe(true));
    await until(() => expect(answerMe).toBeDefined());
    await advance(300);
    answerMe();
    await until(() => expect(auth.user).toEqual(ME));
    await advance(300);
    await idle();
    expect(log).toEqual([]);
    await advance(200);
    await idle();
    expect(log).toEqual(["ActiveTimer", "stop_timer", "stop_screenshot_capture"]);
  });

  it("runs never overlap: changes during a run give one more run after it", async () => {
    const answers: (() => void)[] = [];
    graphql.ActiveTimer = () => new Promise((r) => answers.push(() => r(data({ activeTimer: active({ totalSeconds: 10 }) }))));
    // A reply that takes longer than two probes: the client waits that long here.
    await open({ requestTimeoutMs: 120_000 });
    await until(() => expect(auth.user).toEqual(ME));
    await advance(500);
    await until(() => expect(answers).toHaveLength(1));
    // Offline, then online again, 20 s apart, while the first run waits for its reply.
    online = false;
    await advance(20_500);
    online = true;
    await advance(20_000);
    await advance(500);
    await until(() => expect(host.callsOf("check_network")).toHaveLength(3));
    expect(answers).toHaveLength(1);
    answers[0]();
    await until(() => expect(answers).toHaveLength(2));
    answers[1]();
    await until(() => expect(ctx.isActive).toBe(true));
    await advance(500);
    await idle();
    expect(answers).toHaveLength(2);
  });

  it("a failing probe counts as offline", async () => {
    await mount({ prepare: (h) => h.refuse("check_network", "probe failed") });
    expect(console.error).toHaveBeenCalledWith("Network check failed:", "probe failed");
    expect(ctx.isOnline).toBe(false);
    expect(console.warn).toHaveBeenCalledWith("No OnlineData found to enqueue.");
    expect(log).not.toContain("ActiveTimer");
  });
});

describe("offline", () => {
  it("a server timer stays on screen when the connection drops, and the queue holds it", async () => {
    await running({ totalSeconds: 30 });
    online = false;
    await advance(20_000);
    await firstRun();
    expect(ctx.isOnline).toBe(false);
    expect(ctx.isActive).toBe(true);
    expect(ctx.activeTimer).toMatchObject({ id: "srv-1" });
    const [entry, ...rest] = JSON.parse(host.saved.timerQueue as string);
    expect(rest).toEqual([]);
    expect(entry).toEqual({
      id: "srv-1",
      action: "ACTIVE",
      startTime: ISO(T0 + 500),
      attempts: 0,
      totalSeconds: 30,
      note: "Writing",
      origin: "server",
      userId: "u1",
      readAt: ISO(T0 + 500),
      serverStatus: "ACTIVE",
      actions: [],
    });
    // Counted from the moment its total was read, not from when the connection was found gone:
    // the clock goes on from what it showed.
    expect(ctx.elapsedTime).toBe(50);
    expect(host.saved.OnlineData).toBeUndefined();
    expect(log.filter((l) => /^[A-Z]/.test(l))).toEqual([]);
  });

  it("started again offline, the kept server timer is shown from the queue", async () => {
    await running({ status: "PAUSED", totalSeconds: 95 });
    const kept = Object.fromEntries(host.store);
    online = false;
    log.length = 0;
    await mount({ store: kept });
    expect(state()).toEqual({ isActive: false, isPaused: true, elapsedTime: 95 });
    expect(ctx.activeTimer).toMatchObject({ id: "srv-1", status: "PAUSED" });
    expect(log).toEqual(["stop_screenshot_capture"]);
  });

  it.each<[string, Record<string, unknown>, { isActive: boolean; isPaused: boolean; elapsedTime: number }, string[]]>([
    [
      "ACTIVE, 300 s, last action 60 s ago: 360",
      { id: "q1", action: "ACTIVE", startTime: ISO(T0 - 60_000), totalSeconds: 300 },
      { isActive: true, isPaused: false, elapsedTime: 360 },
      ["start_screenshot_capture"],
    ],
    [
      "RESUME, 300 s, resumed 60 s ago: 360",
      { id: "q1", action: "RESUME", startTime: ISO(T0 - 60_000), totalSeconds: 300 },
      { isActive: true, isPaused: false, elapsedTime: 360 },
      ["start_screenshot_capture"],
    ],
    [
      "PAUSED",
      { id: "q1", action: "PAUSED", startTime: ISO(T0 - 60_000), totalSeconds: 300 },
      { isActive: false, isPaused: true, elapsedTime: 300 },
      ["stop_screenshot_capture"],
    ],
    [
      "STOPPED",
      { id: "q1", action: "STOPPED", startTime: ISO(T0 - 60_000), totalSeconds: 300 },
      { isActive: false, isPaused: false, elapsedTime: 0 },
      ["stop_screenshot_capture"],
    ],
    // Stamped by a clock ahead of this machine's: the time to come adds nothing, and takes nothing.
    [
      "ACTIVE, 300 s, last action 90 s ahead of this clock: 300",
      { id: "q1", action: "ACTIVE", startTime: ISO(T0 + 90_000), totalSeconds: 300 },
      { isActive: true, isPaused: false, elapsedTime: 300 },
      ["start_screenshot_capture"],
    ],
    [
      "ACTIVE, 0 s, started 90 s ahead of this clock: 0",
      { id: "q1", action: "ACTIVE", startTime: ISO(T0 + 90_000), totalSeconds: 0 },
      { isActive: true, isPaused: false, elapsedTime: 0 },
      ["start_screenshot_capture"],
    ],
    [
      "ACTIVE without id: no capture",
      { action: "ACTIVE", startTime: ISO(T0), totalSeconds: 5 },
      { isActive: true, isPaused: false, elapsedTime: 5 },
      [],
    ],
  ])("the queue's last entry: %s", async (_what, entry, expected, captureCmds) => {
    online = false;
    await mount({ store: { timerQueue: JSON.stringify([{ attempts: 0, origin: "offline", userId: "u1", ...entry }]) } });
    expect(state()).toEqual(expected);
    expect(log.filter((l) => l.endsWith("_screenshot_capture"))).toEqual(captureCmds);
    if (captureCmds.length === 0) {
      expect(console.warn).toHaveBeenCalledWith("Offline timer has no id; skipping screenshot capture to avoid unsendable rows.");
      expect(host.callsOf("report_sentry_event_cmd").map((a) => a.event)).toContainEqual({
        level: "warning",
        message: "Offline timer has no id; screenshot capture skipped",
        tags: { component: "screenshot-capture", reason: "offline-timer-missing-id" },
        extra: {},
        dedupeKey: "screenshot-capture:offline-timer-missing-id",
      });
    }
  });

  // Goes offline with the server's timer on screen: the next probe fails and the run follows.
  async function dropConnection() {
    online = false;
    await advance(20_000);
    await firstRun();
    log.length = 0;
  }
  async function restoreConnection() {
    online = true;
    await advance(20_000);
    await firstRun();
  }
  const queued = () => JSON.parse(host.saved.timerQueue as string) as Record<string, unknown>[];

  // A request of the sync run that never answers holds no click: once it has timed out the
  // stop is answered on screen, queued, and sent when the backend answers again.
  it("a stop pressed while the sync run's read of the timer hangs is answered after the read's time-out, and reaches the backend", async () => {
    const { REQUEST_TIMEOUT_MS } = await import("@/lib");
    await running({ totalSeconds: 30 });
    await dropConnection();
    await act$(() => ctx.pauseTimer());
    graphql.ActiveTimer = () => new Promise<Reply>(() => {});
    online = true;
    await advance(20_000);
    await advance(500);
    await until(() => expect(log).toContain("ActiveTimer"));
    vi.mocked(toast.success).mockClear();
    vi.mocked(toast.warning).mockClear();
    let answered = false;
    const stopping = act(async () => {
      await ctx.stopTimer("");
      answered = true;
    });
    await advance(REQUEST_TIMEOUT_MS);
    await until(() => expect(answered).toBe(true));
    await stopping;
    expect(toasts()).toEqual([["success", "Timer stopped successfully!"]]);
    expect([ctx.isActive, ctx.isPaused, ctx.activeTimer]).toEqual([false, false, null]);
    // The backend answers again: the timer, running there all along, is stopped (where it ended
    // up is all that is sent).
    let open: Record<string, unknown> | null = active({ totalSeconds: 30 });
    graphql.ActiveTimer = () => data({ activeTimer: open });
    graphql.StopTimer = () => ((open = null), data({ stopTimer: stopped }));
    for (let i = 0; i < 30 && open !== null; i++) await advance(5_000);
    await idle();
    expect(open).toBeNull();
    expect(log.filter((l) => l === "PauseTimer" || l === "StopTimer")).toEqual(["StopTimer"]);
  });

  it("pause, resume and stop offline act on the queued server timer, with the offline toasts", async () => {
    await running({ totalSeconds: 30 });
    await dropConnection();
    await advance(10_000);
    // The clock never goes back: the pause holds what was shown, counted from when the server's
    // total was read (30 s then, 30.5 s before the pause).
    const shown = ctx.elapsedTime;
    expect(shown).toBe(60);
    await act$(() => ctx.pauseTimer());
    expect(log.slice(0, 2)).toEqual(["stop_screenshot_capture", "pause_timer"]);
    expect(log.slice(2).filter((l) => l !== "stop_screenshot_capture")).toEqual([]);
    expect(state()).toEqual({ isActive: false, isPaused: true, elapsedTime: shown });
    expect(queued()).toEqual([expect.objectContaining({ id: "srv-1", action: "PAUSED", totalSeconds: 60, origin: "server" })]);

    log.length = 0;
    await advance(5_000);
    await act$(() => ctx.resumeTimer());
    expect(log).toEqual(["resume_timer", "start_screenshot_capture"]);
    expect(state()).toEqual({ isActive: true, isPaused: false, elapsedTime: 60 });

    log.length = 0;
    await advance(3_000);
    expect(await act$(() => ctx.stopTimer("done"))).toBe(true);
    expect(log).toEqual(["stop_screenshot_capture", "stop_timer"]);
    expect(state()).toEqual({ isActive: false, isPaused: false, elapsedTime: ctx.elapsedTime });
    expect(ctx.activeTimer).toBeNull();
    expect(queued()).toEqual([expect.objectContaining({ id: "srv-1", action: "STOPPED", totalSeconds: 63 })]);
    expect(toasts()).toEqual([
      ["warning", "You're offline. Timer will pause when connection is restored."],
      ["warning", "You're offline. Timer will resume when connection is restored."],
      ["warning", "You're offline. Timer will stop when connection is restored."],
    ]);
  });

  // The probe has found the connection gone, the sync run that queues the kept server timer is
  // still 500 ms away: a pause pressed then is queued all the same, and the card stays paused.
  it("a pause pressed before the run that queues the server timer is not lost", async () => {
    await running({ totalSeconds: 30 });
    online = false;
    // The next probe is 20 s after mount, 19.5 s from the end of the first run.
    await advance(19_500);
    await idle();
    expect(ctx.isOnline).toBe(false);
    expect(host.saved.timerQueue).toBeUndefined();
    await act$(() => ctx.pauseTimer());
    expect(queued()).toEqual([expect.objectContaining({ id: "srv-1", action: "PAUSED", origin: "server" })]);
    await firstRun();
    expect(state()).toMatchObject({ isActive: false, isPaused: true });
  });

  it("start offline makes a queue entry the running timer and captures for its client-made id", async () => {
    online = false;
    await mount();
    log.length = 0;
    await act$(() => ctx.startTimer({ note: "Offline work", taskId: "task-1" }));
    const [entry] = queued();
    expect(entry).toEqual({
      id: expect.stringMatching(/^[0-9a-f-]{36}$/),
      action: "ACTIVE",
      startTime: ISO(T0 + 500),
      attempts: 0,
      totalSeconds: 0,
      note: "Offline work",
      origin: "offline",
      userId: "u1",
      stretches: [],
      bookedSeconds: 0,
      taskId: "task-1",
    });
    expect(log).toEqual(["start_timer", "start_screenshot_capture"]);
    expect(host.callsOf("start_screenshot_capture")).toEqual([captureStart(entry.id as string)]);
    expect(state()).toEqual({ isActive: true, isPaused: false, elapsedTime: 0 });
    expect(ctx.activeTimer).toMatchObject({ id: entry.id, status: "ACTIVE", note: "Offline work" });
    expect(toasts()).toEqual([["warning", "You're offline. Timer will start when connection is restored."]]);
  });

  it("a refused native command offline is only logged", async () => {
    online = false;
    await mount({ prepare: (h) => ["start_timer", "pause_timer", "resume_timer", "stop_timer"].forEach((c) => h.refuse(c, "no")) });
    await act$(() => ctx.startTimer({}));
    await act$(() => ctx.pauseTimer());
    await act$(() => ctx.resumeTimer());
    await act$(() => ctx.stopTimer(""));
    for (const verb of ["start", "resume"]) expect(console.error).toHaveBeenCalledWith(`Failed to ${verb} local timer while offline:`, "no");
    // The pause and the stop are taken here before they go anywhere, online or not.
    expect(console.warn).toHaveBeenCalledWith("invoke(pause_timer) warning:", "no");
    expect(console.warn).toHaveBeenCalledWith("invoke(stop_timer) warning:", "no");
    expect(vi.mocked(toast.error)).not.toHaveBeenCalled();
    expect(queued()).toEqual([expect.objectContaining({ action: "STOPPED" })]);
  });

  // A pause, resume or stop of a server timer taken offline reaches the backend when the
  // connection returns, before the server's timer is read back; the screen was right all along.
  // A resume of a paused timer is known to the second: the stretch up to the reconnection is
  // booked as a finished entry, and the backend's timer resumed from the moment it ends.
  it.each<[string, "ACTIVE" | "PAUSED", "pauseTimer" | "resumeTimer" | "stopTimer", string[], { isActive: boolean; isPaused: boolean }]>([
    ["pause", "ACTIVE", "pauseTimer", ["PauseTimer"], { isActive: false, isPaused: true }],
    ["resume", "PAUSED", "resumeTimer", ["CreateTimerEntry", "ResumeTimer", "ActiveTimer"], { isActive: true, isPaused: false }],
    ["stop", "ACTIVE", "stopTimer", ["StopTimer"], { isActive: false, isPaused: false }],
  ])("%s offline on a server timer is sent when back online", async (_what, status, action, sent, shown) => {
    await running({ status, totalSeconds: 30 });
    await dropConnection();
    const actedAt = Date.now();
    await act$(async () => void (await ctx[action]()));
    expect({ isActive: ctx.isActive, isPaused: ctx.isPaused }).toEqual(shown);
    let open: Record<string, unknown> | null = active({ status, totalSeconds: 30 });
    graphql.ActiveTimer = () => data({ activeTimer: open });
    graphql.PauseTimer = () => ((open = active({ status: "PAUSED", totalSeconds: 30 })), data({ pauseTimer: srv({ status: "PAUSED" }) }));
    let resumedAt = 0;
    graphql.ResumeTimer = () => (
      (resumedAt = Date.now()),
      (open = active({ totalSeconds: 30, lastResumedAt: ISO(resumedAt) })),
      data({ resumeTimer: srv() })
    );
    graphql.StopTimer = () => ((open = null), data({ stopTimer: stopped }));
    const booked: unknown[] = [];
    graphql.CreateTimerEntry = (v) => (booked.push(v), data({ createTimerEntry: { ...stopped, id: "E1" } }));
    await advance(7_000);
    log.length = 0;
    await restoreConnection();
    // From the resume offline to the booking's moment, the backend's timer resumed then; the
    // time the booking and the resume took is one more entry when it comes to a second.
    const periods = (booked as { dto: { note: string; startTime: string; endTime: string } }[]).map((b) => b.dto);
    const tookASecond = sent.includes("CreateTimerEntry") && periods.length === 2 ? ["CreateTimerEntry"] : [];
    expect(log.filter((l) => /^[A-Z]/.test(l))).toEqual(["ActiveTimer", ...sent, ...tookASecond, "ActiveTimer"]);
    if (sent.includes("CreateTimerEntry")) {
      expect(periods[0]).toEqual({ note: "Writing", startTime: ISO(actedAt), endTime: expect.any(String) });
      if (periods[1]) expect(periods[1].startTime).toBe(periods[0].endTime);
      const end = Date.parse(periods.at(-1)!.endTime);
      expect(end).toBeLessThanOrEqual(resumedAt);
      expect(resumedAt - end).toBeLessThan(1000);
    }
    expect({ isActive: ctx.isActive, isPaused: ctx.isPaused }).toEqual(shown);
    expect(host.saved.timerQueue).toBe("[]");
    // Sent once: a later run finds nothing left to send.
    log.length = 0;
    await dropConnection();
    await restoreConnection();
    for (const op of sent.filter((o) => o !== "ActiveTimer")) expect(log.filter((l) => /^[A-Z]/.test(l))).not.toContain(op);
  });

  // A timer started here with its task, paused online and worked on offline: a stop given the
  // moment the connection is back, before the sync run, is queued behind the offline stretch,
  // which is booked at its moments with the timer's task; then the stop reaches the backend.
  it.each([
    ["running offline still", false],
    ["paused again offline", true],
  ])("stopped as the connection returns, %s: the offline stretch booked with its task first", async (_what, pausedAgain) => {
    await mount();
    let open: Record<string, unknown> | null = null;
    graphql.StartTimer = () => ((open = active({ startTime: ISO(Date.now()), lastResumedAt: ISO(Date.now()) })), data({ startTimer: srv() }));
    graphql.ActiveTimer = () => data({ activeTimer: open });
    graphql.PauseTimer = () => ((open = { ...open, status: "PAUSED" }), data({ pauseTimer: srv({ status: "PAUSED" }) }));
    graphql.ResumeTimer = () => ((open = { ...open, status: "ACTIVE", lastResumedAt: ISO(Date.now()) }), data({ resumeTimer: srv() }));
    graphql.StopTimer = () => ((open = null), data({ stopTimer: stopped }));
    const booked: unknown[] = [];
    graphql.CreateTimerEntry = (v) => (booked.push((v as { dto: unknown }).dto), data({ createTimerEntry: { ...stopped, id: "E1" } }));
    await act$(() => ctx.startTimer({ note: "Writing", taskId: "task-1" }));
    await advance(5_000);
    await act$(() => ctx.pauseTimer());
    await dropConnection();
    const resumedAt = Date.now();
    await act$(() => ctx.resumeTimer());
    await advance(10_000);
    const pausedAt = Date.now();
    if (pausedAgain) await act$(() => ctx.pauseTimer());
    // The next probe finds the connection; its sync run is 500 ms away.
    online = true;
    for (let n = 0; n < 250 && !ctx.isOnline; n++) await advance(100);
    expect(ctx.isOnline).toBe(true);
    expect(booked).toEqual([]);
    const stoppedAt = Date.now();
    await act$(() => ctx.stopTimer(""));
    await firstRun();
    expect(booked).toEqual([{ note: "Writing", taskId: "task-1", startTime: ISO(resumedAt), endTime: ISO(pausedAgain ? pausedAt : stoppedAt) }]);
    expect(open).toBeNull();
    expect(state()).toEqual({ isActive: false, isPaused: false, elapsedTime: 0 });
    expect(host.saved.timerQueue).toBe("[]");
  });

  // The stretch worked offline on a paused server timer is booked as an entry beside it; the
  // backend's timer holds only its own seconds. The clock shows both, then, and after a restart.
  it("a paused server timer resumed offline: back online, the clock counts the stretch booked beside it", async () => {
    graphql.ActiveTimer = () => data({ activeTimer: active({ status: "PAUSED", totalSeconds: 5 }) });
    const view = await mount();
    await dropConnection();
    await act$(() => ctx.resumeTimer());
    await advance(20_000);
    let open = active({ status: "PAUSED", totalSeconds: 5 });
    graphql.ActiveTimer = () => data({ activeTimer: open });
    const booked: { startTime: string; endTime: string }[] = [];
    graphql.CreateTimerEntry = (v) => (
      booked.push((v as { dto: { startTime: string; endTime: string } }).dto),
      data({ createTimerEntry: { ...stopped, id: "E1" } })
    );
    graphql.ResumeTimer = () => (
      (open = active({ totalSeconds: 5, lastResumedAt: ISO(Date.now()) })),
      data({ resumeTimer: srv({ totalSeconds: 5 }) })
    );
    await restoreConnection();
    expect(booked).toHaveLength(1);
    const stretch = (Date.parse(booked[0].endTime) - Date.parse(booked[0].startTime)) / 1000;
    expect(stretch).toBeGreaterThanOrEqual(40);
    const whole = Math.floor(5 + stretch);
    expect(state()).toEqual({ isActive: true, isPaused: false, elapsedTime: whole });
    await advance(10_000);
    expect(ctx.elapsedTime).toBe(whole + 10);
    // Read again after a restart: the backend still says 5 s (its clock stands still here).
    const kept = Object.fromEntries(host.store);
    view.unmount();
    await mount({ store: kept });
    expect(state()).toEqual({ isActive: true, isPaused: false, elapsedTime: whole });
    // Stopped, the booked seconds are forgotten with it.
    graphql.StopTimer = () => data({ stopTimer: stopped });
    await act$(() => ctx.stopTimer(""));
    expect(host.saved.timerOffsets).toBeUndefined();
  });

  // The booking of the stretch is made at the backend but its answer never arrives (the
  // connection drops again, or a proxy fails it, here every time): the next run finds the entry
  // made, resumes the backend's timer, and books the time since as one more, found in its turn.
  // Each second is in one entry, none made twice, and the clock counts them as it would entries
  // booked now. The backend's timer holds only its own seconds.
  it("a paused server timer resumed offline, its booking's answer lost: the clock counts the stretch found booked", async () => {
    graphql.ActiveTimer = () => data({ activeTimer: active({ status: "PAUSED", totalSeconds: 5 }) });
    await mount();
    await dropConnection();
    await act$(() => ctx.resumeTimer());
    await advance(20_000);
    let open = active({ status: "PAUSED", totalSeconds: 5 });
    graphql.ActiveTimer = () => data({ activeTimer: open });
    graphql.ResumeTimer = () => (
      (open = active({ totalSeconds: 5, lastResumedAt: ISO(Date.now()) })),
      data({ resumeTimer: srv({ totalSeconds: 5 }) })
    );
    const made: { startTime: string; endTime: string }[] = [];
    graphql.CreateTimerEntry = (v) => (made.push((v as { dto: { startTime: string; endTime: string } }).dto), { status: 502, body: "bad gateway" });
    const seconds = (p: { startTime: string; endTime: string }) => (Date.parse(p.endTime) - Date.parse(p.startTime)) / 1000;
    graphql.TimerHistory = () =>
      data({
        getTimerHistory: {
          timers: made.map((p, i) => ({
            id: `E${i + 1}`,
            totalSeconds: seconds(p),
            startTime: p.startTime,
            status: "STOPPED",
            lastResumedAt: null,
            __typename: "Timer",
          })),
          totalCount: made.length,
          __typename: "TimerHistoryResponse",
        },
      });
    await restoreConnection();
    expect(made).toHaveLength(1);
    const resumedOffline = made[0].startTime;
    await advance(30_000);
    await idle();
    await advance(30_000);
    await idle();
    expect(queued()).toEqual([]);
    // One after the other from the resume given offline, up to the backend's own resume.
    expect(made).toHaveLength(2);
    expect(made[1].startTime).toBe(made[0].endTime);
    expect(made[0].startTime).toBe(resumedOffline);
    expect(made[1].endTime).toBe(open.lastResumedAt);
    // Read afresh: the backend's 5 s, and the stretches booked beside its timer.
    await act$(() => ctx.getActiveTimer());
    expect(state()).toEqual({ isActive: true, isPaused: false, elapsedTime: Math.floor(5 + seconds(made[0]) + seconds(made[1])) });
  });

  // The backend's timer running when the connection returns, after a pause and resume offline
  // or after a resume of a timer that was resumed elsewhere meanwhile: nothing is sent.
  it.each<[string, "ACTIVE" | "PAUSED", ("pauseTimer" | "resumeTimer")[]]>([
    ["paused and resumed offline", "ACTIVE", ["pauseTimer", "resumeTimer"]],
    ["resumed offline and elsewhere", "PAUSED", ["resumeTimer"]],
  ])("%s: nothing is sent", async (_what, status, actions) => {
    await running({ status, totalSeconds: 30 });
    await dropConnection();
    for (const action of actions) await act$(() => ctx[action]());
    graphql.ActiveTimer = () => data({ activeTimer: active({ totalSeconds: 30 }) });
    log.length = 0;
    await restoreConnection();
    expect(log.filter((l) => ["PauseTimer", "ResumeTimer", "StopTimer"].includes(l))).toEqual([]);
    expect(host.saved.timerQueue).toBe("[]");
    expect({ isActive: ctx.isActive, isPaused: ctx.isPaused }).toEqual({ isActive: true, isPaused: false });
  });

  // StopTimer stops whatever timer is open: sent after reconciliation started the offline
  // timer's successor, it would stop that one instead.
  it("a server timer stopped offline, then a timer started offline: the stop goes first, the new timer keeps running", async () => {
    await running({ totalSeconds: 30 });
    await dropConnection();
    await act$(() => ctx.stopTimer(""));
    await act$(() => ctx.startTimer({ note: "Next" }));
    await advance(60_000);
    let open: Record<string, unknown> | null = active({ totalSeconds: 30 });
    graphql.ActiveTimer = () => data({ activeTimer: open });
    graphql.StopTimer = () => ((open = null), data({ stopTimer: stopped }));
    graphql.CreateTimerEntry = () => data({ createTimerEntry: { ...stopped, id: "E1" } });
    graphql.StartTimer = () => ((open = active({ id: "S1", totalSeconds: 0 })), data({ startTimer: srv({ id: "S1" }) }));
    log.length = 0;
    await restoreConnection();
    expect(log.filter((l) => /^[A-Z]/.test(l))).toEqual(["ActiveTimer", "StopTimer", "StartTimer", "CreateTimerEntry", "ActiveTimer"]);
    expect(open).toMatchObject({ id: "S1", status: "ACTIVE" });
    expect(ctx.activeTimer).toMatchObject({ id: "S1" });
    expect(ctx.isActive).toBe(true);
  });

  it("a queued stop is not sent when the server's open timer is another one", async () => {
    await running({ totalSeconds: 30 });
    await dropConnection();
    await act$(() => ctx.stopTimer(""));
    graphql.ActiveTimer = () => data({ activeTimer: active({ id: "srv-2" }) });
    log.length = 0;
    await restoreConnection();
    expect(log.filter((l) => /^[A-Z]/.test(l))).toEqual(["ActiveTimer", "ActiveTimer"]);
    expect(ctx.activeTimer).toMatchObject({ id: "srv-2" });
  });

  // Online by the probe, but the backend does not answer: the kept server timer must survive
  // for the next time the connection drops.
  it("a failed ActiveTimer in the sync run keeps the stored server timer", async () => {
    await running({ totalSeconds: 30 });
    const kept = Object.fromEntries(host.store);
    graphql.ActiveTimer = () => ({ status: 503, body: "down" });
    await mount({ store: kept });
    expect(onlineData()).toMatchObject({ id: "srv-1", action: "ACTIVE" });
    await dropConnection();
    expect(queued()).toEqual([expect.objectContaining({ id: "srv-1", origin: "server" })]);
    expect(ctx.isActive).toBe(true);
  });
});

describe("reconciliation in the sync run", () => {
  async function offlineStart() {
    online = false;
    await mount();
    await act$(() => ctx.startTimer({ note: "Offline work" }));
    const id = (ctx.activeTimer as { id: string }).id;
    await advance(600_000);
    return id;
  }
  function backendTakesIt() {
    const sent: Record<string, unknown>[] = [];
    graphql.CreateTimerEntry = (v) => (sent.push({ CreateTimerEntry: v }), data({ createTimerEntry: { ...stopped, id: "E1" } }));
    graphql.StartTimer = (v) => (sent.push({ StartTimer: v }), data({ startTimer: srv({ id: "S1", totalSeconds: 0 }) }));
    graphql.ActiveTimer = () => data({ activeTimer: active({ id: "S1", totalSeconds: 0 }) });
    return sent;
  }

  it("a timer running since it was started offline: a new timer, the offline time up to it as an entry, the capture moved, its screenshots repointed again", async () => {
    const client = await offlineStart();
    const sent = backendTakesIt();
    log.length = 0;
    online = true;
    await advance(20_000);
    await firstRun();
    const worked = 600 + 20; // from the start to the run
    expect(sent).toEqual([
      { StartTimer: { dto: { note: "Offline work" } } },
      { CreateTimerEntry: { dto: { note: "Offline work", startTime: expect.any(String), endTime: expect.any(String) } } },
    ]);
    const { startTime, endTime } = (sent[1].CreateTimerEntry as { dto: { startTime: string; endTime: string } }).dto;
    // Exactly, to the millisecond.
    expect((Date.parse(endTime) - Date.parse(startTime)) / 1000).toBe(worked);
    expect(log.slice(0, 7)).toEqual([
      "StartTimer",
      "CreateTimerEntry",
      "remap_screenshot_timer_id_cmd",
      "remap_screenshot_timer_id_cmd",
      "stop_screenshot_capture",
      "start_screenshot_capture",
      "remap_screenshot_timer_id_cmd",
    ]);
    // The entry's screenshots are those taken before the server timer began; the rest are its.
    expect(host.callsOf("remap_screenshot_timer_id_cmd")).toEqual([
      { clientTimerId: client, serverTimerId: "E1", userId: "u1", capturedBefore: endTime },
      { clientTimerId: client, serverTimerId: "S1", userId: "u1" },
      { clientTimerId: client, serverTimerId: "S1", userId: "u1" },
    ]);
    expect(host.callsOf("start_screenshot_capture").at(-1)).toEqual(captureStart("S1"));
    expect(ctx.activeTimer).toMatchObject({ id: "S1" });
    expect(ctx.isActive).toBe(true);
    // Handed on once: the next run sends nothing again.
    log.length = 0;
    online = false;
    await advance(20_000);
    await firstRun();
    online = true;
    await advance(20_000);
    await firstRun();
    // Only reads: the kept timer is checked against the backend's, and shown.
    expect(log.filter((l) => /^[A-Z]/.test(l)).every((l) => l === "ActiveTimer")).toBe(true);
  });

  it("a stopped offline timer is sent as a finished entry; the capture is not touched", async () => {
    await offlineStart();
    await act$(() => ctx.stopTimer(""));
    const sent = backendTakesIt();
    graphql.ActiveTimer = () => data({ activeTimer: null });
    log.length = 0;
    online = true;
    await advance(20_000);
    await firstRun();
    expect(sent.map((s) => Object.keys(s)[0])).toEqual(["CreateTimerEntry"]);
    expect(log.slice(0, 2)).toEqual(["CreateTimerEntry", "remap_screenshot_timer_id_cmd"]);
    expect(log).not.toContain("start_screenshot_capture");
    expect(host.saved.timerQueue).toBe("[]");
  });

  it("a failed repointing is logged and reported; the offline entry waits", async () => {
    const client = await offlineStart();
    backendTakesIt();
    host.refuse("remap_screenshot_timer_id_cmd", "Failed to repoint screenshots: disk I/O error");
    online = true;
    await advance(20_000);
    await firstRun();
    expect(console.error).toHaveBeenCalledWith(`Offline timer ${client} not reconciled:`, "Failed to repoint screenshots: disk I/O error");
    expect(host.callsOf("report_sentry_event_cmd").map((a) => a.event)).toContainEqual(
      expect.objectContaining({
        message: "Offline timer reconciliation failed",
        tags: { component: "offline-reconcile", reason: "remap-failed" },
        extra: { clientTimerId: client, serverTimerId: "E1", error: "Failed to repoint screenshots: disk I/O error" },
        dedupeKey: "offline-reconcile:remap-failed",
      }),
    );
    expect(JSON.parse(host.saved.timerQueue as string)).toEqual([
      expect.objectContaining({ id: client, origin: "offline", serverId: "E1", runningServerId: "S1" }),
    ]);
  });

  // The backend answers "no timer" while the offline timer waits for its server timer: applied,
  // that answer would stop the timer on screen and in the native core while its work runs on.
  it("a server timer that cannot be started yet: the offline timer runs on, on screen, and is tried again", async () => {
    const client = await offlineStart();
    graphql.StartTimer = () => ({ status: 503, body: "busy" });
    graphql.ActiveTimer = () => data({ activeTimer: null });
    log.length = 0;
    online = true;
    await advance(20_000);
    await firstRun();
    expect(log.filter((l) => /^[A-Z]/.test(l) || l === "stop_timer")).toEqual(["StartTimer"]);
    expect(ctx.activeTimer).toMatchObject({ id: client });
    expect(state()).toMatchObject({ isActive: true, isPaused: false });
    expect(JSON.parse(host.saved.timerQueue as string)).toEqual([expect.objectContaining({ id: client, action: "ACTIVE", origin: "offline" })]);

    const sent = backendTakesIt();
    await advance(30_000);
    await idle();
    expect(sent.map((op) => Object.keys(op)[0])).toEqual(["StartTimer", "CreateTimerEntry"]);
    expect(ctx.activeTimer).toMatchObject({ id: "S1" });
    expect(host.callsOf("start_screenshot_capture").at(-1)).toEqual(captureStart("S1"));
    // Nothing left: no more tries.
    log.length = 0;
    await advance(60_000);
    await idle();
    expect(log.filter((l) => /^[A-Z]/.test(l))).toEqual([]);
  });

  // Work the backend did not take is tried again later, by this provider only while it lives.
  it.each([
    ["while the retry waits", false],
    ["while the run that fails is on its way", true],
  ])("a provider gone %s leaves no retry behind", async (_what, inFlight) => {
    online = false;
    const view = await mount();
    await act$(() => ctx.startTimer({ note: "Offline work" }));
    let answer: () => void = () => {};
    graphql.StartTimer = () =>
      inFlight ? new Promise<Reply>((r) => (answer = () => r({ status: 503, body: "busy" }))) : { status: 503, body: "busy" };
    graphql.ActiveTimer = () => data({ activeTimer: null });
    online = true;
    // The probe finds the backend and the sync run follows; its StartTimer fails (or waits).
    await advance(20_500);
    await until(() => expect(log.filter((l) => l === "StartTimer")).toHaveLength(1));
    view.unmount();
    answer();
    await idle();
    const sent = backendTakesIt();
    log.length = 0;
    await advance(120_000);
    await idle();
    expect(sent).toEqual([]);
    expect(log.filter((l) => /^[A-Z]/.test(l))).toEqual([]);
  });

  it("pause offline with no timer held resyncs from the queue", async () => {
    online = false;
    await mount();
    await act$(() => ctx.pauseTimer());
    expect(toasts()).toEqual([["warning", "Timer state was out of sync. Resynced."]]);
    expect(host.saved.timerQueue).toBeUndefined();
  });
});

// A timer begun offline exists only in the queue until reconciliation has carried it on: online
// again before that, it is still acted on through the queue.
describe("a timer that exists only in the queue", () => {
  // Started offline 10 min ago; the probe now finds the connection, but the backend does not
  // take the timer yet (StartTimer fails), so it is still the queue's.
  async function backOnlineNotReconciled() {
    online = false;
    await mount();
    await act$(() => ctx.startTimer({ note: "Offline work", taskId: "task-7" }));
    const id = (ctx.activeTimer as { id: string }).id;
    await advance(600_000);
    graphql.StartTimer = () => ({ status: 503, body: "busy" });
    online = true;
    await advance(20_000);
    await firstRun();
    expect(ctx.isOnline).toBe(true);
    expect(ctx.activeTimer).toMatchObject({ id });
    vi.mocked(toast.success).mockClear();
    vi.mocked(toast.warning).mockClear();
    log.length = 0;
    return id;
  }
  const queued = () => JSON.parse(host.saved.timerQueue as string) as Record<string, unknown>[];

  it.each<[string, () => Promise<unknown>, string, string[], string]>([
    ["stop", () => ctx.stopTimer(""), "STOPPED", ["stop_timer", "stop_screenshot_capture"], "Timer stopped successfully!"],
    ["pause", () => ctx.pauseTimer(), "PAUSED", ["pause_timer", "stop_screenshot_capture"], "Timer paused successfully!"],
  ])("%s online goes to the queue, never to the backend's open timer; the native timer follows", async (_what, action, queuedAs, native, said) => {
    const id = await backOnlineNotReconciled();
    graphql.StopTimer = () => gqlError("No active timer");
    graphql.PauseTimer = () => gqlError("No active timer");
    await act$(action);
    expect(log.filter((l) => l === "StopTimer" || l === "PauseTimer")).toEqual([]);
    for (const cmd of native) expect(log).toContain(cmd);
    expect(queued()).toEqual([expect.objectContaining({ id, action: queuedAs, origin: "offline" })]);
    expect(toasts()).toEqual([["success", said]]);
    // A sync run follows at once; the timer is not started again behind the person's back.
    graphql.StartTimer = (v) => data({ startTimer: srv({ id: "S-never", ...v }) });
    graphql.CreateTimerEntry = () => data({ createTimerEntry: { ...stopped, id: "E1" } });
    await idle();
    expect(log).not.toContain("StartTimer");
    expect(log).toContain("CreateTimerEntry");
    expect(log).not.toContain("start_timer");
  });

  it("refresh shows it from the queue and asks for a run, rather than the backend's no timer", async () => {
    const id = await backOnlineNotReconciled();
    await act$(() => ctx.getActiveTimer());
    expect(log).not.toContain("stop_timer");
    expect(ctx.activeTimer).toMatchObject({ id });
    expect(state()).toMatchObject({ isActive: true, isPaused: false });
  });

  it("carried on with its task once the backend takes it, the booked stretch added to the shown time", async () => {
    await backOnlineNotReconciled();
    const sent: unknown[] = [];
    graphql.StartTimer = (v) => (sent.push(v), data({ startTimer: srv({ id: "S1", totalSeconds: 0 }) }));
    graphql.CreateTimerEntry = () => data({ createTimerEntry: { ...stopped, id: "E1" } });
    graphql.ActiveTimer = () => data({ activeTimer: active({ id: "S1", totalSeconds: 2 }) });
    // The first try got no answer: the second comes 2 s after it.
    await advance(2_000);
    await idle();
    expect(sent).toEqual([{ dto: { note: "Offline work", taskId: "task-7" } }]);
    expect(ctx.activeTimer).toMatchObject({ id: "S1" });
    // 600 s + 20 s + 0.5 s to the first try, 2 s to the second: booked; 2 s the server's own.
    expect(ctx.elapsedTime).toBe(622 + 2);
    expect(JSON.parse(host.saved.timerOffsets as string)).toEqual({ S1: 622 });
    // Stopped, the offset goes.
    graphql.StopTimer = () => data({ stopTimer: stopped });
    await act$(() => ctx.stopTimer(""));
    expect(host.saved.timerOffsets).toBeUndefined();
  });

  // While the backend gives no answer, each try waits twice as long as the one before, up to
  // half a minute; a run asked for otherwise (here by a refresh) begins the waits afresh at 2 s.
  it("not taken while the backend gives no answer: tried again after 2, 4, 8, 16, 30 and 30 s, and after a refresh from 2 s again", async () => {
    const id = await backOnlineNotReconciled();
    const tries = () => log.filter((l) => l === "StartTimer").length;
    for (const waits of [
      [2, 4, 8, 16, 30, 30],
      [2, 4],
    ]) {
      const before = tries();
      await act$(() => ctx.getActiveTimer());
      expect(tries()).toBe(before + 1);
      await triedAfter(tries, waits);
    }
    expect(ctx.activeTimer).toMatchObject({ id });
  });
});

// The names of a task chosen offline come from the organizations cached for the start dialog;
// the server's replies for the timer that carries it on name no task.
it("a task chosen offline is named on the card, offline and once a server timer carries it on", async () => {
  const organizations = [
    {
      id: "org-1",
      name: "Org",
      projects: [{ id: "p-1", name: "Website", client: { id: "c-1", name: "Acme" }, tasks: [{ id: "task-7", name: "Landing page" }] }],
      tasks: [{ id: "task-7", name: "Landing page", project: { id: "p-1", name: "Website" } }],
    },
  ];
  online = false;
  await mount({ store: { offlineOrganizationsData: JSON.stringify(organizations), offlineOrganizationsUserId: "u1" } });
  await act$(() => ctx.startTimer({ note: "Offline work", taskId: "task-7" }));
  const names = { task: { id: "task-7", name: "Landing page" }, project: { id: "p-1", name: "Website" }, client: { id: "c-1", name: "Acme" } };
  expect(ctx.activeTimer).toMatchObject(names);
  graphql.StartTimer = () => data({ startTimer: srv({ id: "S1", totalSeconds: 0 }) });
  graphql.CreateTimerEntry = () => data({ createTimerEntry: { ...stopped, id: "E1" } });
  graphql.ActiveTimer = () => data({ activeTimer: active({ id: "S1", totalSeconds: 1 }) });
  await advance(60_000);
  online = true;
  await advance(20_000);
  await firstRun();
  await until(() => expect(ctx.activeTimer).toMatchObject({ id: "S1", ...names }));
});

describe("one timer at a time", () => {
  // Whatever holds a start back is on screen, where it can be stopped.
  it("a start refused for a queued timer the screen did not show shows it", async () => {
    online = false;
    await mount();
    expect(ctx.activeTimer).toBeNull();
    const queued = { id: "q-1", action: "PAUSED", startTime: ISO(T0), attempts: 0, totalSeconds: 42, origin: "offline", userId: "u1", stretches: [] };
    host.store.set("timerQueue", JSON.stringify([queued]));
    await act$(() => ctx.startTimer({ note: "second" }));
    expect(toasts().at(-1)).toEqual(["error", "A timer is already running. Stop it before starting another."]);
    expect(ctx.activeTimer).toMatchObject({ id: "q-1" });
    expect(ctx.isPaused).toBe(true);
  });

  it.each<[string, boolean]>([
    ["offline", false],
    ["online", true],
  ])("a second start while one is open is refused (%s)", async (_what, isOnline) => {
    online = isOnline;
    graphql.ActiveTimer = () => data({ activeTimer: active() });
    await mount();
    if (!isOnline) await act$(() => ctx.startTimer({ note: "first" }));
    const before = host.saved.timerQueue;
    log.length = 0;
    await act$(() => ctx.startTimer({ note: "second" }));
    expect(log.filter((l) => l === "StartTimer" || l === "start_timer")).toEqual([]);
    expect(host.saved.timerQueue).toBe(before);
    expect(toasts().at(-1)).toEqual(["error", "A timer is already running. Stop it before starting another."]);
  });

  // After a restart the queue's open timer is on screen before the first probe has answered,
  // so no second timer can be started beside it.
  it("the queued timer is shown at start, before the first probe answers", async () => {
    const queue = JSON.stringify([
      { id: "q1", action: "PAUSED", startTime: ISO(T0 - 60_000), attempts: 0, totalSeconds: 300, origin: "offline", userId: "u1" },
    ]);
    let answer: (v: boolean) => void = () => {};
    await open({
      store: { timerQueue: queue, user: ME },
      prepare: (h) => h.handle("check_network", () => new Promise<boolean>((r) => (answer = r))),
    });
    await until(() => expect(auth.user).toEqual(ME));
    await until(() => expect(ctx.activeTimer).toMatchObject({ id: "q1", status: "PAUSED" }));
    expect(ctx.isOnline).toBe(false);
    expect(state()).toEqual({ isActive: false, isPaused: true, elapsedTime: 300 });
    await act$(() => ctx.startTimer({ note: "second" }));
    expect(JSON.parse(host.store.get("timerQueue") as string)).toHaveLength(1);
    answer(false);
  });
});

// ActiveTimer names no task, project or client: those of a timer this program started are kept,
// by user, so that the card shows them when the timer is taken up again.
describe("the task of a timer taken up again", () => {
  it("after a restart and at a refresh the card keeps the task, project and client it was started with", async () => {
    const first = await mount();
    graphql.StartTimer = () => data({ startTimer: srv({ startTime: ISO(T0) }) });
    await act$(() => ctx.startTimer({ note: "Writing", taskId: "task-1" }));
    graphql.ActiveTimer = () => data({ activeTimer: active() });
    const kept = Object.fromEntries(host.store);
    first.unmount();
    await mount({ store: kept });
    const named = { id: "srv-1", task: { id: "task-1", name: "Docs" }, project: { id: "p1", name: "Site" } };
    expect(ctx.activeTimer).toMatchObject(named);
    await act$(() => ctx.getActiveTimer());
    expect(ctx.activeTimer).toMatchObject(named);
    // Offline too: the kept copy of the server's timer has them.
    online = false;
    await advance(20_000);
    await firstRun();
    expect(ctx.activeTimer).toMatchObject(named);
  });

  it.each<[string, string, string]>([
    ["another user's timer of the same id", "u2", "srv-1"],
    ["a timer started elsewhere", "u1", "srv-0"],
  ])("%s shows no task", async (_what, userId, timerId) => {
    const names = { timerId, task: { id: "task-1", name: "Docs" }, project: { id: "p1", name: "Site" } };
    graphql.ActiveTimer = () => data({ activeTimer: active() });
    await mount({ store: { startedTimerNames: JSON.stringify({ [userId]: names }) } });
    expect(ctx.activeTimer).toMatchObject({ id: "srv-1" });
    expect(ctx.activeTimer).not.toHaveProperty("task.name");
    expect(ctx.activeTimer).not.toHaveProperty("project.name");
  });

  it("a stopped timer's names are forgotten", async () => {
    await mount();
    graphql.StartTimer = () => data({ startTimer: srv({ startTime: ISO(T0) }) });
    await act$(() => ctx.startTimer({ taskId: "task-1" }));
    expect(JSON.parse(host.saved.startedTimerNames as string)).toEqual({
      u1: { timerId: "srv-1", task: { id: "task-1", name: "Docs" }, project: { id: "p1", name: "Site" } },
    });
    graphql.StopTimer = () => data({ stopTimer: stopped });
    await act$(() => ctx.stopTimer(""));
    expect(host.saved.startedTimerNames).toBeUndefined();
  });
});

// After a restart the timer on screen comes from the backend or the queue; the native timer is
// taken up with it (running or paused), before its capture starts, at every sync run alike.
describe("a timer that outlived the program", () => {
  const queueOf = (entry: Record<string, unknown>) => ({
    timerQueue: JSON.stringify([{ id: "q1", attempts: 0, origin: "offline", userId: "u1", startTime: ISO(T0 - 60_000), totalSeconds: 30, ...entry }]),
  });
  it.each<[string, boolean, Record<string, unknown>, string | null]>([
    ["the backend's running timer", true, { status: "ACTIVE" }, "Running"],
    ["the backend's paused timer", true, { status: "PAUSED" }, "Paused"],
    ["the backend's stopped timer", true, { status: "STOPPED" }, null],
    ["the queue's running timer", false, { action: "ACTIVE" }, "Running"],
    ["the queue's resumed timer", false, { action: "RESUME" }, "Running"],
    ["the queue's paused timer", false, { action: "PAUSED" }, "Paused"],
    ["the queue's stopped timer", false, { action: "STOPPED" }, null],
  ])("%s", async (_what, isOnline, fields, native) => {
    online = isOnline;
    if (isOnline) graphql.ActiveTimer = () => data({ activeTimer: active(fields) });
    await mount(isOnline ? {} : { store: queueOf(fields) });
    expect(host.callsOf("restore_timer")).toEqual(native ? [{ status: native }] : []);
    const cmds = host.calls.map((c) => c.cmd);
    if (native === "Running") expect(cmds.indexOf("restore_timer")).toBeLessThan(cmds.indexOf("start_screenshot_capture"));
    // A later sync run applies it again: the same ask, which the native side answers with nothing new.
    online = !isOnline;
    await advance(20_000);
    await firstRun();
    online = isOnline;
    await advance(20_000);
    await firstRun();
    if (native) expect(new Set(host.callsOf("restore_timer").map((a) => a.status))).toEqual(new Set([native]));
  });

  // The native side as far as resuming goes: it refuses unless a paused timer is tracked.
  function nativeTimer(h: FakeHost) {
    let status = "Stopped";
    h.handle("restore_timer", ({ status: wanted }) => {
      if (status === "Stopped") status = wanted as string;
      return true;
    });
    h.handle("resume_timer", () => {
      if (status !== "Paused") throw "Timer is not paused.";
      status = "Running";
      return null;
    });
    h.handle("pause_timer", () => {
      if (status !== "Running") throw "Timer is not running.";
      status = "Paused";
      return null;
    });
  }

  it.each<[string, boolean]>([
    ["online", true],
    ["offline", false],
  ])("a paused timer restored at start resumes natively too (%s)", async (_what, isOnline) => {
    online = isOnline;
    graphql.ActiveTimer = () => data({ activeTimer: active({ status: "PAUSED", totalSeconds: 40 }) });
    graphql.ResumeTimer = () => data({ resumeTimer: srv({ status: "ACTIVE", totalSeconds: 40 }) });
    await mount({ prepare: nativeTimer, ...(isOnline ? {} : { store: queueOf({ action: "PAUSED" }) }) });
    expect(ctx.isPaused).toBe(true);
    await act$(() => ctx.resumeTimer());
    expect(vi.mocked(toast.error)).not.toHaveBeenCalled();
    expect(state()).toMatchObject({ isActive: true, isPaused: false });
    expect(console.error).not.toHaveBeenCalledWith("Failed to resume local timer while offline:", expect.anything());
  });

  it("a refused take-up is logged; the timer is shown all the same", async () => {
    graphql.ActiveTimer = () => data({ activeTimer: active({ status: "ACTIVE", totalSeconds: 12 }) });
    await mount({ prepare: (h) => h.refuse("restore_timer", "database is locked") });
    expect(state()).toEqual({ isActive: true, isPaused: false, elapsedTime: 12 });
    expect(host.callsOf("start_screenshot_capture")).toEqual([captureStart("srv-1")]);
    expect(console.error).toHaveBeenCalledWith("Failed to take up the timer natively:", "database is locked");
  });
});

describe("two users on one machine", () => {
  it("the first user's offline work waits for that user; the second never sends it", async () => {
    const mine = JSON.stringify([
      {
        id: "c1c1c1c1-0000-4000-8000-000000000001",
        action: "STOPPED",
        startTime: ISO(T0),
        attempts: 0,
        totalSeconds: 60,
        origin: "offline",
        userId: "someone-else",
      },
    ]);
    graphql.CreateTimerEntry = () => data({ createTimerEntry: { ...stopped, id: "E1" } });
    await mount({ store: { timerQueue: mine } });
    expect(log).not.toContain("CreateTimerEntry");
    expect(host.callsOf("remap_screenshot_timer_id_cmd")).toEqual([]);
    expect(host.store.get("timerQueue")).toBe(mine);
    expect(state()).toEqual({ isActive: false, isPaused: false, elapsedTime: 0 });
  });
});

describe("sign-out", () => {
  it("stops the capture's watch: no restarts for nobody; the timer ends here", async () => {
    await running({ totalSeconds: 30 });
    await act$(() => auth.logout());
    expect(auth.user).toBeNull();
    expect(ctx.isActive).toBe(false);
    const starts = host.callsOf("start_screenshot_capture").length;
    await advance(40 * 60_000);
    await idle();
    expect(host.callsOf("start_screenshot_capture")).toHaveLength(starts);
    expect(host.callsOf("report_sentry_event_cmd")).toEqual([]);
  });
});

// The backend ends the user's sessions (a password reset does) while their timer runs: the next
// request is refused. That is a sign-out that could not reach the backend.
describe("a session ended at the backend while a timer runs", () => {
  const refused: Reply = { body: { data: null, errors: [{ message: "Unauthorized", extensions: { code: "UNAUTHENTICATED" } }] } };
  const queued = () => JSON.parse((host.saved.timerQueue as string) ?? "[]") as { id: string; action: string; userId: string }[];

  // A pause or a stop has taken effect here at the click already, before its request was refused.
  it.each<[string, (c: Ctx) => Promise<unknown>, string, string[]]>([
    ["Pause", (c) => c.pauseTimer(), "PauseTimer", ["stop_screenshot_capture", "pause_timer"]],
    ["Stop", (c) => c.stopTimer(), "StopTimer", ["stop_screenshot_capture", "stop_timer"]],
  ])("refused at %s: the timer ends here with one message, its stop waits for the same user's next sign-in", async (_press, press, op, before) => {
    await running({ totalSeconds: 30 });
    graphql[op] = () => refused;
    await act$(() => press(ctx));
    await until(() => expect(auth.user).toBeNull());
    await idle();
    // Ended here as at an offline sign-out: capture, input counting and the work session stop.
    expect(log).toEqual([...before, op, "stop_screenshot_capture", "stop_timer"]);
    expect(state()).toEqual({ isActive: false, isPaused: false, elapsedTime: 0 });
    expect(queued()).toEqual([expect.objectContaining({ id: "srv-1", action: "STOPPED", userId: "u1" })]);
    expect(toasts()).toEqual([["error", "Your session has ended. Please sign in again."]]);

    // Nothing goes out without a session.
    log.length = 0;
    await act$(() => ctx.startTimer({ note: "Nobody's" }));
    await advance(60_000);
    await idle();
    expect(log).toEqual([]);

    // The same user signs in again: the stop goes first, and screen and backend agree.
    let open = true;
    graphql.ActiveTimer = () => data({ activeTimer: open ? active({ totalSeconds: 90 }) : null });
    graphql.StopTimer = () => ((open = false), data({ stopTimer: stopped }));
    graphql.Login = () => data({ login: { setCookieHeader: "new-token", user: null, __typename: "LoginResponse" } });
    await act$(() => auth.login(ME.email!, "pw"));
    await firstRun();
    await until(() => expect(queued()).toEqual([]));
    expect(log.filter((o) => o === "StopTimer")).toEqual(["StopTimer"]);
    expect(open).toBe(false);
    expect(state()).toEqual({ isActive: false, isPaused: false, elapsedTime: 0 });
    expect(ctx.activeTimer).toBeNull();
  });
});

// Signing out offline leaves the stop of the timer queued; it and the Logout go out under the
// signing-out user's kept session when the connection returns, whoever is signed in by then.
describe("signed out offline", () => {
  const COLLEAGUE = { ...ME, id: "u2", email: "colleague@tarnu.dev", name: "Casey" };
  // Requests of `op` and the session each went under.
  const sent = (op: string) =>
    server.requests.filter((r) => (r.json as { operationName?: string } | undefined)?.operationName === op).map((r) => r.headers["x-desktop-cookie"]);

  // The demo user's running server timer stopped offline and signed out; the colleague signs in
  // while the program still counts itself offline.
  async function signedOutOffline() {
    await running({ totalSeconds: 30 });
    online = false;
    await advance(20_000);
    await firstRun();
    expect(await act$(() => ctx.stopTimer(""))).toBe(true);
    await act$(() => auth.logout({ keepSession: true }));
    expect(auth.user).toBeNull();
    const kept = host.saved.signedOutSessions as { userId: string; session: string }[];
    expect(kept).toEqual([{ userId: "u1", session: expect.any(String) }]);
    expect(kept[0].session).not.toContain("session-token");
    expect(host.saved.accessToken).toBeUndefined();
    expect(sent("Logout")).toEqual([]);
    graphql.Login = () => data({ login: { setCookieHeader: "colleague-token", user: null, __typename: "LoginResponse" } });
    graphql.Me = () => data({ me: COLLEAGUE });
    await act$(() => auth.login("colleague@tarnu.dev", "pw"));
    expect(auth.user).toEqual(COLLEAGUE);
    server.requests.length = 0;
  }
  // The hand-over's first requests go out once the probe finds the connection back (the kept
  // session is opened first, which takes the crypto of the page, not the host, so waiting for
  // quiet alone does not wait for it).
  async function connectionBack() {
    online = true;
    await advance(20_000);
    await until(() => expect(sent("ActiveTimer")).toContain("session-token"));
    await firstRun();
  }
  const handedOver = () => until(() => expect(host.saved.signedOutSessions).toBeUndefined());

  it("the stop and the Logout go under the leaving user's session; then the kept session is gone", async () => {
    await signedOutOffline();
    graphql.StopTimer = () => data({ stopTimer: stopped });
    const demoActive = vi.fn(() => data({ activeTimer: active({ totalSeconds: 90 }) }));
    graphql.ActiveTimer = () => (sent("ActiveTimer").at(-1) === "session-token" ? demoActive() : data({ activeTimer: null }));
    await connectionBack();
    await handedOver();
    expect(sent("StopTimer")).toEqual(["session-token"]);
    expect(sent("Logout")).toEqual(["session-token"]);
    expect(demoActive).toHaveBeenCalledTimes(1);
    // The colleague's own requests went under their own session, and nothing of theirs stopped.
    expect(
      sent("ActiveTimer")
        .filter((t) => t !== "session-token")
        .every((t) => t === "colleague-token"),
    ).toBe(true);
    expect(host.saved.signedOutSessions).toBeUndefined();
    expect(JSON.parse((host.saved.timerQueue as string) ?? "[]")).toEqual([]);
    expect(auth.user).toEqual(COLLEAGUE);
    // Nothing is sent again later.
    server.requests.length = 0;
    await advance(60_000);
    await idle();
    expect(sent("StopTimer")).toEqual([]);
    expect(sent("Logout")).toEqual([]);
  });

  it("a backend out of reach keeps the session for the next try", async () => {
    await signedOutOffline();
    graphql.ActiveTimer = () => (sent("ActiveTimer").at(-1) === "session-token" ? { status: 502, body: "bad gateway" } : data({ activeTimer: null }));
    await connectionBack();
    expect(sent("StopTimer")).toEqual([]);
    expect(host.saved.signedOutSessions).toHaveLength(1);
    graphql.ActiveTimer = () => data({ activeTimer: sent("ActiveTimer").at(-1) === "session-token" ? active() : null });
    graphql.StopTimer = () => data({ stopTimer: stopped });
    // The next try is set once the failed one has been told, after real I/O that a loaded machine
    // may finish only after a first step of the clock: the clock moves on until it has run.
    await until(async () => {
      await advance(2_000);
      expect(host.saved.signedOutSessions).toBeUndefined();
    });
    expect(sent("StopTimer")).toEqual(["session-token"]);
    expect(sent("Logout")).toEqual(["session-token"]);
    expect(host.saved.signedOutSessions).toBeUndefined();
  });

  // While the backend gives no answer, each try of the hand-over waits twice as long as the one
  // before, up to half a minute. The first failure is held until the clock stands still, so that
  // the waits are counted from a known moment.
  it("a backend that gives no answer is tried again after 2, 4, 8, 16, 30 and 30 s", async () => {
    await signedOutOffline();
    const down: Reply = { status: 502, body: "bad gateway" };
    let fail: (() => void) | undefined;
    graphql.ActiveTimer = () => {
      if (sent("ActiveTimer").at(-1) !== "session-token") return data({ activeTimer: null });
      return fail ? down : new Promise<Reply>((r) => (fail = () => r(down)));
    };
    const tries = () => sent("ActiveTimer").filter((t) => t === "session-token").length;
    online = true;
    await advance(20_000);
    await until(() => expect(fail).toBeDefined());
    fail!();
    await idle();
    expect(tries()).toBe(1);
    await triedAfter(tries, [2, 4, 8, 16, 30, 30]);
    expect(sent("StopTimer")).toEqual([]);
    expect(host.saved.signedOutSessions).toHaveLength(1);
  });

  it("a refused kept session is dropped and never signs out the user signed in now", async () => {
    await signedOutOffline();
    const refused: Reply = { body: { data: null, errors: [{ message: "Unauthorized", extensions: { code: "UNAUTHENTICATED" } }] } };
    graphql.ActiveTimer = () => (sent("ActiveTimer").at(-1) === "session-token" ? refused : data({ activeTimer: null }));
    await connectionBack();
    await handedOver();
    expect(sent("StopTimer")).toEqual([]);
    expect(auth.user).toEqual(COLLEAGUE);
    expect(host.saved.accessToken).toEqual(expect.any(String));
    expect(console.error).toHaveBeenCalledWith("Failed to send a signed-out user's queued timer action:", expect.anything());
  });
});

describe("getErrorMessage and useTimer", () => {
  it.each<[unknown, string]>([
    [{ graphQLErrors: [{ message: "Task not found" }], message: "outer" }, "Task not found"],
    [{ graphQLErrors: [], message: "outer" }, "fallback"],
    [new Error("plain"), "plain"],
    [new Error(""), "fallback"],
    ["Timer is already running.", "fallback"],
    [null, "fallback"],
    // A request that got no answer, in the engine's words: the program's own instead.
    [{ graphQLErrors: [], networkError: new TypeError("Load failed"), message: "Load failed" }, UNREACHABLE],
    // An answer with an error status came from the backend: its text stands.
    [
      Object.assign(new Error("Response not successful: Received status code 502"), {
        networkError: Object.assign(new Error("Response not successful: Received status code 502"), { statusCode: 502 }),
      }),
      "Response not successful: Received status code 502",
    ],
  ])("%o -> %s", async (error, expected) => {
    const { getErrorMessage } = await import("@/features/offline-queue");
    expect(getErrorMessage(error, "fallback")).toBe(expected);
  });

  it("outside a TimerProvider throws", async () => {
    vi.useRealTimers();
    const { useTimer } = await import("./context");
    function Lonely() {
      useTimer();
      return null;
    }
    expect(() => render(<Lonely />)).toThrow("useTimer must be used within a TimerProvider");
  });
});
