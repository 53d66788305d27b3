// The person's timer actions: start, stop, pause and resume, and the note. Online, each runs
// the backend's timer operation first, then the native timer command, then the screenshot
// capture; offline, the action goes into the queue instead of to the backend.
import { useApolloClient } from "@apollo/client";
import { useCallback, useMemo, useRef, type RefObject } from "react";
import { toast } from "sonner";

import { isSessionRefusal, PAUSE_TIMER, RESUME_TIMER, START_TIMER, STOP_TIMER, type AuthUser } from "@/lib";
import { invoke } from "@/platform";

import { getErrorMessage, mentions, NO_ACTIVE, NO_PAUSED } from "./backendCalls";
import type { ServerTimer, StartTimerDto } from "./context";
import { keepTaskNames } from "./keptTaskNames";
import { forgetServerTimer, type OfflineTimerQueue } from "./offlineQueue";
import type { CaptureControl } from "./useCaptureControl";
import type { OfflineActions } from "./useOfflineActions";
import type { ServerTimerControl } from "./useServerTimer";
import type { ShownTimer } from "./useShownTimer";

export interface TimerActions {
  startTimer(dto: StartTimerDto, options?: { organizationId?: string }): Promise<void>;
  stopTimer(note?: string): Promise<boolean>;
  pauseTimer(): Promise<void>;
  resumeTimer(): Promise<void>;
  updateTimerNote(note: string): Promise<void>;
}

type Verb = "start" | "stop" | "pause" | "resume";

const DONE: Record<Verb, string> = { start: "started", stop: "stopped", pause: "paused", resume: "resumed" };

export interface TimerActionInputs {
  queue: OfflineTimerQueue;
  shown: ShownTimer;
  capture: CaptureControl;
  offline: OfflineActions;
  server: ServerTimerControl;
  userRef: RefObject<AuthUser | null | undefined>;
  probeIfUnreachable(error: unknown): void;
  // A sync run; settles once it has ended.
  requestSync(): Promise<void>;
}

export function useTimerActions({
  queue,
  shown,
  capture,
  offline,
  server,
  userRef,
  probeIfUnreachable,
  requestSync,
}: TimerActionInputs): TimerActions {
  const client = useApolloClient();
  const { startCapture, stopCapture, timerStopped, isStopped } = capture;
  const { queueAction, showQueued } = offline;
  const { applyTimer, resyncTimer, keepServerTimer } = server;
  const togglingRef = useRef(false);

  // The rest of an action the queue took: the native timer follows (a failure there is logged,
  // the action stands), then the screen and the capture, then the toast: the offline one, or,
  // for a timer only the queue knows, the usual one.
  const finishQueued = useCallback(async (taken: { offline: boolean }, verb: Verb, show: () => Promise<void>) => {
    try {
      await invoke(`${verb}_timer`);
    } catch (e) {
      console.error(`Failed to ${verb} local timer while offline:`, e);
    }
    await show();
    if (taken.offline) toast.warning(`You're offline. Timer will ${verb} when connection is restored.`);
    else toast.success(`Timer ${DONE[verb]} successfully!`);
  }, []);

  // Each action is under way from its press to its last change of the screen: a read of the
  // backend's timer sent meanwhile is not shown over its outcome.
  const underWay = useCallback(
    async <T>(run: () => Promise<T>): Promise<T> => {
      const done = shown.actions.begin();
      try {
        return await run();
      } finally {
        done();
      }
    },
    [shown],
  );

  const startTimer = useCallback(
    (dto: StartTimerDto, options: { organizationId?: string } = {}) =>
      underWay(async () => {
        // Without a session nothing is sent, and nothing queued for nobody: the session's end
        // has closed the dialog that asked for this, and says what happened.
        if (!userRef.current) {
          console.warn("Not starting a timer: nobody is signed in");
          return;
        }
        try {
          // One timer at a time: a second beside one running or paused, here or only in the queue,
          // would count the same time twice.
          const status = shown.timerRef.current?.status;
          const held = shown.idRef.current && (status === "ACTIVE" || status === "PAUSED" || status === "RESUME");
          const queued = await queue.getLastOfflineTimerInfo();
          if (held || queued.status) {
            console.warn("Not starting a timer: one is still open", held ? shown.idRef.current : queued.id);
            // The timer that holds the start back is the one on screen, so that it can be stopped.
            if (!held) await showQueued(queued);
            toast.error("A timer is already running. Stop it before starting another.");
            return;
          }
          const taken = await queueAction("ACTIVE", dto.note, undefined, dto.taskId, options.organizationId);
          if (taken) {
            const info = await queue.getLastOfflineTimerInfo();
            if (!info.status) throw new Error("The offline timer was not started");
            await finishQueued(taken, "start", async () => {
              shown.show({ timer: info, run: "running", elapsed: 0 });
              if (info.id) await startCapture(info.id);
            });
            return;
          }
          // Work the queue holds ahead of the backend (a stop given offline, a stretch still to be
          // booked) is handed on first: the backend's start ends whatever timer is open, and would
          // overtake the actions queued for it.
          if (await queue.holdsWorkAhead()) await requestSync();
          const result = await client.mutate<{ startTimer: ServerTimer | null }>({ mutation: START_TIMER, variables: { dto } });
          const timer = result.data?.startTimer;
          if (!timer) throw new Error("Failed to start timer: Invalid response from server");
          // The backend's timer is the one to act on from here, though it is shown only once the
          // native timer has followed: a refused start_timer leaves it to be stopped.
          shown.show({ timer: null, id: timer.id });
          await keepTaskNames(userRef.current?.id, timer);
          await keepServerTimer(timer);
          await invoke("start_timer");
          void startCapture(timer.id);
          shown.show({ timer: shown.merged(timer), run: "running", elapsed: 0, startTime: timer.startTime ?? null });
          toast.success("Timer started successfully!");
        } catch (e) {
          console.error("Failed to start timer:", e);
          probeIfUnreachable(e);
          // A refused session is the session's end, which says so itself.
          if (!isSessionRefusal(e)) toast.error(getErrorMessage(e, "Failed to start timer. Please try again."));
        }
      }),
    [client, finishQueued, keepServerTimer, probeIfUnreachable, queue, queueAction, requestSync, shown, showQueued, startCapture, underWay, userRef],
  );

  const stopTimer = useCallback(
    // The backend's stop takes no note; the argument is the screens' to give.
    (note?: string) =>
      underWay(async () => {
        if (!shown.idRef.current) {
          console.warn("No active timer to stop");
          return true;
        }
        // Nobody signed in: the session's end has stopped the timer here and queued its stop.
        if (!userRef.current) return false;
        // From the moment the stop is taken, by the queue or the backend, nothing starts the
        // timer's capture or its native timer again: a resume or a read of the backend that was
        // on its way before it comes back too late to count.
        const stopped = (id: string | null) => {
          timerStopped(id);
          timerStopped(capture.trackedTimerId());
        };
        try {
          const stopping = shown.idRef.current;
          const taken = await queueAction("STOPPED", note, stopping);
          if (taken) {
            stopped(stopping);
            await finishQueued(taken, "stop", async () => {
              shown.reset();
              await stopCapture();
            });
            return true;
          }
          shown.setFlags({ type: "stopping", on: true });
          const result = await client.mutate<{ stopTimer: unknown }>({ mutation: STOP_TIMER });
          if (!result.data?.stopTimer) throw new Error("Failed to stop timer: Invalid response from server");
          stopped(stopping);
          await forgetServerTimer(stopping, userRef.current?.id);
          void stopCapture();
          try {
            await invoke("stop_timer");
          } catch (e) {
            console.warn("invoke(stop_timer) warning:", e);
          }
          shown.reset();
          await keepServerTimer(null);
          toast.success("Timer stopped successfully!");
          return true;
        } catch (e) {
          console.error("Failed to stop timer:", e);
          probeIfUnreachable(e);
          // The session ended on the way: its end stops the timer here and queues the stop for
          // the user's next sign-in, and its message is the one shown.
          if (isSessionRefusal(e)) return false;
          const message = getErrorMessage(e, "");
          if (mentions(message, NO_ACTIVE)) {
            const gone = shown.idRef.current;
            stopped(gone);
            if (gone) await forgetServerTimer(gone, userRef.current?.id);
            shown.reset();
            await stopCapture();
            await keepServerTimer(null);
            toast.warning("Timer was already stopped. State has been synced.");
            return true;
          }
          toast.error(message || "Failed to stop timer. Please try again.");
          return false;
        } finally {
          shown.setFlags({ type: "stopping", on: false });
        }
      }),
    [capture, client, finishQueued, keepServerTimer, probeIfUnreachable, queueAction, shown, stopCapture, timerStopped, underWay, userRef],
  );

  // Pause and resume share one in-flight flag: a second press while one runs does nothing.
  const toggle = useCallback(
    async (run: () => Promise<void>) => {
      if (togglingRef.current || !userRef.current) return;
      togglingRef.current = true;
      shown.setFlags({ type: "toggling", on: true });
      try {
        await underWay(run);
      } finally {
        togglingRef.current = false;
        shown.setFlags({ type: "toggling", on: false });
      }
    },
    [shown, underWay, userRef],
  );

  // A backend that no longer has the timer means the screen is behind: reload rather than fail.
  const toggleFailed = useCallback(
    async (verb: "pause" | "resume", error: unknown, outOfSync: readonly string[]) => {
      console.error(`Failed to ${verb} timer:`, error);
      probeIfUnreachable(error);
      if (isSessionRefusal(error)) return;
      const message = getErrorMessage(error, "");
      if (mentions(message, outOfSync)) {
        await resyncTimer();
        toast.warning("Timer state was out of sync. Resynced.");
      } else {
        toast.error(message || `Failed to ${verb} timer. Please try again.`);
      }
    },
    [probeIfUnreachable, resyncTimer],
  );

  const pauseTimer = useCallback(
    () =>
      toggle(async () => {
        try {
          if (!shown.idRef.current) throw new Error("No active timer to pause");
          const pausing = shown.idRef.current;
          const taken = await queueAction("PAUSED", undefined, pausing);
          if (taken) {
            await finishQueued(taken, "pause", async () => {
              if (isStopped(pausing)) return;
              shown.setFlags({ type: "paused" });
              await resyncTimer();
              await stopCapture();
            });
            return;
          }
          const result = await client.mutate<{ pauseTimer: ServerTimer | null }>({ mutation: PAUSE_TIMER });
          const timer = result.data?.pauseTimer;
          if (!timer) throw new Error("Failed to pause timer: Invalid response from server");
          if (isStopped(pausing)) return;
          await keepServerTimer(timer);
          try {
            await invoke("pause_timer");
          } catch (e) {
            console.warn("invoke(pause_timer) warning:", e);
          }
          await applyTimer(timer);
          toast.success("Timer paused successfully!");
        } catch (e) {
          await toggleFailed("pause", e, NO_ACTIVE);
        }
      }),
    [applyTimer, client, finishQueued, isStopped, keepServerTimer, queueAction, resyncTimer, shown, stopCapture, toggle, toggleFailed],
  );

  const resumeTimer = useCallback(
    () =>
      toggle(async () => {
        try {
          const id = shown.idRef.current;
          if (!id) throw new Error("No paused timer to resume");
          const taken = await queueAction("RESUME", undefined, id);
          if (taken) {
            await finishQueued(taken, "resume", async () => {
              if (isStopped(id)) return;
              await startCapture(id);
              shown.setFlags({ type: "running" });
            });
            return;
          }
          const result = await client.mutate<{ resumeTimer: ServerTimer | null }>({ mutation: RESUME_TIMER });
          const timer = result.data?.resumeTimer;
          if (!timer) throw new Error("Failed to resume timer: Invalid response from server");
          // Stopped while the resume was on its way: the stop stands.
          if (isStopped(id)) return;
          await keepServerTimer(timer);
          await invoke("resume_timer");
          await applyTimer(timer);
          toast.success("Timer resumed successfully!");
        } catch (e) {
          await toggleFailed("resume", e, NO_PAUSED);
        }
      }),
    [applyTimer, client, finishQueued, isStopped, keepServerTimer, queueAction, shown, startCapture, toggle, toggleFailed],
  );

  // The note lives in the local mirror of the timer only.
  const updateTimerNote = useCallback(
    async (note: string) => {
      const id = shown.idRef.current;
      const signedIn = userRef.current;
      if (!id || !signedIn) return;
      try {
        await invoke("handle_timer_action", {
          payload: {
            id,
            userId: signedIn.id,
            action: "ACTIVE",
            note,
            startTime: shown.timerRef.current?.startTime || new Date().toISOString(),
            totalSeconds: shown.elapsed.get(),
            isResume: true,
          },
        });
        if (shown.timerRef.current) shown.show({ timer: { ...shown.timerRef.current, note }, id });
        toast.success("Note updated!");
      } catch (e) {
        console.error("Failed to update note:", e);
        toast.error("Failed to update note.");
      }
    },
    [shown, userRef],
  );

  return useMemo(
    () => ({ startTimer, stopTimer, pauseTimer, resumeTimer, updateTimerNote }),
    [startTimer, stopTimer, pauseTimer, resumeTimer, updateTimerNote],
  );
}
