// A stand-in for the timer controller: the state a test gives it and actions that record
// their calls in order. Import it after vi.resetModules() together with the screens, so that
// both use the same timer context.
import { act, useState, type ReactNode } from "react";
import { vi } from "vitest";

import { ElapsedTimeContext, elapsedTimeStore, TimerContext, type TimerContextValue, type TimerState } from "@/features/timer";

export interface FakeTimer {
  value: TimerContextValue;
  // Every action called, with its arguments, in order.
  calls: unknown[][];
  // Changes the state the screens see.
  set(patch: Partial<TimerContextValue>): void;
  // Used by FakeTimerProvider.
  bind(apply: (value: TimerContextValue) => void): void;
}

export function fakeTimer(patch: Partial<TimerContextValue> = {}): FakeTimer {
  const calls: unknown[][] = [];
  let apply: ((value: TimerContextValue) => void) | undefined;
  const record =
    <R,>(name: string, result: R) =>
    (...args: unknown[]) => {
      calls.push([name, ...args]);
      return Promise.resolve(result);
    };
  const timer: FakeTimer = {
    calls,
    value: {
      isActive: false,
      isPaused: false,
      elapsedTime: 0,
      activeTimer: null,
      startTime: null,
      isOnline: true,
      isStoppingTimer: false,
      isTogglingTimer: false,
      startTimer: vi.fn(record("startTimer", undefined)),
      stopTimer: vi.fn(record("stopTimer", true)),
      pauseTimer: vi.fn(record("pauseTimer", undefined)),
      resumeTimer: vi.fn(record("resumeTimer", undefined)),
      updateTimerNote: vi.fn(record("updateTimerNote", undefined)),
      getActiveTimer: vi.fn(record("getActiveTimer", undefined)),
      ...patch,
    },
    set(next) {
      timer.value = { ...timer.value, ...next };
      act(() => apply?.(timer.value));
    },
    bind(fn) {
      apply = fn;
    },
  };
  return timer;
}

// The elapsed seconds go to their own context, as the controller keeps them; a change of them
// alone leaves the rest of the state as it was.
export function FakeTimerProvider({ timer, children }: { timer: FakeTimer; children: ReactNode }) {
  const [state, setState] = useState(() => withoutSeconds(timer.value));
  const [elapsed] = useState(() => elapsedTimeStore(timer.value.elapsedTime));
  timer.bind((next) => {
    elapsed.set(next.elapsedTime);
    setState((held) => {
      const fresh = withoutSeconds(next);
      const same = (Object.keys(fresh) as (keyof TimerState)[]).every((k) => Object.is(fresh[k], held[k]));
      return same ? held : fresh;
    });
  });
  return (
    <TimerContext.Provider value={state}>
      <ElapsedTimeContext.Provider value={elapsed}>{children}</ElapsedTimeContext.Provider>
    </TimerContext.Provider>
  );
}

function withoutSeconds({ elapsedTime: _, ...state }: TimerContextValue): TimerState {
  return state;
}
