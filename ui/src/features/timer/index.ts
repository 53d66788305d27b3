export { ElapsedTimeContext, elapsedTimeStore, TimerContext, useElapsedTimeSource, useTimer, useTimerState } from "./context";
export type { ActiveTimer, ServerTimer, StartTimerDto, TimerContextValue, TimerState } from "./context";
export { TimerProvider } from "./TimerProvider";
export type { UploadSignedOutScreenshots } from "./signedOutHandover";
export { useCaptureControl } from "./useCaptureControl";
// A sign-out with queued work (offline, or held back online) keeps the session for it, having
// stored the stop of every open timer first.
export { holdsWorkAhead, stopOpenTimers } from "./offlineQueue";
// The screenshot sync claims and holds back screenshots by the timers the queue holds.
export { timerIdsOfUser, unreconciledTimerIds } from "./timerQueue";
