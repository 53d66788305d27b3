import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { OTP_RESEND_COOLDOWN_SECONDS } from "./constants";
import { useCooldown } from "./useCooldown";

describe("resend cooldown", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("counts 60 seconds down once a second and stops at 0", () => {
    const { result } = renderHook(() => useCooldown());
    expect(result.current[0]).toBe(0);
    act(() => result.current[1](OTP_RESEND_COOLDOWN_SECONDS));
    expect(result.current[0]).toBe(60);
    act(() => vi.advanceTimersByTime(999));
    expect(result.current[0]).toBe(60);
    act(() => vi.advanceTimersByTime(1));
    expect(result.current[0]).toBe(59);
    for (let i = 0; i < 59; i++) act(() => vi.advanceTimersByTime(1000));
    expect(result.current[0]).toBe(0);
    act(() => vi.advanceTimersByTime(5000));
    expect(result.current[0]).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });
});
