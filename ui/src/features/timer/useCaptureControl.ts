// The interface's side of the native screenshot capture: it starts and stops the capture for
// a timer, follows the capture's events, and once a minute restarts a capture that stopped or
// stopped beating while a timer is still tracked.
import { useCallback, useEffect, useMemo, useRef } from "react";

import { reportError, reportWarning } from "@/lib";
import { invoke, listen, type Unlisten } from "@/platform";

import { CaptureWatchdogState } from "./captureWatchdog";
import {
  CAPTURE_MAX_INTERVAL_SECONDS,
  CAPTURE_MIN_INTERVAL_SECONDS,
  CAPTURE_RESTART_PAUSE_MS,
  HEARTBEAT_TIMEOUT_INTERVALS,
  INITIAL_MAX_INTERVAL_MS,
  WATCHDOG_INTERVAL_MS,
} from "./config";

export interface CaptureControl {
  // True when the capture runs for `timerId` afterwards.
  startCapture(timerId: string): Promise<boolean>;
  // Never fails.
  stopCapture(): Promise<void>;
  // The timer the capture works for (or is to be restarted for), if any.
  trackedTimerId(): string | null;
  // Marks a timer stopped: its capture is never started again, whatever comes after (a resume's
  // answer that arrives late, a stale read of the backend, the watchdog).
  timerStopped(timerId: string | null | undefined): void;
  isStopped(timerId: string | null | undefined): boolean;
}

// Plain values, read and written between awaits; nothing on screen depends on them.
interface CaptureFields {
  isCaptureRunning: boolean;
  trackedTimerId: string | null;
  // The user the running capture was started for.
  capturingFor: string | undefined;
  terminalStopReason: string | null;
  maxIntervalMs: number;
  lastBeatAt: number;
  // The timers stopped last, oldest first (see STOPPED_KEPT).
  stopped: Set<string>;
}

// How many stopped timers are remembered. What could start a stopped timer's capture again is an
// answer or a read sent before its stop, which concerns the timers acted on just before, never
// one stopped many stops ago; remembering every stop would grow for the program's whole life.
const STOPPED_KEPT = 16;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function reportRestartFailed(trigger: "restart-stopped" | "restart-stalled") {
  console.error("Failed to restart screenshot capture");
  void reportError("Screenshot capture restart failed", {
    tags: { component: "screenshot-watchdog", reason: "restart-failed", trigger },
    dedupeKey: "screenshot-watchdog:restart-failed",
  });
}

function reportTerminated(reason: string) {
  if (reason === "storage_unavailable") {
    void reportError("Screenshot capture stopped: storage unavailable", {
      tags: { component: "screenshot-capture", reason: "storage_unavailable" },
      dedupeKey: "screenshot-capture:terminated:storage",
    });
  } else {
    void reportWarning(`Screenshot capture stopped permanently (${reason})`, {
      tags: { component: "screenshot-capture", reason },
      dedupeKey: `screenshot-capture:terminated:${reason}`,
    });
  }
}

// `isSignedIn` is read at each call, so a sign-out during a start is seen; `userId` names the
// user a capture is started for, whose screenshots its rows are.
export function useCaptureControl(isSignedIn: () => boolean, userId: () => string | null | undefined = () => undefined): CaptureControl {
  const signedIn = useRef(isSignedIn);
  signedIn.current = isSignedIn;
  const currentUserId = useRef(userId);
  currentUserId.current = userId;
  const fields = useRef<CaptureFields | null>(null);
  fields.current ??= {
    isCaptureRunning: false,
    trackedTimerId: null,
    capturingFor: undefined,
    terminalStopReason: null,
    maxIntervalMs: INITIAL_MAX_INTERVAL_MS,
    lastBeatAt: Date.now(),
    stopped: new Set(),
  };
  const f = fields.current;

  const stopCapture = useCallback(async () => {
    try {
      await invoke("stop_screenshot_capture");
    } catch (e) {
      console.warn("Failed to stop screenshot capture:", e);
    }
    f.isCaptureRunning = false;
    f.trackedTimerId = null;
    f.terminalStopReason = null;
  }, [f]);

  const startCapture = useCallback(
    async (timerId: string) => {
      if (!signedIn.current()) return false;
      if (f.stopped.has(timerId)) {
        console.warn(`Not capturing for timer ${timerId}: it was stopped`);
        return false;
      }
      f.terminalStopReason = null;
      const userId = currentUserId.current() ?? undefined;
      // A capture keeps the user it was started for: another user's timer gets its own capture.
      if (f.isCaptureRunning && f.trackedTimerId === timerId && f.capturingFor === userId) return true;
      if (f.isCaptureRunning) await stopCapture();
      // Stopped while the capture before it was being stopped.
      if (f.stopped.has(timerId)) return false;
      f.isCaptureRunning = true;
      f.trackedTimerId = timerId;
      f.capturingFor = userId;
      f.maxIntervalMs = CAPTURE_MAX_INTERVAL_SECONDS * 1000;
      try {
        await invoke("start_screenshot_capture", {
          timerId,
          userId,
          minInterval: CAPTURE_MIN_INTERVAL_SECONDS,
          maxInterval: CAPTURE_MAX_INTERVAL_SECONDS,
        });
      } catch (e) {
        f.isCaptureRunning = false;
        if (signedIn.current()) {
          // Still tracked: the watchdog tries again.
          console.warn("Screenshot capture unavailable (Desktop not required?):", e);
        } else {
          f.trackedTimerId = null;
        }
        return false;
      }
      if (signedIn.current() && !f.stopped.has(timerId)) return true;
      // Signed out, or the timer stopped, while the capture was starting: nothing may be
      // captured for nobody or for a stopped timer.
      if (f.trackedTimerId === timerId) await stopCapture();
      return false;
    },
    [f, stopCapture],
  );

  useEffect(() => {
    let active = true;
    const releases: Unlisten[] = [];
    let watchdog: ReturnType<typeof setInterval> | undefined;

    const beat = () => {
      f.lastBeatAt = Date.now();
    };

    const tick = async () => {
      const tracked = f.trackedTimerId;
      const timeoutMs = HEARTBEAT_TIMEOUT_INTERVALS * f.maxIntervalMs;
      const sinceMs = Date.now() - f.lastBeatAt;
      const state = CaptureWatchdogState({
        trackedTimerId: tracked,
        isCaptureRunning: f.isCaptureRunning,
        msSinceHeartbeat: sinceMs,
        heartbeatTimeoutMs: timeoutMs,
        terminalStopReason: f.terminalStopReason,
      });
      if (!tracked) return;
      if (state === "restart-stopped") {
        console.warn("Screenshot capture is stopped while a timer is active. Restarting...");
        void reportWarning("Screenshot watchdog restarting stopped capture", {
          tags: { component: "screenshot-watchdog", reason: "restart-stopped" },
          dedupeKey: "screenshot-watchdog:restart-stopped",
        });
        if (await startCapture(tracked)) beat();
        else reportRestartFailed("restart-stopped");
      } else if (state === "restart-stalled") {
        const seconds = Math.round(sinceMs / 1000);
        const timeoutSeconds = timeoutMs / 1000;
        console.warn(`Screenshot heartbeat lost (${seconds}s, timeout ${timeoutSeconds}s). Restarting capture...`);
        void reportWarning("Screenshot capture heartbeat lost", {
          tags: { component: "screenshot-watchdog", reason: "restart-stalled" },
          extra: { secondsSinceHeartbeat: seconds, timeoutSeconds },
          dedupeKey: "screenshot-watchdog:restart-stalled",
        });
        f.isCaptureRunning = false;
        f.trackedTimerId = null;
        await stopCapture();
        await sleep(CAPTURE_RESTART_PAUSE_MS);
        if (await startCapture(tracked)) beat();
        else reportRestartFailed("restart-stalled");
      }
    };

    void (async () => {
      try {
        const subscriptions = [
          listen<string>("screenshot_status", (e) => {
            if (e.payload === "Stopped") f.isCaptureRunning = false;
            else if (e.payload === "Running") beat();
          }),
          listen("screenshot_heartbeat", beat),
          listen<string>("screenshot_capture_terminated", (e) => {
            const reason = typeof e.payload === "string" ? e.payload : "";
            reportTerminated(reason);
            f.terminalStopReason = reason || "unknown";
            if (reason === "logged_out") f.trackedTimerId = null;
          }),
        ];
        const settled = await Promise.allSettled(subscriptions);
        for (const s of settled) if (s.status === "fulfilled") releases.push(s.value);
        const failed = settled.find((s): s is PromiseRejectedResult => s.status === "rejected");
        if (failed) throw failed.reason;
      } catch (e) {
        // Outside the desktop host there is no capture to follow.
        console.warn("Desktop event listeners unavailable:", e);
        for (const release of releases.splice(0)) void release().catch(() => {});
        return;
      }
      if (!active) {
        for (const release of releases.splice(0)) void release().catch(() => {});
        return;
      }
      watchdog = setInterval(() => void tick(), WATCHDOG_INTERVAL_MS);
    })();

    return () => {
      active = false;
      if (watchdog !== undefined) clearInterval(watchdog);
      for (const release of releases.splice(0)) void release().catch(() => {});
    };
  }, [f, startCapture, stopCapture]);

  const trackedTimerId = useCallback(() => f.trackedTimerId, [f]);
  const timerStopped = useCallback(
    (timerId: string | null | undefined) => {
      if (!timerId) return;
      // Stopped again: it becomes the newest.
      f.stopped.delete(timerId);
      f.stopped.add(timerId);
      for (const oldest of f.stopped) {
        if (f.stopped.size <= STOPPED_KEPT) break;
        f.stopped.delete(oldest);
      }
    },
    [f],
  );
  const isStopped = useCallback((timerId: string | null | undefined) => Boolean(timerId && f.stopped.has(timerId)), [f]);
  return useMemo(
    () => ({ startCapture, stopCapture, trackedTimerId, timerStopped, isStopped }),
    [startCapture, stopCapture, trackedTimerId, timerStopped, isStopped],
  );
}
