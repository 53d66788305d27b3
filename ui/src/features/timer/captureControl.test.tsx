import { act, render } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import { installFakeHost, type FakeHost } from "@/test/fakeHost";

import { CaptureWatchdogState, type CaptureWatchdogInput } from "./captureWatchdog";
import { WARM_UP_TIMEOUT, warmUp } from "@/test/renderApp";

type Timer = typeof import("@/features/timer");
type Control = ReturnType<Timer["useCaptureControl"]>;

const MINUTE = 60_000;
const T0 = Date.parse("2026-03-02T09:00:00.000Z");

let host: FakeHost;
let control: Control;
let signedIn: boolean;

// The interface's modules are transformed once, under their own ceiling, before the first test.
beforeAll(warmUp, WARM_UP_TIMEOUT);
beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"], now: T0 });
  signedIn = true;
  user = undefined;
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => vi.useRealTimers());

// Lets every pending host answer and React update through.
async function settle() {
  await act(async () => {
    for (let i = 0; i < 10; i++) await new Promise((r) => setImmediate(r));
  });
}

async function advance(ms: number) {
  await act(() => vi.advanceTimersByTimeAsync(ms));
  await settle();
}

let user: string | undefined;

async function mount(prepare?: (h: FakeHost) => void) {
  host = installFakeHost();
  prepare?.(host);
  vi.resetModules();
  const timer: Timer = await import("@/features/timer");
  function Harness() {
    control = timer.useCaptureControl(
      () => signedIn,
      () => user,
    );
    return null;
  }
  const view = render(<Harness />);
  await settle();
  return view;
}

const captureCalls = () => host.calls.filter((c) => c.cmd.endsWith("_screenshot_capture")).map((c) => [c.cmd, c.args] as const);
const starts = () => host.callsOf("start_screenshot_capture");
const reports = () => host.callsOf("report_sentry_event_cmd").map((a) => a.event);
const START = (timerId: string) => ["start_screenshot_capture", { timerId, minInterval: 120, maxInterval: 600 }] as const;
const STOP = ["stop_screenshot_capture", {}] as const;

describe("CaptureWatchdogState", () => {
  const base: CaptureWatchdogInput = {
    trackedTimerId: "t1",
    isCaptureRunning: true,
    msSinceHeartbeat: 0,
    heartbeatTimeoutMs: 1_800_000,
    terminalStopReason: null,
  };
  it.each<[string, Partial<CaptureWatchdogInput>, string]>([
    ["no timer tracked", { trackedTimerId: null }, "idle"],
    ["an empty tracked id", { trackedTimerId: "", isCaptureRunning: false }, "idle"],
    ["no timer, even when ended for good", { trackedTimerId: null, terminalStopReason: "logged_out" }, "idle"],
    ["ended for good, however stale", { terminalStopReason: "storage_unavailable", msSinceHeartbeat: 9e9 }, "halted"],
    ["ended for good while not running", { terminalStopReason: "unknown", isCaptureRunning: false }, "halted"],
    ["a beat exactly at the time-out", { msSinceHeartbeat: 1_800_000 }, "healthy"],
    ["a beat one ms past the time-out", { msSinceHeartbeat: 1_800_001 }, "restart-stalled"],
    ["a fresh beat", { msSinceHeartbeat: 5 }, "healthy"],
    ["stopped while tracked", { isCaptureRunning: false, msSinceHeartbeat: 9e9 }, "restart-stopped"],
    ["stopped, an empty reason is no reason", { isCaptureRunning: false, terminalStopReason: "" }, "restart-stopped"],
  ])("%s -> %s", (_what, change, expected) => {
    expect(CaptureWatchdogState({ ...base, ...change })).toBe(expected);
  });

  it("the reason defaults to none", () => {
    expect(CaptureWatchdogState({ trackedTimerId: "t", isCaptureRunning: false, msSinceHeartbeat: 0, heartbeatTimeoutMs: 1 })).toBe(
      "restart-stopped",
    );
  });
});

describe("startCapture and stopCapture", () => {
  it("the same id again makes no call; another id stops the capture first", async () => {
    await mount();
    expect(await act(() => control.startCapture("A"))).toBe(true);
    expect(await act(() => control.startCapture("A"))).toBe(true);
    expect(await act(() => control.startCapture("B"))).toBe(true);
    expect(captureCalls()).toEqual([START("A"), STOP, START("B")]);
  });

  it("a capture is started for the signed-in user; the same timer id for another user starts it afresh", async () => {
    await mount();
    user = "u1";
    expect(await act(() => control.startCapture("A"))).toBe(true);
    user = "u2";
    expect(await act(() => control.startCapture("A"))).toBe(true);
    expect(captureCalls()).toEqual([
      ["start_screenshot_capture", { timerId: "A", userId: "u1", minInterval: 120, maxInterval: 600 }],
      STOP,
      ["start_screenshot_capture", { timerId: "A", userId: "u2", minInterval: 120, maxInterval: 600 }],
    ]);
  });

  it("with nobody signed in: false and no call", async () => {
    await mount();
    signedIn = false;
    expect(await act(() => control.startCapture("A"))).toBe(false);
    expect(captureCalls()).toEqual([]);
  });

  it("signed out while starting: stopped again, false", async () => {
    let answer!: () => void;
    await mount((h) => h.handle("start_screenshot_capture", () => new Promise<null>((r) => (answer = () => r(null)))));
    const started = control.startCapture("A");
    await settle();
    signedIn = false;
    answer();
    expect(await act(() => started)).toBe(false);
    expect(captureCalls()).toEqual([START("A"), STOP]);
  });

  it("a refused start stays tracked while signed in (the watchdog retries), is forgotten when signed out", async () => {
    await mount((h) => h.refuse("start_screenshot_capture", "User must be logged in to start screenshot capture."));
    expect(await act(() => control.startCapture("A"))).toBe(false);
    expect(console.warn).toHaveBeenCalledWith(
      "Screenshot capture unavailable (Desktop not required?):",
      "User must be logged in to start screenshot capture.",
    );
    await advance(MINUTE);
    expect(starts()).toHaveLength(2);

    let answer!: () => void;
    host.handle("start_screenshot_capture", () => new Promise((_r, reject) => (answer = () => reject("refused"))));
    await advance(MINUTE);
    signedIn = false;
    answer();
    await settle();
    const before = starts().length;
    await advance(5 * MINUTE);
    expect(starts()).toHaveLength(before);
  });

  it("a failing stop is logged and still forgets the capture", async () => {
    await mount((h) => h.refuse("stop_screenshot_capture", "Capture is not running."));
    await act(() => control.startCapture("A"));
    await act(() => control.stopCapture());
    expect(console.warn).toHaveBeenCalledWith("Failed to stop screenshot capture:", "Capture is not running.");
    await act(() => control.startCapture("A"));
    expect(starts()).toHaveLength(2);
  });
});

describe("stopped timers", () => {
  // A stopped timer's capture is never started again; the timers remembered are the ones stopped
  // last, so that a long program life does not keep every stop.
  it("refuses the capture of the timers stopped last, and forgets the oldest of a long life", async () => {
    await mount();
    control.timerStopped("first");
    for (let i = 0; i < 200; i++) control.timerStopped(`t${i}`);
    // Stopped again long after: remembered as newly stopped.
    control.timerStopped("t3");
    expect(["t199", "t190", "t3"].map((id) => control.isStopped(id))).toEqual([true, true, true]);
    expect(["first", "t0", "t100"].map((id) => control.isStopped(id))).toEqual([false, false, false]);
    expect(await act(() => control.startCapture("t199"))).toBe(false);
    expect(await act(() => control.startCapture("first"))).toBe(true);
    expect(starts()).toEqual([START("first")[1]]);
  });
});

describe("events and watchdog", () => {
  it("subscribes once to the three events", async () => {
    await mount();
    expect(host.callsOf("plugin:event|listen").map((a) => a.event)).toEqual([
      "screenshot_status",
      "screenshot_heartbeat",
      "screenshot_capture_terminated",
    ]);
  });

  it.each([
    ["a beat 1,800,000 ms before the tick: healthy", 0, 0],
    ["a beat 1,800,001 ms before the tick: restarted as stalled", -1, 1],
  ])("%s", async (_what, beatShift, restarts) => {
    await mount();
    await act(() => control.startCapture("t1"));
    // Ticks fall on whole minutes after mount; the beat lands 30 minutes before the 31st.
    await advance(MINUTE + beatShift);
    act(() => host.emit("screenshot_heartbeat", { timestamp: "x", timer_id: "t1", status: "Running" }));
    await advance(30 * MINUTE - beatShift + 1_000);
    expect(starts()).toHaveLength(1 + restarts);
  });

  it("a stalled capture: warning and report, forgotten, stopped, a pause, started again", async () => {
    await mount();
    await act(() => control.startCapture("t1"));
    await advance(30 * MINUTE);
    expect(captureCalls()).toEqual([START("t1")]);
    await advance(MINUTE);
    expect(console.warn).toHaveBeenCalledWith("Screenshot heartbeat lost (1860s, timeout 1800s). Restarting capture...");
    expect(reports()).toEqual([
      {
        level: "warning",
        message: "Screenshot capture heartbeat lost",
        tags: { component: "screenshot-watchdog", reason: "restart-stalled" },
        extra: { secondsSinceHeartbeat: 1860, timeoutSeconds: 1800 },
        dedupeKey: "screenshot-watchdog:restart-stalled",
      },
    ]);
    // The restart waits a second after the stop.
    expect(captureCalls()).toEqual([START("t1"), STOP]);
    await advance(1_000);
    expect(captureCalls()).toEqual([START("t1"), STOP, START("t1")]);
    // The restart counts as a beat: nothing more for another 30 minutes.
    await advance(29 * MINUTE);
    expect(starts()).toHaveLength(2);
  });

  it("a capture that stopped is restarted at the next tick, and a failed restart is reported", async () => {
    await mount();
    await act(() => control.startCapture("t1"));
    act(() => host.emit("screenshot_status", "Paused"));
    await advance(MINUTE);
    expect(starts()).toHaveLength(1);
    act(() => host.emit("screenshot_status", "Stopped"));
    await advance(MINUTE);
    expect(console.warn).toHaveBeenCalledWith("Screenshot capture is stopped while a timer is active. Restarting...");
    expect(captureCalls()).toEqual([START("t1"), START("t1")]);
    expect(reports()).toEqual([
      {
        level: "warning",
        message: "Screenshot watchdog restarting stopped capture",
        tags: { component: "screenshot-watchdog", reason: "restart-stopped" },
        extra: {},
        dedupeKey: "screenshot-watchdog:restart-stopped",
      },
    ]);

    host.refuse("start_screenshot_capture", "Screenshot capture is already running or paused.");
    act(() => host.emit("screenshot_status", "Stopped"));
    await advance(MINUTE);
    expect(console.error).toHaveBeenCalledWith("Failed to restart screenshot capture");
    expect(reports().at(-1)).toEqual({
      level: "error",
      message: "Screenshot capture restart failed",
      tags: { component: "screenshot-watchdog", reason: "restart-failed", trigger: "restart-stopped" },
      extra: {},
      dedupeKey: "screenshot-watchdog:restart-failed",
    });
  });

  it("a failed restart of a stalled capture names its trigger", async () => {
    await mount();
    await act(() => control.startCapture("t1"));
    host.refuse("start_screenshot_capture", "Failed to send start command: closed");
    await advance(31 * MINUTE + 1_000);
    expect(reports().map((r) => (r as { tags: unknown }).tags)).toEqual([
      { component: "screenshot-watchdog", reason: "restart-stalled" },
      { component: "screenshot-watchdog", reason: "restart-failed", trigger: "restart-stalled" },
    ]);
  });

  it.each([
    [
      "storage_unavailable",
      {
        level: "error",
        message: "Screenshot capture stopped: storage unavailable",
        tags: { component: "screenshot-capture", reason: "storage_unavailable" },
        extra: {},
        dedupeKey: "screenshot-capture:terminated:storage",
      },
    ],
    [
      "logged_out",
      {
        level: "warning",
        message: "Screenshot capture stopped permanently (logged_out)",
        tags: { component: "screenshot-capture", reason: "logged_out" },
        extra: {},
        dedupeKey: "screenshot-capture:terminated:logged_out",
      },
    ],
  ])("terminated with %s: reported, and no restart until a new start", async (reason, report) => {
    await mount();
    await act(() => control.startCapture("t1"));
    act(() => host.emit("screenshot_capture_terminated", reason));
    act(() => host.emit("screenshot_status", "Stopped"));
    await advance(40 * MINUTE);
    expect(reports()).toEqual([report]);
    expect(starts()).toHaveLength(1);
    // A new start clears the reason; the watchdog looks after the capture again.
    await act(() => control.startCapture("t2"));
    act(() => host.emit("screenshot_status", "Stopped"));
    await advance(MINUTE);
    expect(starts().map((a) => a.timerId)).toEqual(["t1", "t2", "t2"]);
  });

  it("without the host's events there is no watchdog", async () => {
    await mount((h) => {
      h.refuse("plugin:event|listen", "event plugin unavailable");
      h.refuse("start_screenshot_capture", "no capture here");
    });
    expect(console.warn).toHaveBeenCalledWith("Desktop event listeners unavailable:", "event plugin unavailable");
    await act(() => control.startCapture("t1"));
    await advance(10 * MINUTE);
    expect(starts()).toHaveLength(1);
  });

  it("unmounting ends the watchdog and the subscriptions", async () => {
    const view = await mount();
    await act(() => control.startCapture("t1"));
    view.unmount();
    act(() => host.emit("screenshot_status", "Stopped"));
    await advance(10 * MINUTE);
    expect(starts()).toHaveLength(1);
  });
});
