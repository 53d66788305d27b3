// The offline timer queue in store.json: the timer actions taken without a connection
// (`timerQueue`), and the server's last known timer (`OnlineData`), which joins the queue when
// the connection drops so that the timer on screen can still be acted on offline.
//
// Every entry belongs to the user who made it; one user's work is never handed on under
// another user's session. Every read-modify-write of the queue runs under one lock, so a write
// made while another is in progress (a sync run's reconciliation waiting for the backend, say)
// is never overwritten by it.
import { useCallback, useMemo, useRef } from "react";

import { useAuth } from "@/features/auth";
import { getSecureStore, isNetworkError } from "@/lib";
import { invoke } from "@/platform";

import { ONLINE_DATA_KEY, TIMER_QUEUE_KEY } from "./config";
import type { OfflineTimerInfo, ServerTimer, TimerStatus } from "./context";

export interface OfflineTimerEntry {
  id: string;
  action: TimerStatus | string;
  startTime: string;
  attempts: number;
  totalSeconds: number;
  note?: string;
  origin: "offline" | "server";
  // The backend's finished time entry for the offline work, known before its screenshots were
  // repointed to it.
  serverId?: string;
  // The backend timer that carries on a timer still running when it was reconciled.
  runningServerId?: string;
  // The period last sent as a finished entry while no id for it is saved: the backend may have
  // made the entry though its reply never arrived, so it is looked for before anything is sent again.
  sentPeriod?: Period;
  // Who made the entry.
  userId?: string;
}

// Mirror attempts after which a server entry is given up.
export const MAX_QUEUE_ATTEMPTS = 3;
// Failed backend calls after which an offline entry that got no server id at all is given up.
export const MAX_RECONCILE_ATTEMPTS = 5;

const EMPTY_INFO: OfflineTimerInfo = { totalSeconds: 0, status: "", note: "" };

// The number value of a count of seconds; anything that is not a number counts as 0.
export function secondsOf(value: unknown): number {
  const n = typeof value === "number" ? value : typeof value === "string" && value.trim() !== "" ? Number(value) : NaN;
  return Number.isFinite(n) ? n : 0;
}

// Runs `work` after everything queued before it has finished, whatever its outcome.
export function createLock() {
  let tail: Promise<unknown> = Promise.resolve();
  return function exclusive<T>(work: () => Promise<T>): Promise<T> {
    const run = tail.then(work);
    tail = run.catch(() => undefined);
    return run;
  };
}

// The queue's own lock: one read-modify-write of the stored queue at a time.
const withQueue = createLock();

const belongsTo = (entry: OfflineTimerEntry, userId: string | undefined) => userId !== undefined && entry.userId === userId;
// Running time is counted only while the entry runs: not while paused, not once stopped.
const isRunning = (action: string) => action === "ACTIVE" || action === "RESUME";
const wholeSecondsSince = (iso: string, nowMs: number) => Math.floor((nowMs - Date.parse(iso)) / 1000);

export async function loadQueue(): Promise<OfflineTimerEntry[]> {
  try {
    const store = await getSecureStore();
    const raw = await store.get(TIMER_QUEUE_KEY);
    if (raw === undefined || raw === null || raw === "") return [];
    const parsed: unknown = typeof raw === "string" ? JSON.parse(raw) : raw;
    if (!Array.isArray(parsed)) throw new Error("the stored timer queue is not a list");
    return parsed as OfflineTimerEntry[];
  } catch (e) {
    console.error("Failed to load timer queue:", e);
    return [];
  }
}

// The stored form: fields in their fixed order, absent ones left out.
function entryOf(e: OfflineTimerEntry): OfflineTimerEntry {
  return {
    id: e.id,
    action: e.action,
    startTime: e.startTime,
    attempts: e.attempts,
    totalSeconds: e.totalSeconds,
    note: e.note ?? undefined,
    origin: e.origin,
    serverId: e.serverId,
    runningServerId: e.runningServerId,
    sentPeriod: e.sentPeriod,
    userId: e.userId,
  };
}

export async function saveQueue(queue: OfflineTimerEntry[]): Promise<void> {
  const store = await getSecureStore();
  await store.set(TIMER_QUEUE_KEY, JSON.stringify(queue.map(entryOf)));
}

// Adds a timer started offline, or moves the user's queued timer `id` on to `action`.
export function enqueue(action: string, note: string | undefined, id = "", userId?: string): Promise<void> {
  return withQueue(async () => {
    const queue = await loadQueue();
    const nowMs = Date.now();
    const now = new Date(nowMs).toISOString();
    if (action === "ACTIVE") {
      // Earlier entries stay: each holds work that has not reached the backend yet.
      queue.push({
        id: crypto.randomUUID(),
        action: "ACTIVE",
        startTime: now,
        attempts: 0,
        totalSeconds: 0,
        note,
        origin: "offline",
        userId,
      });
      await saveQueue(queue);
      return;
    }
    const at = id === "" ? -1 : queue.findIndex((e) => e.id === id && e.userId === userId);
    if (at < 0) {
      console.warn(`No matching timer found for ID: ${id}`);
      return;
    }
    const entry = queue[at];
    const total = entry.totalSeconds ?? 0;
    if (action === "PAUSED" || action === "STOPPED") {
      const elapsed = isRunning(entry.action) ? wholeSecondsSince(entry.startTime, nowMs) : 0;
      queue[at] = { ...entry, action, startTime: now, totalSeconds: total + (Number.isFinite(elapsed) ? elapsed : 0) };
    } else if (action === "RESUME") {
      queue[at] = { ...entry, action: "RESUME", startTime: now, totalSeconds: total };
    } else {
      console.warn(`Unknown action type: ${action}`);
      return;
    }
    await saveQueue(queue);
  });
}

// Keeps the server's timer as the user's entry, ready to join the queue when the connection drops.
export function storeOnlineData(timer: ServerTimer | null | undefined, userId?: string): Promise<void> {
  if (!timer) {
    console.warn("storeOnlineData called with no payload");
    return Promise.resolve();
  }
  const entry = entryOf({
    id: timer.id,
    action: timer.status ?? "",
    startTime: timer.startTime ?? "",
    attempts: 0,
    totalSeconds: secondsOf(timer.totalSeconds),
    note: timer.note ?? undefined,
    origin: "server",
    userId,
  });
  return withQueue(async () => {
    const store = await getSecureStore();
    await store.set(ONLINE_DATA_KEY, JSON.stringify(entry));
  });
}

export function clearQueue(key: string): Promise<void> {
  return withQueue(async () => {
    const store = await getSecureStore();
    await store.delete(key);
  });
}

// Puts the stored server timer into the queue in place of the user's earlier server entries;
// offline work and other users' entries stay.
export function putOnEnqueue(userId?: string): Promise<void> {
  return withQueue(async () => {
    const store = await getSecureStore();
    const raw = await store.get(ONLINE_DATA_KEY);
    if (raw === undefined || raw === null) {
      console.warn("No OnlineData found to enqueue.");
      return;
    }
    let entry: Partial<OfflineTimerEntry>;
    if (typeof raw === "string") {
      try {
        entry = JSON.parse(raw) as Partial<OfflineTimerEntry>;
      } catch (e) {
        console.error("Failed to parse stored OnlineData:", e);
        return;
      }
    } else if (typeof raw === "object") {
      entry = raw as Partial<OfflineTimerEntry>;
    } else {
      console.warn("Invalid stored value format");
      return;
    }
    if (!entry || !entry.id || !entry.action || !entry.startTime || typeof entry.attempts !== "number") {
      console.warn("Stored OnlineData is missing required fields.");
      return;
    }
    if (entry.userId !== userId) {
      // Another user's timer: it waits for that user.
      return;
    }
    const full = entry as OfflineTimerEntry;
    const queue = await loadQueue();
    const others = queue.filter((e) => e.origin !== "server" || !belongsTo(e, userId));
    await saveQueue([...others, { ...full, startTime: new Date().toISOString() }]);
    await store.delete(ONLINE_DATA_KEY);
  });
}

// The user's last queued timer, unless it is stopped.
export async function getLastOfflineTimerInfo(userId?: string): Promise<OfflineTimerInfo> {
  const queue = await loadQueue();
  const last = queue.filter((e) => belongsTo(e, userId)).at(-1);
  if (!last || last.action === "STOPPED") return { ...EMPTY_INFO };
  return {
    id: last.id,
    totalSeconds: last.totalSeconds ?? 0,
    startTime: last.startTime,
    status: last.action,
    note: last.note ?? "",
  };
}

// Mirrors the user's server entries into the local timers table and keeps only the failures
// that may still be retried. Offline entries are not the mirror's to drop: until reconciliation
// has given them a server timer and repointed their screenshots, they are the only record of
// that work.
export function processQueue(userId: string | undefined): Promise<void> {
  return withQueue(async () => {
    try {
      const queue = await loadQueue();
      if (queue.length === 0) return;
      const kept: OfflineTimerEntry[] = [];
      for (const entry of queue) {
        if (!belongsTo(entry, userId) || entry.origin === "offline") {
          kept.push(entry);
          continue;
        }
        try {
          await invoke("handle_timer_action", {
            payload: {
              id: entry.id,
              userId,
              action: entry.action,
              note: entry.note ?? undefined,
              startTime: entry.startTime,
              totalSeconds: entry.totalSeconds,
              isResume: entry.action === "RESUME",
            },
          });
        } catch (e) {
          console.error(`Failed to execute action ${entry.action}:`, e);
          const attempts = (entry.attempts ?? 0) + 1;
          if (attempts >= MAX_QUEUE_ATTEMPTS) {
            console.warn(`Action failed after 3 attempts, removing: ${entry.action}`);
          } else {
            kept.push({ ...entry, attempts });
          }
        }
      }
      await saveQueue(kept);
    } catch (e) {
      console.error("Error during queue processing:", e);
    }
  });
}

export interface ReconcileResult {
  clientTimerId: string;
  // Where the offline work and its screenshots went; null when no id was obtained.
  serverTimerId: string | null;
  screenshotsRepointed: number;
  // The server timer that carries on a timer that was still running.
  runningTimerId?: string;
  error?: string;
}

export interface Period {
  startTime: string;
  endTime: string;
}

export interface ReconcileCallbacks {
  startTimer(entry: OfflineTimerEntry): Promise<string | null>;
  createEntry(entry: OfflineTimerEntry, period: Period): Promise<string | null>;
  // The id of the user's finished entry for exactly this period, or null when there is none.
  findEntry(period: Period): Promise<string | null>;
}

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

// Whole seconds of work the entry holds: its total, and the time since its last action while it runs.
function workedSeconds(entry: OfflineTimerEntry, nowMs: number): number {
  const since = isRunning(entry.action) ? Math.max(0, wholeSecondsSince(entry.startTime, nowMs)) : 0;
  return secondsOf(entry.totalSeconds) + (Number.isFinite(since) ? since : 0);
}

// The finished period worked offline: up to the stop for a stopped entry, up to now otherwise.
function workedPeriod(entry: OfflineTimerEntry, nowMs: number): Period | null {
  const stopped = entry.action === "STOPPED";
  const endMs = stopped && entry.startTime ? Date.parse(entry.startTime) : nowMs;
  const seconds = workedSeconds(entry, nowMs);
  const startMs = endMs - seconds * 1000;
  if (!Number.isFinite(endMs) || !Number.isFinite(startMs)) return null;
  return { startTime: new Date(startMs).toISOString(), endTime: new Date(endMs).toISOString() };
}

export const periodSeconds = (period: Period) => Math.round((Date.parse(period.endTime) - Date.parse(period.startTime)) / 1000);

// The entry once `period` of its work is the backend's: what it worked beyond that stays in it,
// counted from now (a stopped entry keeps its stop as the end of that work).
function handedOn(entry: OfflineTimerEntry, period: Period, nowMs: number): OfflineTimerEntry {
  const left = Math.max(0, workedSeconds(entry, nowMs) - periodSeconds(period));
  const startTime = entry.action === "STOPPED" ? entry.startTime : new Date(nowMs).toISOString();
  return { ...entry, startTime, totalSeconds: left, sentPeriod: undefined };
}

// Gives each of the user's offline timers its backend counterpart and repoints its screenshots.
// The offline work becomes a finished time entry; a timer still running carries on as a new
// server timer. Each id obtained is saved before the next step, so that an interruption never
// makes the backend create the same thing twice.
export function reconcileOfflineTimers(callbacks: ReconcileCallbacks, userId: string | undefined): Promise<ReconcileResult[]> {
  return withQueue(async () => {
    const queue = await loadQueue();
    const results: ReconcileResult[] = [];
    if (queue.length === 0) return results;
    let changed = false;
    for (let i = 0; i < queue.length; i++) {
      const entry = queue[i];
      if (entry.origin !== "offline" || !entry.id || !belongsTo(entry, userId)) continue;
      const clientTimerId = entry.id;

      // A timer still running carries on as a new server timer, and its offline work ends at
      // that moment: the entry is closed there, so that no second of it is either lost or
      // counted twice however the steps below fare.
      if (isRunning(entry.action) && !entry.runningServerId) {
        let runningServerId: string | undefined;
        let error: string | undefined;
        const startedMs = Date.now();
        try {
          runningServerId = (await callbacks.startTimer(entry)) ?? undefined;
        } catch (e) {
          console.error("Failed to reconcile offline timer with server:", e);
          error = messageOf(e);
        }
        if (!runningServerId) {
          // Nothing was handed on: the entry keeps running with all its work, never dropped.
          results.push({ clientTimerId, serverTimerId: null, screenshotsRepointed: 0, error: error ?? "server returned no timer id" });
          queue[i] = { ...entry, attempts: (entry.attempts ?? 0) + 1 };
          changed = true;
          continue;
        }
        queue[i] = {
          ...entry,
          action: "STOPPED",
          startTime: new Date(startedMs).toISOString(),
          totalSeconds: workedSeconds(entry, startedMs),
          runningServerId,
        };
        await saveQueue(queue);
        changed = true;
      }

      const closed = queue[i];
      let serverId = closed.serverId;
      if (!serverId) {
        const entry = closed;
        let error: string | undefined;
        let unanswered = false;
        const nowMs = Date.now();
        let period = entry.sentPeriod ?? null;
        try {
          // A period sent before whose id never reached the disk: the backend may hold it already.
          if (period) serverId = (await callbacks.findEntry(period)) ?? undefined;
          if (!serverId) {
            period = workedPeriod(entry, nowMs);
            // A period that is no valid time is not sent; it counts as a failed attempt.
            if (period) {
              queue[i] = { ...entry, sentPeriod: period };
              await saveQueue(queue);
              changed = true;
              serverId = (await callbacks.createEntry(entry, period)) ?? undefined;
            }
          }
        } catch (e) {
          console.error("Failed to reconcile offline timer with server:", e);
          error = messageOf(e);
          unanswered = isNetworkError(e);
        }
        if (!serverId || !period) {
          // Only the backend's answers count towards giving up: a connection that keeps failing
          // must not cost the offline work.
          const attempts = (entry.attempts ?? 0) + (unanswered ? 0 : 1);
          results.push({ clientTimerId, serverTimerId: null, screenshotsRepointed: 0, error: error ?? "server returned no timer id" });
          changed = true;
          if (attempts < MAX_RECONCILE_ATTEMPTS) {
            queue[i] = { ...queue[i], attempts };
          } else {
            console.warn(
              `Giving up on offline timer ${clientTimerId} after ${attempts} reconcile attempts; its screenshots cannot be uploaded.`,
            );
            queue.splice(i--, 1);
          }
          continue;
        }
        // The period's work is now the backend's; the entry keeps only what lies beyond it.
        queue[i] = { ...handedOn(entry, period, nowMs), serverId };
        await saveQueue(queue);
        changed = true;
      }

      let count: number;
      try {
        count =
          Number(await invoke<number>("remap_screenshot_timer_id_cmd", { clientTimerId, serverTimerId: serverId, userId })) || 0;
      } catch (e) {
        console.error(`Failed to repoint screenshots from ${clientTimerId} to ${serverId}:`, e);
        results.push({ clientTimerId, serverTimerId: serverId, screenshotsRepointed: 0, error: messageOf(e) });
        queue[i] = { ...queue[i], attempts: (queue[i].attempts ?? 0) + 1 };
        changed = true;
        continue;
      }
      const done = queue[i];
      if (workedSeconds(done, Date.now()) > 0) {
        // Worked on offline again after its time was handed on (its repointing had failed, or a
        // period found at the backend held only part of it): that work goes to the backend as
        // one more entry at the next run.
        results.push({ clientTimerId, serverTimerId: serverId, screenshotsRepointed: count });
        queue[i] = { ...done, serverId: undefined, attempts: 0 };
      } else if (done.runningServerId) {
        results.push({ clientTimerId, serverTimerId: serverId, screenshotsRepointed: count, runningTimerId: done.runningServerId });
        // The server timer took over when the offline entry was closed.
        queue[i] = {
          id: done.runningServerId,
          action: "ACTIVE",
          startTime: done.startTime,
          attempts: 0,
          totalSeconds: 0,
          note: done.note,
          origin: "server",
          userId: done.userId,
        };
      } else {
        // Stopped or paused: the finished entry holds all of its work.
        results.push({ clientTimerId, serverTimerId: serverId, screenshotsRepointed: count });
        queue.splice(i--, 1);
      }
      changed = true;
    }
    if (changed) await saveQueue(queue);
    return results;
  });
}

// Ids of offline timers whose screenshots still carry the client's id: those screenshots cannot
// be uploaded until reconciliation repoints them.
export async function unreconciledTimerIds(): Promise<Set<string>> {
  const queue = await loadQueue();
  return new Set(queue.filter((e) => e.origin === "offline" && e.id).map((e) => e.id));
}

// Every timer id the user's queue entries carry: the screenshots stored under them without a
// user are that user's.
export async function timerIdsOfUser(userId: string): Promise<string[]> {
  const ids = new Set<string>();
  for (const e of await loadQueue()) {
    if (!belongsTo(e, userId)) continue;
    for (const id of [e.id, e.serverId, e.runningServerId]) if (id) ids.add(id);
  }
  return [...ids];
}

export interface OfflineTimerQueue {
  enqueue(action: string, note?: string, id?: string): Promise<void>;
  storeOnlineData(timer: ServerTimer | null | undefined): Promise<void>;
  putOnEnqueue(): Promise<void>;
  clearQueue(key: string): Promise<void>;
  getLastOfflineTimerInfo(): Promise<OfflineTimerInfo>;
  processQueue(): Promise<void>;
  reconcileOfflineTimers(callbacks: ReconcileCallbacks): Promise<ReconcileResult[]>;
}

// The queue as the controller uses it: every operation acts for the signed-in user.
export function useOfflineTimerQueue(): OfflineTimerQueue {
  const { user } = useAuth();
  const userId = useRef<string | undefined>(undefined);
  userId.current = user?.id;
  const me = useCallback(() => userId.current, []);
  return useMemo(
    () => ({
      enqueue: (action, note, id = "") => enqueue(action, note, id, me()),
      storeOnlineData: (timer) => storeOnlineData(timer, me()),
      putOnEnqueue: () => putOnEnqueue(me()),
      clearQueue,
      getLastOfflineTimerInfo: () => getLastOfflineTimerInfo(me()),
      processQueue: () => processQueue(me()),
      reconcileOfflineTimers: (callbacks) => reconcileOfflineTimers(callbacks, me()),
    }),
    [me],
  );
}

// One sync run at a time, across every controller mounted.
export const exclusiveSyncRun = createLock();
