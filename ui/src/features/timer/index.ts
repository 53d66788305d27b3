export { ElapsedTimeContext, elapsedTimeStore, TimerContext, useElapsedTimeSource, useTimer, useTimerState } from "./context";
export type {
  ActiveTimer,
  ElapsedTimeSource,
  ElapsedTimeStore,
  NamedRef,
  OfflineTimerInfo,
  ServerTimer,
  StartTimerDto,
  TimerContextValue,
  TimerState,
  TimerStatus,
} from "./context";
export { getErrorMessage, TimerProvider } from "./TimerProvider";
export { CaptureWatchdogState } from "./captureWatchdog";
export type { CaptureWatchdogInput, CaptureWatchdogStatus } from "./captureWatchdog";
export { useCaptureControl } from "./useCaptureControl";
export type { CaptureControl } from "./useCaptureControl";
export {
  clearQueue,
  enqueue,
  getLastOfflineTimerInfo,
  processQueue,
  putOnEnqueue,
  reconcileOfflineTimers,
  storeOnlineData,
  timerIdsOfUser,
  unreconciledTimerIds,
  useOfflineTimerQueue,
} from "./offlineQueue";
export type { OfflineTimerEntry, OfflineTimerQueue, ReconcileCallbacks, ReconcileResult } from "./offlineQueue";
export * from "./config";
