// The one place that starts, pauses, resumes and stops the work timer. It composes the hooks
// that each do one part: what the screens see (useShownTimer), connectivity, the offline road
// and the backend's, the sync run that hands queued work to the backend, the capture's move to
// a reconciled timer, and the person's actions.
import { useApolloClient } from "@apollo/client";
import { useCallback, useEffect, useMemo, useRef, type ReactNode } from "react";

import { useAuth, useConnectivity } from "@/lib";

import { ElapsedTimeContext, TimerContext, type TimerState } from "./context";
import { loadTimerOffsets, useOfflineTimerQueue } from "./offlineQueue";
import { useSignedOutHandover } from "./signedOutHandover";
import { useCaptureControl } from "./useCaptureControl";
import { useCaptureRetarget } from "./useCaptureRetarget";
import { useOfflineRoad } from "./useOfflineRoad";
import { useServerRoad } from "./useServerRoad";
import { useShownTimer } from "./useShownTimer";
import { useSyncRun } from "./useSyncRun";
import { useTimerActions } from "./useTimerActions";

export { backendReconcileCallbacks, getErrorMessage } from "./backendCalls";

export function TimerProvider({ children }: { children: ReactNode }) {
  const client = useApolloClient();
  const { user, isLoading: authLoading } = useAuth();
  const userId = user?.id ?? null;
  // The user as the actions read it between awaits.
  const userRef = useRef(user);
  userRef.current = user;
  const queue = useOfflineTimerQueue();
  const capture = useCaptureControl(
    () => Boolean(userRef.current),
    () => userRef.current?.id,
  );
  const [state, shown] = useShownTimer();
  const connectivity = useConnectivity(userId, authLoading);
  const { isOnline, checked: networkChecked, onlineRef, probeIfUnreachable } = connectivity;

  // Asks for a sync run; the run itself is defined last, as it uses the roads below.
  const requestSyncRef = useRef<() => Promise<void>>(async () => {});
  const requestSync = useCallback(() => requestSyncRef.current(), []);

  const offline = useOfflineRoad(queue, shown, capture, userRef, onlineRef, requestSync);
  const server = useServerRoad(queue, shown, capture, offline, userRef, onlineRef, requestSync);
  const actions = useTimerActions({ queue, shown, capture, offline, server, userRef, probeIfUnreachable, requestSync });
  const retarget = useCaptureRetarget(shown, capture, server.offsetsRef, userRef);

  // At sign-in (or start with a user signed in), before the first probe answers: the booked
  // seconds of server timers, and the user's queued timer, shown at once so that a timer open in
  // the queue is on screen after a restart and no second one can be started meanwhile.
  const { offsetsRef } = server;
  const { showQueued } = offline;
  useEffect(() => {
    if (!userId) return;
    let live = true;
    void (async () => {
      try {
        offsetsRef.current = await loadTimerOffsets();
        const info = await queue.getLastOfflineTimerInfo();
        if (live && info.status && !shown.timerRef.current) await showQueued(info);
      } catch (e) {
        console.error("Failed to load the queued timer:", e);
      }
    })();
    return () => {
      live = false;
    };
  }, [userId, offsetsRef, queue, shown, showQueued]);

  useSignedOutHandover(client, isOnline, userId);
  requestSyncRef.current = useSyncRun({ queue, shown, server, retarget, userRef, userId, onlineRef, isOnline, networkChecked });

  // Signing out ends the capture; the timer state on screen is left as it is.
  const { stopCapture } = capture;
  const hadUser = useRef(false);
  useEffect(() => {
    if (user) {
      hadUser.current = true;
    } else if (hadUser.current) {
      hadUser.current = false;
      void stopCapture();
    }
  }, [user, stopCapture]);

  const { flags, activeTimer, startTime } = state;
  const { getActiveTimer } = server;
  const value = useMemo<TimerState>(
    () => ({ ...flags, activeTimer, startTime, isOnline, ...actions, getActiveTimer }),
    [flags, activeTimer, startTime, isOnline, actions, getActiveTimer],
  );

  return (
    <TimerContext.Provider value={value}>
      <ElapsedTimeContext.Provider value={shown.elapsed}>{children}</ElapsedTimeContext.Provider>
    </TimerContext.Provider>
  );
}
