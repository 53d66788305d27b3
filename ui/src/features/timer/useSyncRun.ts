// The sync run: the user's offline work handed to the backend, or, offline, the server's last
// timer put into the queue. Runs are serialised: one at a time, across every controller mounted,
// and one asked for while another works follows it, once, with what is then true. A change of
// connectivity or user brings a run; work the backend did not take is tried again later: within
// seconds when a request got no answer, backing off while none does.
import { useApolloClient } from "@apollo/client";
import { useCallback, useEffect, useMemo, useRef, type RefObject } from "react";

import {
  backendReconcileCallbacks,
  backendSettleCallbacks,
  exclusiveSyncRun,
  isOpen,
  offlineEntriesOf,
  RECONCILE_RETRY_MS,
  retryDelayMs,
  type OfflineTimerQueue,
  type ReconcileResult,
  type SettleCallbacks,
} from "@/features/offline-queue";
import { isUnanswered, type AuthUser } from "@/lib";

import { SYNC_DELAY_MS } from "./config";
import type { ServerTimerControl } from "./useServerTimer";
import type { ShownTimer } from "./useShownTimer";

interface SyncRuns {
  running: boolean;
  again: boolean;
  // Settles once the runs under way, and the one asked for meanwhile, have ended.
  done?: Promise<void>;
  // The next try of work the backend did not take, and whether the provider is gone.
  retry?: ReturnType<typeof setTimeout>;
  closed?: boolean;
  // Tries in a row whose requests got no answer, since the last run asked for otherwise.
  tries: number;
}

// What a run leaves for a later one: nothing; work a request without an answer kept from the
// backend (tried again soon); or work the backend refused or did not take (tried again later,
// since each refusal costs the work one of its attempts).
type WorkLeft = "none" | "soon" | "later";

// The callbacks, each noting a failure without the backend's answer.
function noting<T extends object>(callbacks: T, unanswered: () => void): T {
  const out: Record<string, unknown> = {};
  for (const [name, call] of Object.entries(callbacks)) {
    out[name] = async (...args: unknown[]) => {
      try {
        return await (call as (...a: unknown[]) => Promise<unknown>)(...args);
      } catch (e) {
        if (isUnanswered(e)) unanswered();
        throw e;
      }
    };
  }
  return out as T;
}

export interface SyncRunInputs {
  queue: OfflineTimerQueue;
  // Whether the person stopped the timer here (see useCaptureControl).
  isStopped(timerId: string | null | undefined): boolean;
  shown: ShownTimer;
  server: ServerTimerControl;
  retarget(results: ReconcileResult[]): Promise<void>;
  userRef: RefObject<AuthUser | null | undefined>;
  userId: string | null;
  onlineRef: RefObject<boolean>;
  isOnline: boolean;
  // Whether connectivity has been probed yet: no run before it is known.
  networkChecked: boolean;
}

// Returns the request for a run; it settles once a run begun after the request has ended.
export function useSyncRun({
  queue,
  isStopped,
  shown,
  server,
  retarget,
  userRef,
  userId,
  onlineRef,
  isOnline,
  networkChecked,
}: SyncRunInputs): () => Promise<void> {
  const client = useApolloClient();
  const { getActiveTimer } = server;
  const syncRuns = useRef<SyncRuns>({ running: false, again: false, tries: 0 });
  // Whether a request of the run under way got no answer.
  const unanswered = useRef(false);

  // The pauses, resumes and stops taken offline on timers the backend knows, sent in order
  // before reconciliation may start a new timer (they act on whatever timer is open).
  // A stretch worked offline on a server timer that was paused is booked beside it: its clock
  // counts that stretch with the timer's own seconds, also one found booked by an earlier run
  // whose answer never came back.
  const { addBookedSeconds } = server;
  const settleCallbacks = useMemo<SettleCallbacks>(() => {
    const backend = noting(backendSettleCallbacks(client), () => (unanswered.current = true));
    return {
      ...backend,
      booked: (entry, period) => addBookedSeconds(entry.id, (Date.parse(period.endTime) - Date.parse(period.startTime)) / 1000),
      stoppedHere: isStopped,
    };
  }, [addBookedSeconds, client, isStopped]);
  const reconcileCallbacks = useMemo(() => noting(backendReconcileCallbacks(client), () => (unanswered.current = true)), [client]);

  // What, online, is left of the user's offline work for the backend to take.
  const runSync = useCallback(async (): Promise<WorkLeft> => {
    const me = userRef.current?.id;
    if (!me) return "none";
    unanswered.current = false;
    const later = (): WorkLeft => (unanswered.current ? "soon" : "later");
    try {
      if (onlineRef.current) {
        await queue.settleServerEntries(settleCallbacks);
        await retarget(await queue.reconcileOfflineTimers(reconcileCallbacks));
        await queue.processQueue();
        const left = await offlineEntriesOf(me);
        // Reads the server's timer, shows it and keeps it for offline use; only a successful
        // reply of no timer forgets the kept one. An offline timer still open (running, or
        // paused with its time booked) is what the screen shows until the backend has taken it
        // over: the server's answer (no timer, as like as not) must not end it.
        if (!left.some(isOpen)) await getActiveTimer();
        return (await queue.awaitsNextRun()) ? later() : "none";
      } else {
        // The server's last timer becomes the queue, so it can still be shown and acted on.
        await queue.putOnEnqueue();
        if (!shown.timerRef.current) await getActiveTimer();
      }
    } catch (e) {
      console.error("Processing error:", e);
      if (isUnanswered(e)) unanswered.current = true;
      return onlineRef.current ? later() : "none";
    }
    return "none";
  }, [getActiveTimer, onlineRef, queue, reconcileCallbacks, retarget, settleCallbacks, shown, userRef]);

  // `retrying`: the retry of work left by the runs before, which waits longer each time a
  // request again gets no answer; any other request begins the waits afresh.
  const requestSync = useCallback(
    (retrying = false): Promise<void> => {
      const runs = syncRuns.current;
      if (!retrying) runs.tries = 0;
      if (runs.running) {
        runs.again = true;
        return runs.done ?? Promise.resolve();
      }
      runs.running = true;
      clearTimeout(runs.retry);
      runs.done = (async () => {
        let left: WorkLeft = "none";
        try {
          do {
            runs.again = false;
            left = await exclusiveSyncRun(runSync);
          } while (runs.again);
        } finally {
          runs.running = false;
        }
        if (left === "none" || runs.closed) return;
        const wait = left === "soon" ? retryDelayMs(runs.tries++) : RECONCILE_RETRY_MS;
        runs.retry = setTimeout(() => void requestSync(true), wait);
      })();
      return runs.done;
    },
    [runSync],
  );

  useEffect(() => {
    const runs = syncRuns.current;
    runs.closed = false;
    return () => {
      runs.closed = true;
      clearTimeout(runs.retry);
    };
  }, []);

  useEffect(() => {
    if (!networkChecked || !userId) return;
    const pending = setTimeout(() => void requestSync(), SYNC_DELAY_MS);
    return () => clearTimeout(pending);
  }, [isOnline, networkChecked, userId, requestSync]);

  return requestSync;
}
