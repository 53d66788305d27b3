import { act, render, screen } from "@testing-library/react";
import { createElement } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Clock = typeof import("./secondClock");

const T0 = Date.parse("2026-03-02T09:00:00.000Z");
let clock: Clock;

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"], now: T0 + 300 });
  vi.resetModules();
  clock = await import("./secondClock");
});
afterEach(() => vi.useRealTimers());

describe("the shared second", () => {
  it("ticks every listener on each wall-clock second, together, and only while someone listens", () => {
    const heard: string[] = [];
    const stopA = clock.onSecond(() => heard.push(`a ${clock.currentSecond() - T0}`));
    vi.advanceTimersByTime(200);
    const stopB = clock.onSecond(() => heard.push(`b ${clock.currentSecond() - T0}`));
    expect(clock.currentSecond()).toBe(T0);
    vi.advanceTimersByTime(499);
    expect(heard).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(heard).toEqual(["a 1000", "b 1000"]);
    vi.advanceTimersByTime(2_000);
    expect(heard).toEqual(["a 1000", "b 1000", "a 2000", "b 2000", "a 3000", "b 3000"]);
    stopA();
    vi.advanceTimersByTime(1_000);
    expect(heard.slice(6)).toEqual(["b 4000"]);
    stopB();
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(1_700);
    expect(heard).toHaveLength(7);
    // Unheard, the clock still tells the present second.
    expect(clock.currentSecond()).toBe(T0 + 5_000);
  });

  it("a timer due before the second has begun waits for the rest of it; a clock set back is followed", () => {
    const heard: number[] = [];
    clock.onSecond(() => heard.push(clock.currentSecond() - T0));
    // The wall clock goes back 5 ms while the tick is awaited: it comes 5 ms before the second.
    vi.setSystemTime(T0 + 295);
    vi.advanceTimersByTime(700);
    expect(heard).toEqual([]);
    vi.advanceTimersByTime(5);
    expect(heard).toEqual([1000]);
    vi.setSystemTime(T0 - 60_000 + 500);
    vi.advanceTimersByTime(1_000);
    expect(heard).toEqual([1000, -59_000]);
  });

  // Rendered within the timer's own task: no scheduler task follows (in the webview, a message
  // through another process), and the new second is on screen when the task ends.
  it("a component's second is rendered and committed within the tick", async () => {
    function Clock() {
      return createElement("span", { "data-testid": "clock" }, new Date(clock.useSecond()).toISOString());
    }
    render(createElement(Clock));
    await act(async () => {});
    expect(screen.getByTestId("clock")).toHaveTextContent("2026-03-02T09:00:00.000Z");
    const scope = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
    const actEnvironment = scope.IS_REACT_ACT_ENVIRONMENT;
    scope.IS_REACT_ACT_ENVIRONMENT = false;
    try {
      vi.advanceTimersByTime(700);
      expect(screen.getByTestId("clock")).toHaveTextContent("2026-03-02T09:00:01.000Z");
      vi.advanceTimersByTime(1_000);
      expect(screen.getByTestId("clock")).toHaveTextContent("2026-03-02T09:00:02.000Z");
    } finally {
      scope.IS_REACT_ACT_ENVIRONMENT = actEnvironment;
    }
  });
});
