// The one place that starts, pauses, resumes and stops the work timer. It composes the hooks
// that each do one part: what the screens see (useShownTimer), connectivity, the offline queue
// and the backend's, the sync run that hands queued work to the backend, the capture's move to
// a reconciled timer, and the person's actions.
import { useApolloClient } from "@apollo/client";
import { useCallback, useEffect, useMemo, useRef, type ReactNode } from "react";

import {
  loadTimerOffsets,
  stopOpenTimers,
  useOfflineTimerQueue,
  useSignedOutHandover,
  type UploadSignedOutScreenshots,
} from "@/features/offline-queue";
import { useAuth, useConnectivity } from "@/lib";
import { invoke } from "@/platform";

import { ElapsedTimeContext, TimerContext, type TimerState } from "./context";
import { useCaptureControl } from "./useCaptureControl";
import { useCaptureRetarget } from "./useCaptureRetarget";
import { useOfflineActions } from "./useOfflineActions";
import { useServerTimer } from "./useServerTimer";
import { useShownTimer } from "./useShownTimer";
import { useSyncRun } from "./useSyncRun";
import { useTimerActions } from "./useTimerActions";

// Ends the timer of the user `gone` on this machine: the capture and the native timer (the work
// session's end and the last input counted) at once, then its stop queued for that user, which
// may wait for a sync run to let go of the queue.
async function endTimerHere(gone: string, stopCapture: () => Promise<void>): Promise<void> {
  await stopCapture();
  try {
    await invoke("stop_timer");
  } catch {
    // no timer is running
  }
  try {
    await stopOpenTimers(gone);
  } catch (e) {
    console.error("Failed to queue the stop of a signed-out user's timer:", e);
  }
}

export function TimerProvider({
  children,
  uploadSignedOutScreenshots,
}: {
  children: ReactNode;
  // Sends a signed-out user's screenshots in the hand-over of their work, before its Logout.
  uploadSignedOutScreenshots?: UploadSignedOutScreenshots;
}) {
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

  // Asks for a sync run; the run itself is defined last, as it uses the offline actions and the server timer below.
  const requestSyncRef = useRef<() => Promise<void>>(async () => {});
  const requestSync = useCallback(() => requestSyncRef.current(), []);

  const offline = useOfflineActions(queue, shown, capture, userRef, onlineRef, requestSync);
  const server = useServerTimer(queue, shown, capture, offline, userRef, onlineRef, requestSync);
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

  useSignedOutHandover(client, isOnline, userId, uploadSignedOutScreenshots);
  requestSyncRef.current = useSyncRun({
    queue,
    isStopped: capture.isStopped,
    shown,
    server,
    retarget,
    userRef,
    userId,
    onlineRef,
    isOnline,
    networkChecked,
  });

  // The signed-in user gone: signed out, or their session ended at the backend (a password reset
  // ends every session), which is a sign-out that could not reach it. Whatever timer of theirs is
  // still open here ends on this machine as at an offline sign-out: the capture, the input
  // counting and the local work session stop, and its stop waits in the queue for the same user
  // to sign in again (no session is left to carry it sooner). A sign-out that stopped the timer
  // itself leaves nothing open, and this changes nothing.
  const { stopCapture, timerStopped, trackedTimerId } = capture;
  const lastUserId = useRef<string | null>(null);
  useEffect(() => {
    if (userId) {
      lastUserId.current = userId;
      return;
    }
    const gone = lastUserId.current;
    if (!gone) return;
    lastUserId.current = null;
    // Ended like a stop: no answer still on its way takes this timer up again.
    timerStopped(shown.idRef.current);
    timerStopped(trackedTimerId());
    shown.show({ timer: null, elapsed: 0 });
    void endTimerHere(gone, stopCapture);
  }, [userId, shown, stopCapture, timerStopped, trackedTimerId]);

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
