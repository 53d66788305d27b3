export { TimerContext, useTimer } from "./context";
export type {
  ActiveTimer,
  NamedRef,
  OfflineTimerInfo,
  ServerTimer,
  StartTimerDto,
  TimerContextValue,
  TimerStatus,
} from "./context";
