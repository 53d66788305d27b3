// The person's timer actions: start, stop, pause and resume, and the note. Online, a start or a
// resume runs the backend's timer operation first, then the native timer command, then the
// screenshot capture; a stop or a pause is taken here first (the capture, the native timer, the
// screen) and then given to the backend. Offline, the action goes into the queue instead.
import { useApolloClient } from "@apollo/client";
import { useCallback, useMemo, useRef, type RefObject } from "react";
import { toast } from "sonner";

import {
  forgetServerTimer,
  getErrorMessage,
  keepTaskNames,
  mentions,
  MIN_BOOKED_MS,
  NO_ACTIVE,
  NO_PAUSED,
  offlineTaskNames,
  type OfflineTimerQueue,
  type QueuedStart,
  type ServerTimer,
} from "@/features/offline-queue";
import { isSessionRefusal, isUnanswered, PAUSE_TIMER, RESUME_TIMER, START_TIMER, STOP_TIMER, type AuthUser } from "@/lib";
import { invoke } from "@/platform";

import type { StartTimerDto } from "./context";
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

const secondsSince = (iso: string) => Math.max(0, Math.floor((Date.now() - Date.parse(iso)) / 1000)) || 0;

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

  // The toast of an action the queue took: the offline one, or, for a timer only the queue
  // knows, the usual one.
  const queuedToast = useCallback((taken: { offline: boolean }, verb: Verb) => {
    if (taken.offline) toast.warning(`You're offline. Timer will ${verb} when connection is restored.`);
    else toast.success(`Timer ${DONE[verb]} successfully!`);
  }, []);

  // The rest of an action the queue took: the native timer follows (a failure there is logged,
  // the action stands), then the screen and the capture, then the toast.
  const finishQueued = useCallback(
    async (taken: { offline: boolean }, verb: Verb, show: () => Promise<void>) => {
      try {
        await invoke(`${verb}_timer`);
      } catch (e) {
        console.error(`Failed to ${verb} local timer while offline:`, e);
      }
      await show();
      queuedToast(taken, verb);
    },
    [queuedToast],
  );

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

  // A start the queue carries to the backend (see startThroughQueue): shown and counted from the
  // click, with the native timer and the capture following at once; a sync run hands it on.
  const startQueued = useCallback(
    async (start: QueuedStart, offline: boolean) => {
      const names = await offlineTaskNames(userRef.current?.id, start.taskId);
      if (!(await queue.startThroughQueue({ ...start, names }))) throw new Error("The offline timer was not started");
      const info = await queue.getLastOfflineTimerInfo();
      if (!info.status) throw new Error("The offline timer was not started");
      await finishQueued({ offline }, "start", async () => {
        shown.show({ timer: info, run: "running", elapsed: secondsSince(start.at) });
        if (info.id) await startCapture(info.id);
      });
      void requestSync();
    },
    [finishQueued, queue, requestSync, shown, startCapture, userRef],
  );

  const startTimer = useCallback(
    (dto: StartTimerDto, options: { organizationId?: string } = {}) =>
      underWay(async () => {
        // The timer counts from the click, whatever the program waited for before it could be
        // sent, as one started offline does.
        const clickedAt = new Date().toISOString();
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
          const given = { note: dto.note, taskId: dto.taskId, organizationId: options.organizationId, at: clickedAt };
          const taken = await queueAction("ACTIVE", given);
          if (taken) {
            const info = await queue.getLastOfflineTimerInfo();
            if (!info.status) throw new Error("The offline timer was not started");
            await finishQueued(taken, "start", async () => {
              shown.show({ timer: info, run: "running", elapsed: secondsSince(clickedAt) });
              if (info.id) await startCapture(info.id);
            });
            return;
          }
          // Work the queue holds ahead of the backend (a stop whose answer was lost, a stretch
          // still to be booked) is handed on first: the backend's start ends whatever timer is
          // open, and would overtake the actions queued for it. The start waits behind it in the
          // queue, as does one that already waited (for the queue, behind a request that hung):
          // sent now, the backend's timer would begin late and lose the seconds since the click.
          if ((await queue.holdsWorkAhead()) || Date.now() - Date.parse(clickedAt) >= MIN_BOOKED_MS) {
            await startQueued(given, false);
            return;
          }
          const sentAt = new Date().toISOString();
          let result;
          try {
            result = await client.mutate<{ startTimer: ServerTimer | null }>({ mutation: START_TIMER, variables: { dto } });
          } catch (e) {
            if (!isUnanswered(e) || isSessionRefusal(e)) throw e;
            // The backend may have started the timer though its answer never came: the queue
            // carries the start on, and the sync run looks for a timer begun since `sentAt`
            // before it starts one.
            console.error("No answer to the start; it is carried on by the queue:", e);
            probeIfUnreachable(e);
            await startQueued({ ...given, startingAt: sentAt }, true);
            return;
          }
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
    [client, finishQueued, keepServerTimer, probeIfUnreachable, queue, queueAction, shown, showQueued, startCapture, startQueued, underWay, userRef],
  );

  const stopTimer = useCallback(
    // The backend's stop takes no note; the argument is the screens' to give.
    (note?: string) =>
      underWay(async () => {
        const stopping = shown.idRef.current;
        if (!stopping) {
          console.warn("No active timer to stop");
          return true;
        }
        // Nobody signed in: the session's end has stopped the timer here and queued its stop.
        if (!userRef.current) return false;
        const clickedAt = new Date().toISOString();
        // The stop is the person's word: the capture, the input counting and the native timer
        // stop at the click, and the work session closes with its counts, whatever the backend
        // answers and however long it takes to. From then on nothing starts the timer's capture
        // or its native timer again: a resume or a read of the backend that was on its way
        // before it comes back too late to count.
        timerStopped(stopping);
        timerStopped(capture.trackedTimerId());
        await stopCapture();
        try {
          await invoke("stop_timer");
        } catch (e) {
          console.warn("invoke(stop_timer) warning:", e);
        }
        let kept = false;
        shown.setFlags({ type: "stopping", on: true });
        try {
          // The screen shows the stop once it is kept: a program ended after that has it.
          const taken = await queueAction("STOPPED", { note, id: stopping, at: clickedAt });
          if (taken) {
            shown.reset();
            if (taken.offline) toast.warning("You're offline. Timer will stop when connection is restored.");
            else toast.success("Timer stopped successfully!");
            return true;
          }
          // Kept before it is sent: a stop whose answer is lost, or that a Quit or a kill cuts
          // short, is sent by the sync run once it has read what the backend did. Only a timer
          // the program never kept a copy of goes without.
          kept = await queue.keepAction("STOPPED", stopping, clickedAt);
          if (!kept) console.warn(`The stop of timer ${stopping} could not be kept; it is sent without`);
          shown.reset();
          const send = async () => {
            const result = await client.mutate<{ stopTimer: unknown }>({ mutation: STOP_TIMER });
            if (!result.data?.stopTimer) throw new Error("Failed to stop timer: Invalid response from server");
          };
          if (kept) await queue.sendKeptStop(stopping, send);
          else await send();
          await forgetServerTimer(stopping, userRef.current?.id);
          await keepServerTimer(null);
          toast.success("Timer stopped successfully!");
          return true;
        } catch (e) {
          console.error("Failed to stop timer:", e);
          probeIfUnreachable(e);
          // The session ended on the way: its end queues the stop for the user's next sign-in,
          // and its message is the one shown.
          if (isSessionRefusal(e)) return false;
          if (kept && isUnanswered(e)) {
            // The backend may have stopped the timer or not: the kept stop goes out once the sync
            // run has read which.
            void requestSync();
            toast.warning("You're offline. Timer will stop when connection is restored.");
            return true;
          }
          const message = getErrorMessage(e, "");
          if (mentions(message, NO_ACTIVE)) {
            await forgetServerTimer(stopping, userRef.current?.id);
            await keepServerTimer(null);
            toast.warning("Timer was already stopped. State has been synced.");
            return true;
          }
          toast.error(message || "Failed to stop timer. Please try again.");
          // A refused stop stays kept, for the sync run to send again.
          if (kept) void requestSync();
          return kept;
        } finally {
          // Also when keeping the stop failed: the timer is stopped here all the same.
          if (shown.idRef.current === stopping) shown.reset();
          shown.setFlags({ type: "stopping", on: false });
        }
      }),
    [capture, client, keepServerTimer, probeIfUnreachable, queue, queueAction, requestSync, shown, stopCapture, timerStopped, underWay, userRef],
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
  // True when the screen has been settled already: reloaded, or ended with the session.
  const toggleFailed = useCallback(
    async (verb: "pause" | "resume", error: unknown, outOfSync: readonly string[]): Promise<boolean> => {
      console.error(`Failed to ${verb} timer:`, error);
      probeIfUnreachable(error);
      if (isSessionRefusal(error)) return true;
      const message = getErrorMessage(error, "");
      if (mentions(message, outOfSync)) {
        await resyncTimer();
        toast.warning("Timer state was out of sync. Resynced.");
        return true;
      }
      toast.error(message || `Failed to ${verb} timer. Please try again.`);
      return false;
    },
    [probeIfUnreachable, resyncTimer],
  );

  // An answered pause or resume, in the backend's words: the timer it sends back, or, when the
  // request got no answer, null once the action is kept in the queue at `clickedAt`, to be sent
  // only after the sync run has read what the backend did. A failure thrown is the backend's own
  // refusal (or one the queue could not keep).
  const sendOrKeep = useCallback(
    async (action: "PAUSED" | "RESUME", id: string, clickedAt: string, send: () => Promise<ServerTimer | null | undefined>) => {
      try {
        const timer = await send();
        if (!timer) throw new Error(`Failed to ${action === "PAUSED" ? "pause" : "resume"} timer: Invalid response from server`);
        return timer;
      } catch (e) {
        if (!isUnanswered(e) || isStopped(id) || !(await queue.keepAction(action, id, clickedAt))) throw e;
        console.error(`No answer to the ${action === "PAUSED" ? "pause" : "resume"}; it is kept in the queue:`, e);
        probeIfUnreachable(e);
        void requestSync();
        return null;
      }
    },
    [isStopped, probeIfUnreachable, queue, requestSync],
  );

  const pauseTimer = useCallback(
    () =>
      toggle(async () => {
        const clickedAt = new Date().toISOString();
        const pausing = shown.idRef.current;
        let pausedHere = false;
        try {
          if (!pausing) throw new Error("No active timer to pause");
          // The pause takes effect at the click: the capture and the input counting stop and the
          // screen shows it paused, whatever the backend answers and however long it takes to.
          // Until then screenshots would go on being taken of time the person no longer works.
          if (isStopped(pausing)) return;
          await stopCapture();
          try {
            await invoke("pause_timer");
          } catch (e) {
            console.warn("invoke(pause_timer) warning:", e);
          }
          shown.setFlags({ type: "paused" });
          pausedHere = true;
          const taken = await queueAction("PAUSED", { id: pausing, at: clickedAt });
          if (taken) {
            await resyncTimer();
            queuedToast(taken, "pause");
            return;
          }
          const timer = await sendOrKeep("PAUSED", pausing, clickedAt, async () => {
            const result = await client.mutate<{ pauseTimer: ServerTimer | null }>({ mutation: PAUSE_TIMER });
            return result.data?.pauseTimer;
          });
          if (!timer) {
            // Shown as the queue holds it: paused since the click.
            await resyncTimer();
            queuedToast({ offline: true }, "pause");
            return;
          }
          if (isStopped(pausing)) return;
          await keepServerTimer(timer);
          await applyTimer(timer);
          toast.success("Timer paused successfully!");
        } catch (e) {
          // Refused (or not kept): the screen, the capture and the native timer go back to what
          // the backend holds.
          if (!(await toggleFailed("pause", e, NO_ACTIVE)) && pausedHere) await resyncTimer();
        }
      }),
    [applyTimer, client, isStopped, keepServerTimer, queueAction, queuedToast, resyncTimer, sendOrKeep, shown, stopCapture, toggle, toggleFailed],
  );

  const resumeTimer = useCallback(
    () =>
      toggle(async () => {
        const clickedAt = new Date().toISOString();
        try {
          const id = shown.idRef.current;
          if (!id) throw new Error("No paused timer to resume");
          const resumedHere = async () => {
            if (isStopped(id)) return;
            await startCapture(id);
            shown.setFlags({ type: "running" });
          };
          const taken = await queueAction("RESUME", { id, at: clickedAt });
          if (taken) {
            await finishQueued(taken, "resume", resumedHere);
            return;
          }
          const timer = await sendOrKeep("RESUME", id, clickedAt, async () => {
            const result = await client.mutate<{ resumeTimer: ServerTimer | null }>({ mutation: RESUME_TIMER });
            return result.data?.resumeTimer;
          });
          if (!timer) {
            // Shown as the queue holds it: running since the click.
            await finishQueued({ offline: true }, "resume", async () => {
              await resumedHere();
              await resyncTimer();
            });
            return;
          }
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
    [applyTimer, client, finishQueued, isStopped, keepServerTimer, queueAction, resyncTimer, sendOrKeep, shown, startCapture, toggle, toggleFailed],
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
