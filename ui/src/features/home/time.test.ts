// Calendar arithmetic is checked in a zone with daylight-saving changes.
process.env.TZ = "Europe/Berlin";

import { describe, expect, it } from "vitest";

import { formatClock, formatDuration, historyRange, sumTimerSeconds } from "./time";

describe("formatClock", () => {
  it.each([
    [0, "00:00:00"],
    [59, "00:00:59"],
    [3599, "00:59:59"],
    [3600, "01:00:00"],
    [86399, "23:59:59"],
    [90061, "25:01:01"],
    [360000, "100:00:00"],
  ])("%i s -> %s", (s, text) => expect(formatClock(s)).toBe(text));
});

describe("formatDuration", () => {
  it.each([
    [undefined, "0h 0m"],
    [null, "0h 0m"],
    [0, "0h 0m"],
    [59, "0m"],
    [60, "1m"],
    [300, "5m"],
    [3600, "1h"],
    [3660, "1h 1m"],
    [7500, "2h 5m"],
    [86400, "24h"],
  ])("%s s -> %s", (s, text) => expect(formatDuration(s)).toBe(text));
});

describe("historyRange in Europe/Berlin", () => {
  it("runs in the zone it is written for", () => {
    expect(new Date("2026-01-15T12:00:00Z").getTimezoneOffset()).toBe(-60);
    expect(new Date("2026-07-15T12:00:00Z").getTimezoneOffset()).toBe(-120);
  });

  // [what, local now, today, this week, last week]; each range as [start, end] in UTC.
  it.each([
    [
      "a winter Sunday goes back six days",
      "2026-01-18T10:00:00+01:00",
      ["2026-01-17T23:00:00.000Z", "2026-01-18T22:59:59.999Z"],
      ["2026-01-11T23:00:00.000Z", "2026-01-18T09:00:00.000Z"],
      ["2026-01-04T23:00:00.000Z", "2026-01-11T22:59:59.999Z"],
    ],
    [
      "a Monday starts its week at its own midnight",
      "2026-01-19T00:30:00+01:00",
      ["2026-01-18T23:00:00.000Z", "2026-01-19T22:59:59.999Z"],
      ["2026-01-18T23:00:00.000Z", "2026-01-18T23:30:00.000Z"],
      ["2026-01-11T23:00:00.000Z", "2026-01-18T22:59:59.999Z"],
    ],
    [
      "a week across the year's end",
      "2026-01-01T09:00:00+01:00",
      ["2025-12-31T23:00:00.000Z", "2026-01-01T22:59:59.999Z"],
      ["2025-12-28T23:00:00.000Z", "2026-01-01T08:00:00.000Z"],
      ["2025-12-21T23:00:00.000Z", "2025-12-28T22:59:59.999Z"],
    ],
    [
      "the Sunday clocks go forward: a 23-hour day",
      "2026-03-29T15:00:00+02:00",
      ["2026-03-28T23:00:00.000Z", "2026-03-29T21:59:59.999Z"],
      ["2026-03-22T23:00:00.000Z", "2026-03-29T13:00:00.000Z"],
      ["2026-03-15T23:00:00.000Z", "2026-03-22T22:59:59.999Z"],
    ],
    [
      "the Monday after: last week spans the change",
      "2026-03-30T09:00:00+02:00",
      ["2026-03-29T22:00:00.000Z", "2026-03-30T21:59:59.999Z"],
      ["2026-03-29T22:00:00.000Z", "2026-03-30T07:00:00.000Z"],
      ["2026-03-22T23:00:00.000Z", "2026-03-29T21:59:59.999Z"],
    ],
    [
      "the week after clocks go back",
      "2026-10-28T12:00:00+01:00",
      ["2026-10-27T23:00:00.000Z", "2026-10-28T22:59:59.999Z"],
      ["2026-10-25T23:00:00.000Z", "2026-10-28T11:00:00.000Z"],
      ["2026-10-18T22:00:00.000Z", "2026-10-25T22:59:59.999Z"],
    ],
  ])("%s", (_what, now, today, thisWeek, lastWeek) => {
    const at = new Date(now);
    const pair = (r: { startDate: string; endDate: string }) => [r.startDate, r.endDate];
    expect(pair(historyRange("today", at))).toEqual(today);
    expect(pair(historyRange("thisWeek", at))).toEqual(thisWeek);
    expect(pair(historyRange("lastWeek", at))).toEqual(lastWeek);
  });

  it("starts the week on a Monday at local midnight", () => {
    const start = new Date(historyRange("thisWeek", new Date("2026-03-29T15:00:00+02:00")).startDate);
    expect([start.getDay(), start.getHours(), start.getMinutes()]).toEqual([1, 0, 0]);
  });
});

describe("sumTimerSeconds", () => {
  const received = new Date("2026-01-19T10:00:00Z");
  const later = (s: number) => new Date(received.getTime() + s * 1000);

  it.each([
    ["an ACTIVE timer of text 120 received 90 s ago", [{ totalSeconds: "120", status: "ACTIVE" }], 90, 210],
    ["a PAUSED timer adds nothing beyond its total", [{ totalSeconds: 120, status: "PAUSED" }], 90, 120],
    ["an absent total counts as 0", [{ status: "STOPPED" }, { totalSeconds: null, status: "ACTIVE" }], 30, 30],
    [
      "a mix",
      [
        { totalSeconds: 3600, status: "STOPPED" },
        { totalSeconds: "60", status: "ACTIVE" },
      ],
      59.9,
      3719,
    ],
    ["a clock behind the receipt adds nothing", [{ totalSeconds: 10, status: "ACTIVE" }], -5, 10],
    ["an empty list", [], 90, 0],
  ])("%s", (_what, timers, after, total) => {
    expect(sumTimerSeconds(timers, received, later(after))).toBe(total);
  });

  it("an absent list gives 0", () => {
    expect(sumTimerSeconds(undefined, received, later(90))).toBe(0);
    expect(sumTimerSeconds(null, received.getTime(), later(90).getTime())).toBe(0);
  });
});
