// Clock and duration texts and the history ranges of the time summary.

const pad2 = (n: number) => String(n).padStart(2, "0");

// Hours:minutes:seconds, each at least two digits; hours are not wrapped at a day.
export function formatClock(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return [Math.floor(s / 3600), Math.floor((s % 3600) / 60), s % 60].map(pad2).join(":");
}

// Short hours-and-minutes text: "0h 0m", "5m", "2h", "2h 5m".
export function formatDuration(seconds?: number | null): string {
  if (!seconds || !Number.isFinite(seconds)) return "0h 0m";
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  if (h === 0) return `${m}m`;
  if (m === 0) return `${h}h`;
  return `${h}h ${m}m`;
}

export type HistoryRangeKind = "today" | "thisWeek" | "lastWeek";

export interface HistoryRange {
  startDate: string;
  endDate: string;
}

// Days are counted on the local calendar (the Date setters), never as multiples of 24 hours,
// so a week that crosses a daylight-saving change still starts and ends at local midnight.
function localDay(from: Date, offsetDays: number, endOfDay: boolean): Date {
  const d = new Date(from.getFullYear(), from.getMonth(), from.getDate() + offsetDays);
  if (endOfDay) d.setHours(23, 59, 59, 999);
  return d;
}

// The bounds of a summary range, from the local time `now`; weeks start on Monday.
export function historyRange(kind: HistoryRangeKind, now: Date = new Date()): HistoryRange {
  const sinceMonday = (now.getDay() + 6) % 7;
  switch (kind) {
    case "today":
      return { startDate: localDay(now, 0, false).toISOString(), endDate: localDay(now, 0, true).toISOString() };
    case "thisWeek":
      return { startDate: localDay(now, -sinceMonday, false).toISOString(), endDate: now.toISOString() };
    case "lastWeek":
      return {
        startDate: localDay(now, -sinceMonday - 7, false).toISOString(),
        endDate: localDay(now, -sinceMonday - 1, true).toISOString(),
      };
  }
}

export interface HistoryTimer {
  totalSeconds?: number | string | null;
  status?: string | null;
}

// The seconds of a history result; a running timer has gone on since the result arrived.
export function sumTimerSeconds(
  timers: readonly HistoryTimer[] | null | undefined,
  receivedAt: number | Date,
  now: number | Date = Date.now(),
): number {
  if (!timers) return 0;
  const add = Math.max(0, Math.floor((Number(now) - Number(receivedAt)) / 1000));
  let total = 0;
  for (const t of timers) {
    const own = Number(t.totalSeconds ?? 0);
    total += Number.isFinite(own) ? own : 0;
    if (t.status === "ACTIVE") total += add;
  }
  return total;
}
