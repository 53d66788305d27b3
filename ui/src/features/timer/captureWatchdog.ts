// What the watchdog makes of the capture's state; pure, so each rule can be shown by a table.
export type CaptureWatchdogStatus = "idle" | "halted" | "restart-stalled" | "healthy" | "restart-stopped";

export interface CaptureWatchdogInput {
  trackedTimerId: string | null;
  isCaptureRunning: boolean;
  msSinceHeartbeat: number;
  heartbeatTimeoutMs: number;
  terminalStopReason?: string | null;
}

export function CaptureWatchdogState({
  trackedTimerId,
  isCaptureRunning,
  msSinceHeartbeat,
  heartbeatTimeoutMs,
  terminalStopReason = null,
}: CaptureWatchdogInput): CaptureWatchdogStatus {
  if (!trackedTimerId) return "idle";
  // The task ended for good (no storage, signed out): restarting would only end it again.
  if (terminalStopReason) return "halted";
  if (isCaptureRunning && msSinceHeartbeat > heartbeatTimeoutMs) return "restart-stalled";
  if (isCaptureRunning) return "healthy";
  return "restart-stopped";
}
