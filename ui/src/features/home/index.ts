export { ActiveTimerCard } from "./ActiveTimerCard";
export { ElapsedTimeDisplay } from "./ElapsedTimeDisplay";
export { HomeScreen } from "./HomeScreen";
export { LoadingOverlay } from "./LoadingOverlay";
export { PERMISSION_ITEMS, ScreenPermissionBanner, SCREEN_RECORDING_PREF } from "./ScreenPermissionBanner";
export { SummaryTile, TimeSummaryPanel } from "./TimeSummaryPanel";
export { formatClock, formatDuration, historyRange, sumTimerSeconds } from "./time";
export type { HistoryRange, HistoryRangeKind, HistoryTimer } from "./time";
