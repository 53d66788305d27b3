export { ElapsedTimeContext, elapsedTimeStore, TimerContext, useElapsedTimeSource, useTimer, useTimerState } from "./context";
export type { ActiveTimer, ServerTimer, StartTimerDto, TimerContextValue, TimerState } from "./context";
export { TimerProvider } from "./TimerProvider";
export { useCaptureControl } from "./useCaptureControl";
// A sign-out offline stores the stop of every open timer before its session is kept.
export { stopOpenTimers } from "./offlineQueue";
