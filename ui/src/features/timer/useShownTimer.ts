// The timer as the screens see it: its status flags, the timer itself, its start, and the
// elapsed seconds. The actions read the refs between awaits; the state is what renders.
import { useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState, type RefObject } from "react";

import { onSecond } from "@/lib";

import { elapsedTimeStore, type ActiveTimer, type ElapsedTimeStore, type ServerTimer } from "./context";

export interface TimerFlags {
  isActive: boolean;
  isPaused: boolean;
  isStoppingTimer: boolean;
  isTogglingTimer: boolean;
}

// "running", "paused" and "idle" say what the shown timer is doing; "stopping" and "toggling"
// say that a stop, or a pause or resume, is on its way.
export type TimerFlagsAction = { type: "running" | "paused" | "idle" } | { type: "stopping" | "toggling"; on: boolean };

export const NO_TIMER_FLAGS: TimerFlags = { isActive: false, isPaused: false, isStoppingTimer: false, isTogglingTimer: false };

// The same flags when nothing changes, so that a repeated action renders nothing again.
export function timerFlags(flags: TimerFlags, action: TimerFlagsAction): TimerFlags {
  const next = nextFlags(flags, action);
  return (Object.keys(next) as (keyof TimerFlags)[]).every((k) => next[k] === flags[k]) ? flags : next;
}

function nextFlags(flags: TimerFlags, action: TimerFlagsAction): TimerFlags {
  switch (action.type) {
    case "running":
      return { ...flags, isActive: true, isPaused: false };
    case "paused":
      return { ...flags, isActive: false, isPaused: true };
    case "idle":
      return { ...flags, isActive: false, isPaused: false };
    case "stopping":
      return { ...flags, isStoppingTimer: action.on };
    case "toggling":
      return { ...flags, isTogglingTimer: action.on };
  }
}

export interface ShownTimerState {
  flags: TimerFlags;
  activeTimer: ActiveTimer | null;
  startTime: string | null;
}

// How the actions change it; every member keeps its identity for the provider's life.
export interface ShownTimer {
  setFlags(action: TimerFlagsAction): void;
  setStartTime(startTime: string | null): void;
  // The shown timer, and the id the actions act on (set before the timer itself when a reply
  // names a new one).
  timerRef: RefObject<ActiveTimer | null>;
  idRef: RefObject<string | null>;
  setActiveTimer(timer: ActiveTimer | null): void;
  // The held timer with the reply's fields when both are the same timer, else the reply.
  merged(timer: ServerTimer): ActiveTimer;
  // No timer: not running, not paused, nothing held.
  reset(): void;
  elapsed: ElapsedTimeStore;
  setElapsedTime(seconds: number): void;
}

export function useShownTimer(): [ShownTimerState, ShownTimer] {
  const [flags, setFlags] = useReducer(timerFlags, NO_TIMER_FLAGS);
  const [activeTimer, setActiveTimerState] = useState<ActiveTimer | null>(null);
  const [startTime, setStartTime] = useState<string | null>(null);
  const timerRef = useRef<ActiveTimer | null>(null);
  const idRef = useRef<string | null>(null);
  // The elapsed seconds as the actions set them, each a new value even when the number is the
  // same; the store is what the read-outs show: that value, then the ticks that follow it.
  const [appliedElapsed, setAppliedElapsed] = useState({ seconds: 0 });
  const setElapsedTime = useCallback((seconds: number) => setAppliedElapsed({ seconds }), []);
  const [elapsed] = useState(() => elapsedTimeStore());

  const setActiveTimer = useCallback((timer: ActiveTimer | null) => {
    timerRef.current = timer;
    setActiveTimerState(timer);
  }, []);

  const merged = useCallback((timer: ServerTimer): ActiveTimer => {
    const held = timerRef.current;
    return held && held.id === timer.id ? { ...held, ...timer } : timer;
  }, []);

  const reset = useCallback(() => {
    setFlags({ type: "idle" });
    idRef.current = null;
    setActiveTimer(null);
  }, [setActiveTimer]);

  // An applied value reaches the read-outs in the same paint as the state it came with.
  useLayoutEffect(() => elapsed.set(appliedElapsed.seconds), [elapsed, appliedElapsed]);

  // Elapsed display: counted from the value it had when the timer began running, at each tick of
  // the shared second, so it changes in the same paint as the header clock. The subscription
  // ends only when the effects run after the paused state is drawn; a tick due in between must
  // not write over the paused total, so it checks the state last rendered.
  const { isActive, isPaused } = flags;
  const tickingRef = useRef(false);
  tickingRef.current = isActive && !isPaused;
  useEffect(() => {
    if (!isActive || isPaused) return;
    const base = elapsed.get();
    const began = Date.now();
    return onSecond(() => {
      if (tickingRef.current) elapsed.set(base + Math.floor((Date.now() - began) / 1000));
    });
  }, [elapsed, isActive, isPaused]);

  const shown = useMemo<ShownTimer>(
    () => ({ setFlags, setStartTime, timerRef, idRef, setActiveTimer, merged, reset, elapsed, setElapsedTime }),
    [elapsed, merged, reset, setActiveTimer, setElapsedTime],
  );
  return [{ flags, activeTimer, startTime }, shown];
}
