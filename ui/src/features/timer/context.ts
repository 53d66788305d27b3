// What the timer controller offers the screens: its state and actions. The controller
// (TimerProvider) is the only writer; screens and the close guard read it through useTimer, or
// through useTimerState when they do not show the elapsed seconds.
import { createContext, useContext, useLayoutEffect, useMemo, useState } from "react";

import type { OfflineTimerInfo, ServerTimer } from "@/features/offline-queue";

// The queue's entries carry the same status and names as the timers shown, and the timer shown
// is the server's or the queue's.
export type { NamedRef, OfflineTimerInfo, ServerTimer, TimerStatus } from "@/features/offline-queue";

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
  // `organizationId`: the organization chosen for the timer (the start dialog makes it active
  // at the backend when it can; offline, the timer's entries are booked there later).
  startTimer(dto: StartTimerDto, options?: { organizationId?: string }): Promise<void>;
  // Resolves true when the timer ends up stopped (or there was none), false when the stop failed.
  stopTimer(note?: string): Promise<boolean>;
  pauseTimer(): Promise<void>;
  resumeTimer(): Promise<void>;
  updateTimerNote(note: string): Promise<void>;
  getActiveTimer(): Promise<void>;
}

// Everything but the elapsed seconds: it changes only when the timer's state does.
export type TimerState = Omit<TimerContextValue, "elapsedTime">;

// The elapsed seconds, kept apart because they change every second while a timer runs: only
// the components that show them subscribe and render again at each tick. Readers keep the value
// in their own state rather than through useSyncExternalStore, whose passive effect at each
// change would post a scheduler task every second (see secondClock).
export interface ElapsedTimeSource {
  get(): number;
  subscribe(listener: () => void): () => void;
}

export interface ElapsedTimeStore extends ElapsedTimeSource {
  set(seconds: number): void;
}

export function elapsedTimeStore(initial = 0): ElapsedTimeStore {
  let seconds = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => seconds,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    set(next) {
      if (Object.is(next, seconds)) return;
      seconds = next;
      for (const listener of [...listeners]) listener();
    },
  };
}

export const TimerContext = createContext<TimerState | null>(null);
export const ElapsedTimeContext = createContext<ElapsedTimeSource | null>(null);

const OUTSIDE = "useTimer must be used within a TimerProvider";

// The timer's state and actions without the elapsed seconds; a component using only this does
// not render again while the timer ticks.
export function useTimerState(): TimerState {
  const value = useContext(TimerContext);
  if (!value) throw new Error(OUTSIDE);
  return value;
}

// The elapsed seconds as a source to read and follow, for a read-out that writes them itself
// instead of rendering at each tick.
export function useElapsedTimeSource(): ElapsedTimeSource {
  const source = useContext(ElapsedTimeContext);
  if (!source) throw new Error(OUTSIDE);
  return source;
}

// The elapsed seconds; renders again at each tick while the timer runs.
export function useElapsedTime(): number {
  const source = useElapsedTimeSource();
  const [seconds, setSeconds] = useState(source.get);
  // Subscribed before the provider's layout effect hands on a value applied in the same commit,
  // so that value is drawn in that commit's paint; a change before this is read here.
  useLayoutEffect(() => {
    setSeconds(source.get());
    return source.subscribe(() => setSeconds(source.get()));
  }, [source]);
  return seconds;
}

// The whole timer, elapsed seconds included: renders again at each tick while the timer runs.
export function useTimer(): TimerContextValue {
  const state = useContext(TimerContext);
  const elapsedTime = useElapsedTime();
  if (!state) throw new Error(OUTSIDE);
  return useMemo(() => ({ ...state, elapsedTime }), [state, elapsedTime]);
}
