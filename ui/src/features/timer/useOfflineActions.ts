// The offline actions: actions that go into the offline queue instead of to the backend, and the
// queue's last timer shown in place of the server's.
import { useCallback, useMemo, type RefObject } from "react";

import { offlineTaskNames, secondsOf, withKeptNames, type OfflineTimerInfo, type OfflineTimerQueue } from "@/features/offline-queue";
import { reportWarning, type AuthUser } from "@/lib";

import { takeUpTimer } from "./nativeTimer";
import type { CaptureControl } from "./useCaptureControl";
import type { ShownTimer } from "./useShownTimer";

// What an action carries into the queue: its note, the timer it acts on, the task and
// organization of a start, and the moment the person acted.
export interface ActionGiven {
  note?: string;
  id?: string;
  taskId?: string;
  // A timer started offline keeps the organization chosen for it.
  organizationId?: string;
  at?: string;
}

export interface OfflineActions {
  // Null when the action goes to the backend; else whether the toast is the offline one.
  queueAction(action: string, given: ActionGiven): Promise<{ offline: boolean } | null>;
  // Shows the user's last queued timer (or none). `read` is the queue's summary when the caller
  // has just read it.
  showQueued(read?: OfflineTimerInfo): Promise<void>;
}

export function useOfflineActions(
  queue: OfflineTimerQueue,
  shown: ShownTimer,
  capture: CaptureControl,
  userRef: RefObject<AuthUser | null | undefined>,
  onlineRef: RefObject<boolean>,
  requestSync: () => Promise<void>,
): OfflineActions {
  const { startCapture, stopCapture, isStopped } = capture;

  // Without a connection the action goes into the offline queue; so does an action on a timer
  // whose work the queue holds ahead of the backend, whatever the connection: one that exists
  // only in the queue (the backend knows nothing of it), or a server timer whose offline actions
  // and stretches are still to be handed on (the action follows them). Online, a sync run
  // follows at once.
  const queueAction = useCallback(
    async (action: string, { note, id, taskId, organizationId, at }: ActionGiven): Promise<{ offline: boolean } | null> => {
      if (!onlineRef.current) {
        // A task chosen offline is shown by the names the start dialog offered.
        const names = action === "ACTIVE" ? await offlineTaskNames(userRef.current?.id, taskId) : undefined;
        // Pressed in the moment between noticing the connection gone and the sync run that puts
        // the kept server timer in the queue: it joins now, so the action is not lost.
        if (!(await queue.enqueue(action, { note, id, taskId, names, organizationId })) && action !== "ACTIVE") {
          await queue.putOnEnqueue();
          await queue.enqueue(action, { note, id, taskId });
        }
        return { offline: true };
      }
      // Nothing of it waits (a sync run may have just handed it on): it goes to the backend.
      if (action === "ACTIVE" || !id || !(await queue.enqueueBehind(action, note, id, at))) return null;
      void requestSync();
      return { offline: false };
    },
    [onlineRef, queue, requestSync, userRef],
  );

  // The capture of a running queue entry; an entry without id would make screenshots that can
  // never be sent.
  const captureOffline = useCallback(
    async (id: string | undefined) => {
      if (id) {
        await startCapture(id);
        return;
      }
      console.warn("Offline timer has no id; skipping screenshot capture to avoid unsendable rows.");
      void reportWarning("Offline timer has no id; screenshot capture skipped", {
        tags: { component: "screenshot-capture", reason: "offline-timer-missing-id" },
        dedupeKey: "screenshot-capture:offline-timer-missing-id",
      });
    },
    [startCapture],
  );

  const showQueued = useCallback(
    async (read?: OfflineTimerInfo) => {
      const info = read ?? (await queue.getLastOfflineTimerInfo());
      if (!info.status) {
        shown.show({ timer: null, elapsed: 0 });
        await stopCapture();
        return;
      }
      const timer = await withKeptNames(userRef.current?.id, info);
      const total = secondsOf(info.totalSeconds);
      if (info.status === "PAUSED") {
        shown.show({ timer, run: "paused", elapsed: total });
        await takeUpTimer(info.status, isStopped(info.id));
        await stopCapture();
      } else if (info.status === "ACTIVE" || info.status === "RESUME") {
        // An entry's total is counted up to its startTime, the moment it last started or resumed;
        // it has run since then either way (the queue counts that time when it pauses or stops).
        // A startTime ahead of this machine's clock adds nothing.
        const since = info.startTime ? Math.max(0, Math.floor((Date.now() - Date.parse(info.startTime)) / 1000)) || 0 : 0;
        shown.show({ timer, run: "running", elapsed: total + since });
        await takeUpTimer(info.status, isStopped(info.id));
        await captureOffline(info.id);
      } else {
        shown.show({ timer, run: "idle", elapsed: 0 });
        await stopCapture();
      }
    },
    [captureOffline, isStopped, queue, shown, stopCapture, userRef],
  );

  return useMemo(() => ({ queueAction, showQueued }), [queueAction, showQueued]);
}
