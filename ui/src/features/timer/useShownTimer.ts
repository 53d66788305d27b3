// The timer as the screens see it: its status flags, the timer itself, the id the actions act
// on, its start, and the elapsed seconds. Every change goes through one pure reducer; the actions
// read the state it last gave between awaits (never a value written during a render).
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";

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

// What a timer put on screen shows: the timer (null: none), what it is doing, and, when given,
// its elapsed seconds, its start and the id the actions act on (by default the timer's own).
export interface ShowTimer {
  timer: ActiveTimer | null;
  run?: "running" | "paused" | "idle";
  elapsed?: number;
  startTime?: string | null;
  id?: string | null;
}

export type ShownTimerAction = TimerFlagsAction | ({ type: "show" } & ShowTimer);

export interface ShownTimerState {
  flags: TimerFlags;
  activeTimer: ActiveTimer | null;
  id: string | null;
  startTime: string | null;
  // The elapsed seconds last put on screen, a new object at each: the read-outs count on from it.
  applied: { seconds: number };
}

export const NO_TIMER_FLAGS: TimerFlags = { isActive: false, isPaused: false, isStoppingTimer: false, isTogglingTimer: false };

export const NO_TIMER: ShownTimerState = { flags: NO_TIMER_FLAGS, activeTimer: null, id: null, startTime: null, applied: { seconds: 0 } };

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

// Whole seconds to show: a count that is no finite number, or below zero (a start stamped by a
// clock ahead of this one), shows as 0.
export function shownSeconds(seconds: number): number {
  return Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
}

// The one way the shown timer changes. "show" puts a timer on screen whole, in one step: the
// timer, the id the actions act on, what it is doing (no timer: idle), and its elapsed seconds and
// start when given; a stop or toggle in flight stays flagged.
export function shownTimer(state: ShownTimerState, action: ShownTimerAction): ShownTimerState {
  if (action.type !== "show") {
    const flags = timerFlags(state.flags, action);
    return flags === state.flags ? state : { ...state, flags };
  }
  const run = action.run ?? (action.timer ? undefined : "idle");
  return {
    flags: run ? timerFlags(state.flags, { type: run }) : state.flags,
    activeTimer: action.timer,
    id: action.id !== undefined ? action.id : (action.timer?.id ?? null),
    startTime: action.startTime !== undefined ? action.startTime : state.startTime,
    applied: action.elapsed !== undefined ? { seconds: shownSeconds(action.elapsed) } : state.applied,
  };
}

// The person's timer actions under way, and a count of their beginnings and ends. A read of the
// backend's timer sent before an action reached the backend answers for the time before it (the
// paused timer a stop has just ended, say): it is shown only when no action began or ended from
// before it was sent until its reply is applied, else the action's own outcome stands.
export interface ActionWatch {
  // An action under way until the function returned is called.
  begin(): () => void;
  // The mark of a read about to be sent: null while an action is under way, unless the read is
  // that action's own.
  mark(own?: boolean): number | null;
  // Whether a read sent at `mark` may still be shown.
  current(mark: number | null): boolean;
}

export function actionWatch(): ActionWatch {
  let underWay = 0;
  let changes = 0;
  return {
    begin() {
      underWay++;
      changes++;
      let ended = false;
      return () => {
        if (ended) return;
        ended = true;
        underWay--;
        changes++;
      };
    },
    mark: (own = false) => (underWay > 0 && !own ? null : changes),
    current: (mark) => mark !== null && mark === changes,
  };
}

// How the actions change it; every member keeps its identity for the provider's life.
export interface ShownTimer {
  // Puts a timer (or none) on screen.
  show(view: ShowTimer): void;
  setFlags(action: TimerFlagsAction): void;
  // The shown timer and the id the actions act on, as the last change left them.
  timerRef: { readonly current: ActiveTimer | null };
  idRef: { readonly current: string | null };
  // The held timer with the reply's fields when both are the same timer, else the reply.
  merged(timer: ServerTimer): ActiveTimer;
  // No timer: not running, not paused, nothing held.
  reset(): void;
  elapsed: ElapsedTimeStore;
  actions: ActionWatch;
}

export function useShownTimer(): [ShownTimerState, ShownTimer] {
  const [state, setState] = useState(NO_TIMER);
  // The state as the last change left it, for the actions between awaits; the render follows.
  const current = useRef(NO_TIMER);
  const dispatch = useCallback((action: ShownTimerAction) => {
    const next = shownTimer(current.current, action);
    if (next === current.current) return;
    current.current = next;
    setState(next);
  }, []);
  const [elapsed] = useState(() => elapsedTimeStore());
  const [actions] = useState(actionWatch);

  const show = useCallback((view: ShowTimer) => dispatch({ type: "show", ...view }), [dispatch]);
  const setFlags = useCallback((action: TimerFlagsAction) => dispatch(action), [dispatch]);
  const reset = useCallback(() => dispatch({ type: "show", timer: null }), [dispatch]);
  const merged = useCallback((timer: ServerTimer): ActiveTimer => {
    const held = current.current.activeTimer;
    return held && held.id === timer.id ? { ...held, ...timer } : timer;
  }, []);
  const [timerRef, idRef] = useState(() => [
    {
      get current() {
        return current.current.activeTimer;
      },
    },
    {
      get current() {
        return current.current.id;
      },
    },
  ])[0] as [ShownTimer["timerRef"], ShownTimer["idRef"]];

  // An applied value reaches the read-outs in the same paint as the state it came with.
  const { applied } = state;
  useLayoutEffect(() => elapsed.set(applied.seconds), [elapsed, applied]);

  // Elapsed display: counted on from the value shown when the timer began running, or when a value
  // was last applied (the backend's count on reconnecting, say: it is the new base), at each tick
  // of the shared second, so it changes in the same paint as the header clock. A tick due after a
  // pause or a new value was given, but before these effects ran, must not write over them, so it
  // checks the state the last change left.
  const { isActive, isPaused } = state.flags;
  useEffect(() => {
    if (!isActive || isPaused) return;
    const base = elapsed.get();
    const began = Date.now();
    return onSecond(() => {
      const now = current.current;
      if (now.flags.isActive && !now.flags.isPaused && now.applied === applied) elapsed.set(base + Math.floor((Date.now() - began) / 1000));
    });
  }, [elapsed, applied, isActive, isPaused]);

  const shown = useMemo<ShownTimer>(
    () => ({ show, setFlags, timerRef, idRef, merged, reset, elapsed, actions }),
    [actions, elapsed, idRef, merged, reset, setFlags, show, timerRef],
  );
  return [state, shown];
}
