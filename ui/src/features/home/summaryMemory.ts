// What the time summary still knows when the backend cannot be asked: each range's last total
// the backend gave, and the periods the timer ran on this machine. Offline, a tile shows the
// last known total plus the work done since it was given, never a zero nobody measured. Both
// are kept per user in store.json, so they outlive a restart without a connection.
import { useSyncExternalStore } from "react";

import { getSecureStore } from "@/lib";

import type { HistoryRange, HistoryRangeKind } from "./time";

export const SUMMARY_TOTALS_KEY = "summaryTotals";
export const WORK_LOG_KEY = "workLog";

// A range's total as the backend gave it at `at` (ms): its running timers counted up to then.
export interface KnownTotal {
  startDate: string;
  endDate: string;
  seconds: number;
  at: number;
}
export type KnownTotals = Partial<Record<HistoryRangeKind, KnownTotal>>;

// The periods the timer ran here, [start, end] in ms, and the one running now: its start and
// the last moment it was seen running (a program killed meanwhile never saw its end).
export interface WorkLog {
  periods: [number, number][];
  open: { start: number; seen: number } | null;
}

interface Memory {
  loaded: boolean;
  totals: Record<string, KnownTotals>;
  logs: Record<string, WorkLog>;
}

// Periods older than the oldest range shown (last week) are of no use.
const KEEP_MS = 15 * 24 * 3600 * 1000;
const EMPTY_LOG: WorkLog = { periods: [], open: null };

let memory: Memory = { loaded: false, totals: {}, logs: {} };
let loading: Promise<void> | undefined;
const listeners = new Set<() => void>();
// One write to the file at a time, in the order the changes were made.
let writes: Promise<unknown> = Promise.resolve();

function parsed<T>(raw: unknown, key: string): T | undefined {
  if (raw === undefined || raw === null || raw === "") return undefined;
  try {
    const value: unknown = typeof raw === "string" ? JSON.parse(raw) : raw;
    if (value && typeof value === "object" && !Array.isArray(value)) return value as T;
  } catch {
    // reported below
  }
  console.warn(`Ignoring the unreadable '${key}' in the store`);
  return undefined;
}

function load(): Promise<void> {
  loading ??= (async () => {
    try {
      const store = await getSecureStore();
      const totals = parsed<Memory["totals"]>(await store.get(SUMMARY_TOTALS_KEY), SUMMARY_TOTALS_KEY) ?? {};
      const logs = parsed<Memory["logs"]>(await store.get(WORK_LOG_KEY), WORK_LOG_KEY) ?? {};
      memory = { loaded: true, totals: { ...totals, ...memory.totals }, logs: { ...logs, ...memory.logs } };
    } catch (e) {
      console.warn("Failed to read the last known totals:", e);
      memory = { ...memory, loaded: true };
    }
    listeners.forEach((l) => l());
  })();
  return loading;
}

function change(next: Partial<Memory>, key: string, value: unknown) {
  memory = { ...memory, ...next };
  listeners.forEach((l) => l());
  writes = writes
    .then(async () => {
      const store = await getSecureStore();
      await store.set(key, JSON.stringify(value));
    })
    .catch((e) => console.warn(`Failed to save '${key}':`, e));
}

// Keeps the backend's total of `kind` for the user.
export async function rememberTotal(userId: string, kind: HistoryRangeKind, total: KnownTotal): Promise<void> {
  await load();
  const totals = { ...memory.totals, [userId]: { ...memory.totals[userId], [kind]: total } };
  change({ totals }, SUMMARY_TOTALS_KEY, totals);
}

// Notes whether the user's timer runs at `now`: a start opens a period, a stop closes it.
export async function noteRunning(userId: string, running: boolean, now = Date.now()): Promise<void> {
  await load();
  const log = memory.logs[userId] ?? EMPTY_LOG;
  let next: WorkLog;
  if (running) {
    // A period left open by an earlier run of the program goes on: the same timer still runs.
    next = { ...log, open: { start: log.open?.start ?? now, seen: now } };
  } else {
    if (!log.open) return;
    next = { periods: [...log.periods, [log.open.start, now]], open: null };
  }
  next = { ...next, periods: next.periods.filter(([, end]) => end >= now - KEEP_MS) };
  const logs = { ...memory.logs, [userId]: next };
  change({ logs }, WORK_LOG_KEY, logs);
}

// Whole seconds the log holds between `from` and `to` (ms).
export function workedBetween(log: WorkLog | undefined, from: number, to: number): number {
  if (!log || to <= from) return 0;
  const periods = log.open ? [...log.periods, [log.open.start, log.open.seen] as [number, number]] : log.periods;
  let ms = 0;
  for (const [start, end] of periods) ms += Math.max(0, Math.min(end, to) - Math.max(start, from));
  return Math.floor(ms / 1000);
}

// The total of `range` without the backend: the last known total for the same range plus what
// was worked since; null when no total for this range is known (a new day or week, say).
export function offlineTotal(
  kind: HistoryRangeKind,
  range: HistoryRange,
  known: KnownTotal | undefined,
  log: WorkLog | undefined,
  now: number,
): number | null {
  if (!known || known.startDate !== range.startDate) return null;
  // "This week" ends now; the other two are whole days, the same bounds or another range.
  if (kind !== "thisWeek" && known.endDate !== range.endDate) return null;
  const end = kind === "thisWeek" ? now : Math.min(now, Date.parse(range.endDate));
  return known.seconds + workedBetween(log, Math.max(known.at, Date.parse(range.startDate)), end);
}

function subscribe(listener: () => void) {
  listeners.add(listener);
  void load();
  return () => listeners.delete(listener);
}

// The user's known totals and work log; `loaded` is false until the store has been read.
export function useSummaryMemory(userId: string | undefined): { loaded: boolean; totals: KnownTotals; log: WorkLog | undefined } {
  const snapshot = useSyncExternalStore(subscribe, () => memory);
  return {
    loaded: snapshot.loaded,
    totals: (userId && snapshot.totals[userId]) || {},
    log: userId ? snapshot.logs[userId] : undefined,
  };
}
