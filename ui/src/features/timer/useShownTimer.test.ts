// The one action that puts a timer on screen: every part of what is shown changes in the same
// step, and what a step leaves out stays as it was.
import { describe, expect, it } from "vitest";

import type { ActiveTimer } from "./context";
import { NO_TIMER, shownTimer, type ShownTimerAction, type ShownTimerState } from "./useShownTimer";

const A: ActiveTimer = { id: "a", status: "ACTIVE", totalSeconds: 30, startTime: "2026-03-02T09:00:00.000Z" };
const B: ActiveTimer = { id: "b", status: "PAUSED", totalSeconds: 5 };

const running: ShownTimerState = {
  flags: { isActive: true, isPaused: false, isStoppingTimer: false, isTogglingTimer: true },
  activeTimer: A,
  id: "a",
  startTime: "2026-03-02T09:00:00.000Z",
  applied: { seconds: 30 },
};

describe("shownTimer", () => {
  it.each<[string, ShownTimerState, ShownTimerAction, Partial<ShownTimerState>]>([
    [
      "a running timer: timer, id, flags, start and seconds at once",
      NO_TIMER,
      { type: "show", timer: A, run: "running", elapsed: 30, startTime: "s" },
      { activeTimer: A, id: "a", startTime: "s", applied: { seconds: 30 }, flags: { ...NO_TIMER.flags, isActive: true } },
    ],
    [
      "another timer, paused: a toggle in flight stays flagged",
      running,
      { type: "show", timer: B, run: "paused", elapsed: 5 },
      { activeTimer: B, id: "b", applied: { seconds: 5 }, flags: { isActive: false, isPaused: true, isStoppingTimer: false, isTogglingTimer: true } },
    ],
    [
      "no timer: idle, no id; the start and seconds not given stay",
      running,
      { type: "show", timer: null },
      { activeTimer: null, id: null, startTime: running.startTime, applied: running.applied, flags: { ...running.flags, isActive: false } },
    ],
    [
      "no timer yet, but the id to act on",
      NO_TIMER,
      { type: "show", timer: null, id: "srv-1" },
      { activeTimer: null, id: "srv-1", flags: NO_TIMER.flags },
    ],
    [
      "the same timer renamed: flags untouched",
      running,
      { type: "show", timer: { ...A, note: "n" } },
      { activeTimer: { ...A, note: "n" }, flags: running.flags },
    ],
    ["a count below zero shows 0", NO_TIMER, { type: "show", timer: A, run: "running", elapsed: -75 }, { applied: { seconds: 0 } }],
    ["a count that is no number shows 0", NO_TIMER, { type: "show", timer: A, run: "running", elapsed: NaN }, { applied: { seconds: 0 } }],
    ["a fraction of a second is not shown", NO_TIMER, { type: "show", timer: A, run: "running", elapsed: 45.9 }, { applied: { seconds: 45 } }],
    ["a stop in flight", running, { type: "stopping", on: true }, { activeTimer: A, flags: { ...running.flags, isStoppingTimer: true } }],
  ])("%s", (_what, state, action, expected) => {
    expect(shownTimer(state, action)).toMatchObject(expected);
  });

  it("the same count applied again is a new value, so the read-outs take it up again", () => {
    const again = shownTimer(running, { type: "show", timer: A, run: "running", elapsed: 30 });
    expect(again.applied).toEqual(running.applied);
    expect(again.applied).not.toBe(running.applied);
  });

  it("a flag change that changes nothing leaves the state as it is", () => {
    expect(shownTimer(running, { type: "running" })).toBe(running);
    expect(shownTimer(running, { type: "toggling", on: true })).toBe(running);
  });
});
