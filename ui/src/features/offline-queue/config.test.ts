import { describe, expect, it } from "vitest";

import { retryDelayMs } from "./config";

// While the backend's requests get no answer, the work it has not taken is tried again after
// 2 s, each try waiting twice as long as the one before, never longer than half a minute.
describe("the wait before the next try", () => {
  it.each<[number, number]>([
    [1, 2_000],
    [2, 4_000],
    [3, 8_000],
    [4, 16_000],
    [5, 30_000],
    [6, 30_000],
    [13, 30_000],
    [100, 30_000],
  ])("after %i tries in a row without an answer: %i ms", (unanswered, ms) => {
    // Counted from 0: the tries before the one that just went unanswered.
    expect(retryDelayMs(unanswered - 1)).toBe(ms);
  });
});
