// The offline timer queue: the timer actions the backend has not taken yet, kept in store.json
// under the user who took them, and the server's last known timer beside them; handed to the
// backend when it takes requests again, for the signed-in user by the timer controller's sync
// run and for a signed-out user under their kept session.

// The queue as the timer controller uses it, for the signed-in user.
export { useOfflineTimerQueue } from "./offlineQueue";
export type { OfflineTimerInfo, OfflineTimerQueue, QueuedStart, ReconcileResult, SettleCallbacks } from "./offlineQueue";
export { exclusiveSyncRun, forgetServerTimer, isOpen, loadTimerOffsets, offlineEntriesOf, saveTimerOffsets, secondsOf } from "./offlineQueue";
export type { NamedRef, TimerStatus } from "./timerQueue";
export { MIN_BOOKED_MS } from "./reconcileStep";
// A sign-out with queued work (offline, or held back online) keeps the session for it, having
// stored the stop of every open timer first; that work is handed over under the kept session.
export { holdsWorkAhead, stopOpenTimers } from "./offlineQueue";
export { useSignedOutHandover } from "./signedOutHandover";
export type { UploadSignedOutScreenshots } from "./signedOutHandover";
// The screenshot sync claims and holds back screenshots by the timers the queue holds.
export { timerIdsOfUser, unreconciledTimerIds } from "./timerQueue";

// The backend's timer operations, as the queue hands its work on with them and as the timer
// controller reads their refusals.
export type { ServerTimer } from "./serverTimer";
export { backendReconcileCallbacks, backendSettleCallbacks, getErrorMessage, mentions, NO_ACTIVE, NO_PAUSED } from "./backendCalls";
// The names of a timer's task, project and client where the backend does not say them.
export { forgetTaskNames, keepTaskNames, withKeptNames } from "./keptTaskNames";
export { offlineTaskNames } from "./taskNames";

export { ONLINE_DATA_KEY, RECONCILE_RETRY_MS, retryDelayMs } from "./config";
