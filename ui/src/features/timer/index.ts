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
export { getErrorMessage, OFFLINE_ACTION_TEXT, TimerProvider } from "./TimerProvider";
export { CaptureWatchdogState } from "./captureWatchdog";
export type { CaptureWatchdogInput, CaptureWatchdogStatus } from "./captureWatchdog";
export { useCaptureControl } from "./useCaptureControl";
export type { CaptureControl } from "./useCaptureControl";
export {
  clearQueue,
  getLastOfflineTimerInfo,
  processQueue,
  putOnEnqueue,
  storeOnlineData,
  useOfflineTimerQueue,
} from "./offlineQueue";
export type { OfflineTimerEntry, OfflineTimerQueue } from "./offlineQueue";
export * from "./config";
