// The sync run: the user's offline work handed to the backend, or, offline, the server's last
// timer put into the queue. Runs are serialised: one at a time, across every controller mounted,
// and one asked for while another works follows it, once, with what is then true. A change of
// connectivity or user brings a run; work the backend did not take is tried again later.
import { useApolloClient } from "@apollo/client";
import { useCallback, useEffect, useMemo, useRef, type RefObject } from "react";

import { loadTimerQueue, type AuthUser } from "@/lib";

import { backendReconcileCallbacks, backendSettleCallbacks } from "./backendCalls";
import { RECONCILE_RETRY_MS, SYNC_DELAY_MS } from "./config";
import { awaitsBackend, exclusiveSyncRun, isOpen, type OfflineTimerQueue, type ReconcileResult, type SettleCallbacks } from "./offlineQueue";
import type { ServerRoad } from "./useServerRoad";
import type { ShownTimer } from "./useShownTimer";

interface SyncRuns {
  running: boolean;
  again: boolean;
  // Settles once the runs under way, and the one asked for meanwhile, have ended.
  done?: Promise<void>;
  // The next try of work the backend did not take, and whether the provider is gone.
  retry?: ReturnType<typeof setTimeout>;
  closed?: boolean;
}

export interface SyncRunInputs {
  queue: OfflineTimerQueue;
  shown: ShownTimer;
  server: ServerRoad;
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
  const syncRuns = useRef<SyncRuns>({ running: false, again: false });

  // The pauses, resumes and stops taken offline on timers the backend knows, sent in order
  // before reconciliation may start a new timer (they act on whatever timer is open).
  // A stretch worked offline on a server timer that was paused is booked beside it: its clock
  // counts that stretch with the timer's own seconds.
  const { addBookedSeconds } = server;
  const settleCallbacks = useMemo<SettleCallbacks>(() => {
    const backend = backendSettleCallbacks(client);
    return {
      ...backend,
      async createEntry(entry, period) {
        const id = await backend.createEntry(entry, period);
        if (id && entry.origin === "server") await addBookedSeconds(entry.id, (Date.parse(period.endTime) - Date.parse(period.startTime)) / 1000);
        return id;
      },
    };
  }, [addBookedSeconds, client]);
  const reconcileCallbacks = useMemo(() => backendReconcileCallbacks(client), [client]);

  // True when, online, offline work of the user is left for the backend to take.
  const runSync = useCallback(async (): Promise<boolean> => {
    const me = userRef.current?.id;
    if (!me) return false;
    try {
      if (onlineRef.current) {
        await queue.settleServerEntries(settleCallbacks);
        await retarget(await queue.reconcileOfflineTimers(reconcileCallbacks));
        await queue.processQueue();
        const left = (await loadTimerQueue()).filter((e) => e.origin === "offline" && e.userId === me);
        // Reads the server's timer, shows it and keeps it for offline use; only a successful
        // reply of no timer forgets the kept one. An offline timer still open (running, or
        // paused with its time booked) is what the screen shows until the backend has taken it
        // over: the server's answer (no timer, as like as not) must not end it.
        if (!left.some(isOpen)) await getActiveTimer();
        return left.some(awaitsBackend);
      } else {
        // The server's last timer becomes the queue, so it can still be shown and acted on.
        await queue.putOnEnqueue();
        if (!shown.timerRef.current) await getActiveTimer();
      }
    } catch (e) {
      console.error("Processing error:", e);
      return onlineRef.current;
    }
    return false;
  }, [getActiveTimer, onlineRef, queue, reconcileCallbacks, retarget, settleCallbacks, shown, userRef]);

  const requestSync = useCallback((): Promise<void> => {
    const runs = syncRuns.current;
    if (runs.running) {
      runs.again = true;
      return runs.done ?? Promise.resolve();
    }
    runs.running = true;
    clearTimeout(runs.retry);
    runs.done = (async () => {
      let workLeft = false;
      try {
        do {
          runs.again = false;
          workLeft = await exclusiveSyncRun(runSync);
        } while (runs.again);
      } finally {
        runs.running = false;
      }
      if (workLeft && !runs.closed) runs.retry = setTimeout(() => void requestSync(), RECONCILE_RETRY_MS);
    })();
    return runs.done;
  }, [runSync]);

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
