// The offline timer queue in store.json: the timer actions taken without a connection
// (`timerQueue`), and the server's last known timer (`OnlineData`), which joins the queue when
// the connection drops so that the timer on screen can still be acted on offline.
//
// Every entry belongs to the user who made it; one user's work is never handed on under
// another user's session. Every read-modify-write of the queue runs under one lock, so a write
// made while another is in progress (a sync run's reconciliation waiting for the backend, say)
// is never overwritten by it.
import { useCallback, useEffect, useMemo, useRef } from "react";

import { useAuth } from "@/lib";
import { createLock, getSecureStore, getStoredUser, isNetworkError } from "@/lib";
import { invoke } from "@/platform";

import { ONLINE_DATA_KEY, TIMER_OFFSETS_KEY, TIMER_QUEUE_KEY } from "./config";
import type { NamedRef, OfflineTimerInfo, ServerTimer, TimerStatus } from "./context";
import type { TaskNames } from "./taskNames";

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
  // When the work not yet booked began (the first start, or the resume after the last booking),
  // and the seconds already booked as finished entries at the backend.
  workStart?: string;
  bookedSeconds?: number;
  // Set just before the backend is asked to start a timer for this running entry: a run that
  // finds it without `runningServerId` looks for that timer before starting another.
  startingAt?: string;
  // The task chosen for the timer, and the names shown on its card.
  taskId?: string;
  task?: NamedRef | null;
  project?: NamedRef | null;
  client?: NamedRef | null;
  // A server timer's kept copy: when its totalSeconds was read, and its status then.
  readAt?: string;
  serverStatus?: string;
  // A server timer's actions taken offline, in order, each with its moment.
  actions?: QueuedAction[];
}

export interface QueuedAction {
  action: string;
  at: string;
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
    workStart: e.workStart,
    bookedSeconds: e.bookedSeconds,
    startingAt: e.startingAt,
    taskId: e.taskId,
    task: e.task ?? undefined,
    project: e.project ?? undefined,
    client: e.client ?? undefined,
    readAt: e.readAt,
    serverStatus: e.serverStatus,
    actions: e.actions,
  };
}

// Only the id and name of a task, project or client are kept.
const refOf = (ref: NamedRef | null | undefined): NamedRef | undefined => (ref?.id ? { id: ref.id, name: ref.name ?? null } : undefined);

// An entry still open: running or paused, not stopped.
export const isOpen = (entry: OfflineTimerEntry) => entry.action !== "STOPPED";

export async function saveQueue(queue: OfflineTimerEntry[]): Promise<void> {
  const store = await getSecureStore();
  await store.set(TIMER_QUEUE_KEY, JSON.stringify(queue.map(entryOf)));
}

// Adds a timer started offline, or moves the user's queued timer `id` on to `action`. True when
// the queue took the action.
// A timer started offline keeps its task and the names its card shows (`names`).
export function enqueue(
  action: string,
  note: string | undefined,
  id = "",
  userId?: string,
  taskId?: string,
  names: TaskNames = {},
): Promise<boolean> {
  return withQueue(async () => {
    const queue = await loadQueue();
    const nowMs = Date.now();
    const now = new Date(nowMs).toISOString();
    if (action === "ACTIVE") {
      // A second timer beside one still open would run unseen and count the same time twice.
      const open = queue.filter((e) => belongsTo(e, userId)).at(-1);
      if (open && isOpen(open)) {
        console.warn(`Not starting a timer offline: timer ${open.id} is still ${open.action}`);
        return false;
      }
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
        workStart: now,
        bookedSeconds: 0,
        taskId: taskId || undefined,
        task: refOf(names.task),
        project: refOf(names.project),
        client: refOf(names.client),
      });
      await saveQueue(queue);
      return true;
    }
    const at = id === "" ? -1 : queue.findIndex((e) => e.id === id && e.userId === userId);
    if (at < 0) {
      console.warn(`No matching timer found for ID: ${id}`);
      return false;
    }
    const entry = queue[at];
    const total = entry.totalSeconds ?? 0;
    // A server timer keeps every action with its moment, to be sent in order.
    const actions = entry.origin === "server" ? [...(entry.actions ?? []), { action, at: now }] : entry.actions;
    if (action === "PAUSED" || action === "STOPPED") {
      const elapsed = isRunning(entry.action) ? wholeSecondsSince(entry.startTime, nowMs) : 0;
      const worked = total + (Number.isFinite(elapsed) ? Math.max(0, elapsed) : 0);
      if (action === "STOPPED" && entry.origin === "offline" && worked === 0 && (entry.bookedSeconds ?? 0) > 0 && !entry.serverId) {
        // All of its work is booked already: nothing is left to send.
        queue.splice(at, 1);
      } else {
        queue[at] = { ...entry, action, startTime: now, totalSeconds: worked, actions };
      }
    } else if (action === "RESUME") {
      // Resumed with nothing unbooked: the work to book next begins now.
      const workStart = entry.origin === "offline" && total === 0 ? now : entry.workStart;
      queue[at] = { ...entry, action: "RESUME", startTime: now, totalSeconds: total, workStart, actions };
    } else {
      console.warn(`Unknown action type: ${action}`);
      return false;
    }
    await saveQueue(queue);
    return true;
  });
}

// The user's timer `id` when it exists only in the queue: started offline and not yet carried
// on by a server timer. Actions on it go through the queue whatever the connection.
export async function queueOnlyTimer(id: string | null, userId: string | undefined): Promise<OfflineTimerEntry | null> {
  if (!id) return null;
  const entry = (await loadQueue()).find((e) => e.id === id && belongsTo(e, userId));
  return entry && entry.origin === "offline" && !entry.runningServerId && isOpen(entry) ? entry : null;
}

// Keeps the server's timer as the user's entry, ready to join the queue when the connection drops.
// Its total is the one read at `readAt` (now unless given): a running timer counts on from there.
// `bookedSeconds` is the time of the same timer booked before it began (started offline).
export function storeOnlineData(
  timer: ServerTimer | null | undefined,
  userId?: string,
  { readAt, bookedSeconds }: { readAt?: string; bookedSeconds?: number } = {},
): Promise<void> {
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
    bookedSeconds: bookedSeconds || undefined,
    task: refOf(timer.task),
    project: refOf(timer.project),
    client: refOf(timer.client),
    readAt: readAt ?? new Date().toISOString(),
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
    // Counted from the moment its total was read, so that the time since then is neither lost
    // nor (were the total read again) counted twice.
    const from = full.readAt && Number.isFinite(Date.parse(full.readAt)) ? full.readAt : new Date().toISOString();
    await saveQueue([...others, { ...full, startTime: from, serverStatus: full.action, actions: [] }]);
    await store.delete(ONLINE_DATA_KEY);
  });
}

// Entries stored without a user (as kept before entries named one) are given to the user the
// store names as signed in, or else to `userId`, the user signed in now: until then they would
// be sent, shown and mirrored for nobody, and their screenshots held for ever.
export function adoptUnownedEntries(userId: string): Promise<void> {
  return withQueue(async () => {
    const queue = await loadQueue();
    if (!queue.some((e) => !e.userId)) return;
    let owner = userId;
    try {
      const stored = await getStoredUser<{ id?: unknown }>();
      if (stored && typeof stored.id === "string" && stored.id !== "") owner = stored.id;
    } catch (e) {
      console.error("Failed to read the stored user:", e);
    }
    console.info(`Giving ${queue.filter((e) => !e.userId).length} timer queue entries without a user to ${owner}`);
    await saveQueue(queue.map((e) => (e.userId ? e : { ...e, userId: owner })));
  });
}

// The user's last queued timer, unless it is stopped.
export function getLastOfflineTimerInfo(userId?: string): Promise<OfflineTimerInfo> {
  return withQueue(() => lastOfflineTimerInfo(userId));
}

async function lastOfflineTimerInfo(userId?: string): Promise<OfflineTimerInfo> {
  const queue = await loadQueue();
  const last = queue.filter((e) => belongsTo(e, userId)).at(-1);
  if (!last || last.action === "STOPPED") return { ...EMPTY_INFO };
  // The whole timer: what is booked already and what is not.
  return {
    id: last.id,
    totalSeconds: secondsOf(last.bookedSeconds) + (last.totalSeconds ?? 0),
    startTime: last.startTime,
    status: last.action,
    note: last.note ?? "",
    ...(last.taskId ? { taskId: last.taskId } : {}),
    ...(last.task ? { task: last.task } : {}),
    ...(last.project ? { project: last.project } : {}),
    ...(last.client ? { client: last.client } : {}),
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
  // The seconds of that timer booked before the server timer began.
  bookedSeconds?: number;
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
  // The user's open timer at the backend, or null.
  activeTimer(): Promise<ServerTimer | null>;
}

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

// A server timer started at most this long before the noted intent to start one is taken for
// the one that start made (clocks of the program and the backend differ a little).
export const ADOPT_MARGIN_MS = 5_000;

// Whole seconds of work the entry holds and has not booked: its total, and the time since its
// last action while it runs.
function workedSeconds(entry: OfflineTimerEntry, nowMs: number): number {
  const since = isRunning(entry.action) ? Math.max(0, wholeSecondsSince(entry.startTime, nowMs)) : 0;
  return secondsOf(entry.totalSeconds) + (Number.isFinite(since) ? since : 0);
}

// The period of the work not yet booked, laid from when that work began; without that moment
// (an entry stored before it was kept), it ends at the entry's last pause or stop, or now.
function workedPeriod(entry: OfflineTimerEntry, nowMs: number): Period | null {
  const seconds = workedSeconds(entry, nowMs);
  const fromWorkStart = entry.workStart ? Date.parse(entry.workStart) : NaN;
  let startMs: number;
  if (Number.isFinite(fromWorkStart)) {
    startMs = fromWorkStart;
  } else {
    const endMs = isRunning(entry.action) || !entry.startTime ? nowMs : Date.parse(entry.startTime);
    startMs = endMs - seconds * 1000;
  }
  const endMs = startMs + seconds * 1000;
  if (!Number.isFinite(endMs) || !Number.isFinite(startMs)) return null;
  return { startTime: new Date(startMs).toISOString(), endTime: new Date(endMs).toISOString() };
}

export const periodSeconds = (period: Period) => Math.round((Date.parse(period.endTime) - Date.parse(period.startTime)) / 1000);

// The entry once `period` of its work is booked: what it worked beyond that stays in it (laid
// to end at its pause or stop when booked), and the booked seconds grow.
function handedOn(entry: OfflineTimerEntry, period: Period, nowMs: number): OfflineTimerEntry {
  const booked = periodSeconds(period);
  const left = Math.max(0, workedSeconds(entry, nowMs) - booked);
  const running = isRunning(entry.action);
  return {
    ...entry,
    startTime: running ? new Date(nowMs).toISOString() : entry.startTime,
    totalSeconds: left,
    bookedSeconds: secondsOf(entry.bookedSeconds) + booked,
    workStart: undefined,
    sentPeriod: undefined,
  };
}

// The user's open server timer that a start noted at `startingAt` made, if there is one.
async function startedBefore(callbacks: ReconcileCallbacks, startingAt: string): Promise<string | undefined> {
  const open = await callbacks.activeTimer();
  const began = open?.startTime ? Date.parse(open.startTime) : NaN;
  if (open?.id && Number.isFinite(began) && began >= Date.parse(startingAt) - ADOPT_MARGIN_MS) return open.id;
  return undefined;
}

// Gives each of the user's offline timers its backend counterpart and repoints its screenshots.
// The offline work becomes a finished time entry laid from when it began; a timer still running
// carries on as a new server timer; a paused one stays paused here, its time booked, to be
// resumed or stopped. Each id obtained, and each intent to start a timer, is saved before the
// next step, so that an interruption never makes the backend create the same thing twice.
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
        let startedMs = Date.now();
        try {
          // A start asked for before whose answer never reached the disk: the backend may have
          // made that timer; it is taken rather than a second one started.
          if (entry.startingAt) {
            runningServerId = await startedBefore(callbacks, entry.startingAt);
            if (runningServerId) startedMs = Date.parse(entry.startingAt);
          }
          if (!runningServerId) {
            startedMs = Date.now();
            queue[i] = { ...entry, startingAt: new Date(startedMs).toISOString() };
            await saveQueue(queue);
            changed = true;
            runningServerId = (await callbacks.startTimer(entry)) ?? undefined;
            // Answered without a timer: nothing was started.
            if (!runningServerId) queue[i] = { ...queue[i], startingAt: undefined };
          }
        } catch (e) {
          console.error("Failed to reconcile offline timer with server:", e);
          error = messageOf(e);
        }
        if (!runningServerId) {
          // Nothing was handed on: the entry keeps running with all its work, never dropped.
          results.push({ clientTimerId, serverTimerId: null, screenshotsRepointed: 0, error: error ?? "server returned no timer id" });
          queue[i] = { ...queue[i], attempts: (entry.attempts ?? 0) + 1 };
          changed = true;
          continue;
        }
        queue[i] = {
          ...entry,
          action: "STOPPED",
          startTime: new Date(startedMs).toISOString(),
          totalSeconds: workedSeconds(entry, startedMs),
          runningServerId,
          startingAt: undefined,
        };
        await saveQueue(queue);
        changed = true;
      }

      const closed = queue[i];
      let serverId = closed.serverId;
      // Everything it holds is booked already.
      const nothingToBook = !serverId && workedSeconds(closed, Date.now()) === 0 && secondsOf(closed.bookedSeconds) > 0;
      if (nothingToBook && !closed.runningServerId) {
        // A paused timer waits for the person; a stopped one is done.
        if (closed.action === "STOPPED") {
          queue.splice(i--, 1);
          changed = true;
        }
        continue;
      }
      if (!serverId && !nothingToBook) {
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
            console.warn(`Giving up on offline timer ${clientTimerId} after ${attempts} reconcile attempts; its screenshots cannot be uploaded.`);
            queue.splice(i--, 1);
          }
          continue;
        }
        // The period's work is now the backend's; the entry keeps only what lies beyond it.
        queue[i] = { ...handedOn(entry, period, nowMs), serverId };
        await saveQueue(queue);
        changed = true;
      }

      // The screenshots go where the work went: the booked entry, or, with nothing to book, the
      // server timer carrying the timer on.
      const target = serverId ?? closed.runningServerId!;
      let count: number;
      try {
        count = Number(await invoke<number>("remap_screenshot_timer_id_cmd", { clientTimerId, serverTimerId: target, userId })) || 0;
      } catch (e) {
        console.error(`Failed to repoint screenshots from ${clientTimerId} to ${target}:`, e);
        results.push({ clientTimerId, serverTimerId: target, screenshotsRepointed: 0, error: messageOf(e) });
        queue[i] = { ...queue[i], attempts: (queue[i].attempts ?? 0) + 1 };
        changed = true;
        continue;
      }
      const done = queue[i];
      if (workedSeconds(done, Date.now()) > 0 && !done.runningServerId) {
        // Worked on offline again after its time was handed on (its repointing had failed, or a
        // period found at the backend held only part of it): that work goes to the backend as
        // one more entry at the next run.
        results.push({ clientTimerId, serverTimerId: target, screenshotsRepointed: count });
        queue[i] = { ...done, serverId: undefined, attempts: 0 };
      } else if (done.runningServerId) {
        results.push({
          clientTimerId,
          serverTimerId: target,
          screenshotsRepointed: count,
          runningTimerId: done.runningServerId,
          bookedSeconds: secondsOf(done.bookedSeconds),
        });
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
          taskId: done.taskId,
          task: done.task,
          project: done.project,
          client: done.client,
        };
      } else if (done.action === "STOPPED") {
        results.push({ clientTimerId, serverTimerId: target, screenshotsRepointed: count });
        queue.splice(i--, 1);
      } else {
        // Paused: its time is booked, and it stays the person's paused timer.
        results.push({ clientTimerId, serverTimerId: target, screenshotsRepointed: count });
        queue[i] = { ...done, serverId: undefined, attempts: 0 };
      }
      changed = true;
    }
    if (changed) await saveQueue(queue);
    return results;
  });
}

export interface SettleCallbacks {
  activeTimer(): Promise<ServerTimer | null>;
  // Sends PauseTimer, ResumeTimer or StopTimer; a refusal meaning it is so already is no failure.
  send(action: string): Promise<void>;
  createEntry(entry: OfflineTimerEntry, period: Period): Promise<string | null>;
  findEntry(period: Period): Promise<string | null>;
}

// The status each queued action asks of the backend's open timer, and the one it leaves.
const SERVER_STEP: Record<string, { from?: string; to: string | null }> = {
  PAUSED: { from: "ACTIVE", to: "PAUSED" },
  RESUME: { from: "PAUSED", to: "ACTIVE" },
  STOPPED: { to: null },
};

// Hands the actions taken offline on the user's server timers to the backend, in order.
// PauseTimer, ResumeTimer and StopTimer act on whatever timer is open and carry no time, so:
// - a timer running when the connection dropped kept counting at the backend; only where it
//   ended up is sent (a pause or stop now: the gap counts, which no request can undo);
// - work done offline on a timer that was paused is known exactly, from each resume to the
//   next pause or stop: each such stretch is booked as a finished entry beside the paused timer,
//   and a timer still running now is resumed at the backend from now on.
// Each step is saved before the next, and a stretch sent is looked for before it is sent again.
export function settleServerEntries(callbacks: SettleCallbacks, userId: string | undefined): Promise<void> {
  return withQueue(async () => {
    const queue = await loadQueue();
    const pending = queue.filter(
      (e) => e.origin === "server" && belongsTo(e, userId) && (e.actions ? e.actions.length > 0 || Boolean(e.workStart) : e.action in SERVER_STEP),
    );
    if (pending.length === 0) return;
    // A failed read throws and ends the run: the entries wait for the next one.
    let open = await callbacks.activeTimer();
    const save = async (entry: OfflineTimerEntry) => {
      const at = queue.findIndex((e) => e.id === entry.id && e.userId === entry.userId);
      queue[at] = entry;
      await saveQueue(queue);
    };
    const mine = (e: OfflineTimerEntry) => open !== null && open.id === e.id;
    const send = async (e: OfflineTimerEntry, action: string) => {
      const step = SERVER_STEP[action];
      if (!mine(e) || (step.from !== undefined && open!.status !== step.from)) return;
      await callbacks.send(action);
      open = step.to === null ? null : { ...open!, status: step.to };
    };
    // Books `period` for the entry, once: a stretch sent before whose reply never came back is
    // looked for first, and only what lies beyond it is sent.
    const book = async (e: OfflineTimerEntry, period: Period): Promise<OfflineTimerEntry> => {
      const sent = e.sentPeriod;
      if (sent && sent.startTime === period.startTime && (await callbacks.findEntry(sent))) {
        e = { ...e, sentPeriod: undefined };
        if (Date.parse(period.endTime) <= Date.parse(sent.endTime)) return e;
        period = { startTime: sent.endTime, endTime: period.endTime };
      }
      e = { ...e, sentPeriod: period };
      await save(e);
      if (!(await callbacks.createEntry(e, period))) throw new Error("server returned no timer id");
      return { ...e, sentPeriod: undefined };
    };
    for (let entry of pending) {
      if (!entry.actions) {
        // Kept before actions were listed: its last action alone.
        await send(entry, entry.action);
        await save({ ...entry, actions: [] });
        continue;
      }
      if (entry.serverStatus !== "PAUSED") {
        const last = entry.actions.at(-1);
        if (last) await send(entry, last.action);
        await save({ ...entry, actions: [] });
        continue;
      }
      while (entry.actions!.length > 0) {
        const [next, ...rest] = entry.actions!;
        if (next.action === "RESUME") {
          entry = { ...entry, workStart: entry.workStart ?? next.at, actions: rest };
        } else if (next.action === "PAUSED" || next.action === "STOPPED") {
          if (entry.workStart) entry = { ...(await book(entry, { startTime: entry.workStart, endTime: next.at })), workStart: undefined };
          if (next.action === "STOPPED") {
            await save(entry);
            await send(entry, "STOPPED");
          }
          entry = { ...entry, actions: rest };
        } else {
          entry = { ...entry, actions: rest };
        }
        await save(entry);
      }
      if (entry.workStart) {
        // Running offline still: the stretch so far is booked, and the backend's timer runs on
        // from now. Resumed elsewhere meanwhile, the backend counts from that resume: only what
        // lies before it is booked.
        const now = new Date().toISOString();
        let end = now;
        if (mine(entry) && open!.status === "ACTIVE") {
          const resumed = open!.lastResumedAt ? Date.parse(open!.lastResumedAt) : NaN;
          end = Number.isFinite(resumed) && resumed < Date.parse(now) ? new Date(resumed).toISOString() : entry.workStart;
        }
        if (Date.parse(end) > Date.parse(entry.workStart)) entry = await book(entry, { startTime: entry.workStart, endTime: end });
        entry = { ...entry, workStart: undefined };
        await save(entry);
        await send(entry, "RESUME");
      }
    }
  });
}

// Whether the entry still has something for the backend: work to book, a server timer to
// start, or screenshots to repoint. A paused timer whose time is all booked has none.
export function awaitsBackend(entry: OfflineTimerEntry): boolean {
  if (entry.origin !== "offline") return false;
  if (entry.serverId || entry.runningServerId || isRunning(entry.action)) return true;
  return workedSeconds(entry, Date.now()) > 0 || secondsOf(entry.bookedSeconds) === 0;
}

// Ids of offline timers whose screenshots still carry the client's id: those screenshots cannot
// be uploaded until reconciliation repoints them.
export async function unreconciledTimerIds(): Promise<Set<string>> {
  const queue = await loadQueue();
  return new Set(queue.filter((e) => e.origin === "offline" && e.id).map((e) => e.id));
}

// Seconds of a server timer that were booked as finished entries before it began (its first
// stretch was worked offline), by server timer id: shown with the server's own count, so the
// person sees the whole timer they started. Dropped when the timer stops.
export async function loadTimerOffsets(): Promise<Record<string, number>> {
  try {
    const raw = await (await getSecureStore()).get(TIMER_OFFSETS_KEY);
    const parsed: unknown = typeof raw === "string" ? JSON.parse(raw) : raw;
    return parsed && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as Record<string, number>) : {};
  } catch (e) {
    console.error("Failed to load timer offsets:", e);
    return {};
  }
}

export async function saveTimerOffsets(offsets: Record<string, number>): Promise<void> {
  const store = await getSecureStore();
  if (Object.keys(offsets).length === 0) await store.delete(TIMER_OFFSETS_KEY);
  else await store.set(TIMER_OFFSETS_KEY, JSON.stringify(offsets));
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
  enqueue(action: string, note?: string, id?: string, taskId?: string, names?: TaskNames): Promise<boolean>;
  storeOnlineData(timer: ServerTimer | null | undefined, kept?: { readAt?: string; bookedSeconds?: number }): Promise<void>;
  putOnEnqueue(): Promise<void>;
  clearQueue(key: string): Promise<void>;
  getLastOfflineTimerInfo(): Promise<OfflineTimerInfo>;
  processQueue(): Promise<void>;
  reconcileOfflineTimers(callbacks: ReconcileCallbacks): Promise<ReconcileResult[]>;
  settleServerEntries(callbacks: SettleCallbacks): Promise<void>;
  queueOnlyTimer(id: string | null): Promise<OfflineTimerEntry | null>;
}

// The queue as the controller uses it: every operation acts for the signed-in user.
export function useOfflineTimerQueue(): OfflineTimerQueue {
  const { user } = useAuth();
  const userId = useRef<string | undefined>(undefined);
  userId.current = user?.id;
  const me = useCallback(() => userId.current, []);
  // Taken under the queue's lock before anything this user's controller does with the queue.
  const signedIn = user?.id;
  useEffect(() => {
    if (signedIn) adoptUnownedEntries(signedIn).catch((e) => console.error("Failed to give unowned timer queue entries a user:", e));
  }, [signedIn]);
  return useMemo(
    () => ({
      enqueue: (action, note, id = "", taskId, names) => enqueue(action, note, id, me(), taskId, names),
      storeOnlineData: (timer, kept) => storeOnlineData(timer, me(), kept),
      putOnEnqueue: () => putOnEnqueue(me()),
      clearQueue,
      getLastOfflineTimerInfo: () => getLastOfflineTimerInfo(me()),
      processQueue: () => processQueue(me()),
      reconcileOfflineTimers: (callbacks) => reconcileOfflineTimers(callbacks, me()),
      settleServerEntries: (callbacks) => settleServerEntries(callbacks, me()),
      queueOnlyTimer: (id) => queueOnlyTimer(id, me()),
    }),
    [me],
  );
}

// One sync run at a time, across every controller mounted.
export const exclusiveSyncRun = createLock();
