// What the timer controller offers the screens: its state and actions. The controller
// (TimerProvider) is the only writer; screens and the close guard read it through useTimer.
import { createContext, useContext } from "react";

export type TimerStatus = "ACTIVE" | "PAUSED" | "RESUME" | "STOPPED";

export interface NamedRef {
  id: string;
  name?: string | null;
}

// A timer as the backend's timer operations answer it; ActiveTimer selects no task, project
// or client, so those may be absent.
export interface ServerTimer {
  id: string;
  status?: string | null;
  startTime?: string | null;
  lastResumedAt?: string | null;
  totalSeconds?: number | string | null;
  note?: string | null;
  task?: NamedRef | null;
  project?: NamedRef | null;
  client?: NamedRef | null;
  __typename?: string;
}

// The summary of the offline queue's last entry (empty summary: status "" and no id).
export interface OfflineTimerInfo {
  id?: string;
  totalSeconds: number;
  startTime?: string;
  status: string;
  note: string;
}

export type ActiveTimer = ServerTimer | OfflineTimerInfo;

export interface StartTimerDto {
  note?: string;
  taskId?: string;
}

export interface TimerContextValue {
  isActive: boolean;
  isPaused: boolean;
  elapsedTime: number;
  activeTimer: ActiveTimer | null;
  startTime: string | null;
  isOnline: boolean;
  isStoppingTimer: boolean;
  isTogglingTimer: boolean;
  startTimer(dto: StartTimerDto): Promise<void>;
  // Resolves true when the timer ends up stopped (or there was none), false when the stop failed.
  stopTimer(note?: string): Promise<boolean>;
  pauseTimer(): Promise<void>;
  resumeTimer(): Promise<void>;
  updateTimerNote(note: string): Promise<void>;
  getActiveTimer(): Promise<void>;
}

export const TimerContext = createContext<TimerContextValue | null>(null);

export function useTimer(): TimerContextValue {
  const value = useContext(TimerContext);
  if (!value) throw new Error("useTimer must be used within a TimerProvider");
  return value;
}
