export { ElapsedTimeContext, elapsedTimeStore, TimerContext, useElapsedTimeSource, useTimer, useTimerState } from "./context";
export type { ActiveTimer, ServerTimer, StartTimerDto, TimerContextValue, TimerState } from "./context";
export { TimerProvider } from "./TimerProvider";
export { useCaptureControl } from "./useCaptureControl";
