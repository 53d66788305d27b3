// The server timer: the server's timer applied to the screen and kept for offline use, and the
// reload of the timer to show, from the backend or, without it, from the offline queue.
import { useApolloClient } from "@apollo/client";
import { useCallback, useMemo, useRef, type RefObject } from "react";

import {
  forgetTaskNames,
  ONLINE_DATA_KEY,
  saveTimerOffsets,
  secondsOf,
  withKeptNames,
  type OfflineTimerQueue,
  type ServerTimer,
} from "@/features/offline-queue";
import { ACTIVE_TIMER, type AuthUser } from "@/lib";
import { invoke } from "@/platform";

import { takeUpTimer } from "./nativeTimer";
import type { CaptureControl } from "./useCaptureControl";
import type { OfflineActions } from "./useOfflineActions";
import type { ShownTimer } from "./useShownTimer";

export interface ServerTimerControl {
  // Seconds of each server timer's work booked as finished entries apart from it (before it
  // began, or beside it while it was paused), shown with its own count.
  offsetsRef: RefObject<Record<string, number>>;
  // Counts `seconds` booked apart from the server timer `timerId` into what its clock shows.
  addBookedSeconds(timerId: string, seconds: number): Promise<void>;
  // Keeps the server's timer for offline use; null (there is none) removes the kept one.
  keepServerTimer(timer: ServerTimer | null): Promise<void>;
  // Shows the server's timer (or none) and has the native timer and the capture follow it;
  // `current`, when given, is asked just before the screen changes, and false leaves it as it is.
  applyTimer(timer: ServerTimer | null, current?: () => boolean): Promise<void>;
  // Reloads the timer to show: the server's online, the queue's offline or for a timer whose
  // work the queue holds ahead of the backend. Dropped when a timer action is under way or runs before the reply is shown:
  // the action's own outcome is newer.
  getActiveTimer(): Promise<void>;
  // The same reload, asked by an action under way for its own timer.
  resyncTimer(): Promise<void>;
}

export function useServerTimer(
  queue: OfflineTimerQueue,
  shown: ShownTimer,
  capture: CaptureControl,
  offline: OfflineActions,
  userRef: RefObject<AuthUser | null | undefined>,
  onlineRef: RefObject<boolean>,
  requestSync: () => Promise<void>,
): ServerTimerControl {
  const client = useApolloClient();
  const { startCapture, stopCapture, isStopped } = capture;
  const { showQueued } = offline;
  const offsetsRef = useRef<Record<string, number>>({});

  // Every server timer applied is also kept for offline use, so that a connection lost later
  // still finds it; knowing there is none removes the kept one.
  const keepServerTimer = useCallback(
    async (timer: ServerTimer | null) => {
      try {
        if (timer) {
          // The task, project and client the held timer knows, or those kept when this program
          // started it (ActiveTimer does not say), stay.
          const known = await withKeptNames(userRef.current?.id, shown.merged(timer));
          const full = { ...timer, task: known.task ?? undefined, project: known.project ?? undefined, client: known.client ?? undefined };
          await queue.storeOnlineData(full as ServerTimer, { bookedSeconds: offsetsRef.current[timer.id] });
        } else {
          await queue.clearQueue(ONLINE_DATA_KEY);
          await forgetTaskNames(userRef.current?.id);
          if (Object.keys(offsetsRef.current).length > 0) {
            offsetsRef.current = {};
            await saveTimerOffsets({});
          }
        }
      } catch (e) {
        console.error("Failed to keep the server timer for offline use:", e);
      }
    },
    [queue, shown, userRef],
  );

  const addBookedSeconds = useCallback(async (timerId: string, seconds: number) => {
    if (!(seconds > 0)) return;
    offsetsRef.current = { ...offsetsRef.current, [timerId]: (offsetsRef.current[timerId] ?? 0) + seconds };
    try {
      await saveTimerOffsets(offsetsRef.current);
    } catch (e) {
      console.error("Failed to keep the timer's booked seconds:", e);
    }
  }, []);

  const applyTimer = useCallback(
    async (timer: ServerTimer | null, current: () => boolean = () => true) => {
      if (!timer) {
        if (!current()) return;
        shown.show({ timer: null, elapsed: 0 });
        void stopCapture();
        return;
      }
      if (isStopped(timer.id)) {
        // A read older than the stop given here: the stop is what stands.
        console.warn(`Timer ${timer.id} was stopped; an older read of it is not shown`);
        return;
      }
      const total = secondsOf(timer.totalSeconds) + (offsetsRef.current[timer.id] ?? 0);
      const named = await withKeptNames(userRef.current?.id, shown.merged(timer));
      const startTime = timer.startTime ?? null;
      if (!current()) return;
      // The server's total is shown as it is; time since its startTime is never added.
      if (timer.status === "PAUSED") {
        shown.show({ timer: named, run: "paused", elapsed: total, startTime });
        await takeUpTimer(timer.status, isStopped(timer.id));
        void stopCapture();
      } else if (timer.status === "ACTIVE") {
        shown.show({ timer: named, run: "running", elapsed: total, startTime });
        await takeUpTimer(timer.status, isStopped(timer.id));
        await startCapture(timer.id);
      } else {
        shown.show({ timer: named, run: "idle", elapsed: 0, startTime });
        void stopCapture();
      }
    },
    [isStopped, shown, startCapture, stopCapture, userRef],
  );

  const readTimer = useCallback(
    async (mark: number | null) => {
      const current = () => shown.actions.current(mark);
      if (!userRef.current || !current()) return;
      if (!onlineRef.current || (await queue.queueHeldTimer(shown.idRef.current))) {
        if (onlineRef.current) void requestSync();
        const info = await queue.getLastOfflineTimerInfo();
        if (current()) await showQueued(info);
        return;
      }
      try {
        let reply: { activeTimer?: ServerTimer | null } | undefined;
        try {
          reply = (await client.query<{ activeTimer: ServerTimer | null }>({ query: ACTIVE_TIMER, fetchPolicy: "network-only" })).data;
        } catch (e) {
          // Not knowing is not "no timer": the timer on screen and the native one stay as they are.
          console.error("Failed to fetch active timer:", e);
          return;
        }
        if (!reply || reply.activeTimer === undefined) {
          console.error("Failed to fetch active timer:", new Error("The reply holds no activeTimer"));
          return;
        }
        if (!current()) {
          console.warn("Timer read dropped: a timer action ran while it was on its way");
          return;
        }
        let timer = reply.activeTimer;
        if (timer && (await queue.stopKept(timer.id))) {
          // Stopped here, and the stop not yet sent (its answer lost, or cut short by a Quit or a
          // kill): the timer is shown stopped, and the sync run sends the stop.
          console.warn(`Timer ${timer.id} is stopped here; the backend is yet to be told`);
          void requestSync();
          timer = null;
        }
        if (!current()) return;
        await keepServerTimer(timer);
        if (timer) {
          await applyTimer(timer, current);
          return;
        }
        try {
          await invoke("stop_timer");
        } catch {
          // the native timer was not running
        }
        await applyTimer(null, current);
      } catch (e) {
        console.error("Failed to fetch active timer:", e);
      }
    },
    [applyTimer, client, keepServerTimer, onlineRef, queue, requestSync, shown, showQueued, userRef],
  );
  const getActiveTimer = useCallback(() => readTimer(shown.actions.mark()), [readTimer, shown]);
  const resyncTimer = useCallback(() => readTimer(shown.actions.mark(true)), [readTimer, shown]);

  return useMemo(
    () => ({ offsetsRef, addBookedSeconds, keepServerTimer, applyTimer, getActiveTimer, resyncTimer }),
    [addBookedSeconds, applyTimer, getActiveTimer, keepServerTimer, resyncTimer],
  );
}
