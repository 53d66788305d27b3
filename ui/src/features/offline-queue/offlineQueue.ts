// The offline timer queue's logic: the timer actions taken without a connection, kept in the
// queue of timerQueue.ts, and the server's last known timer (`OnlineData`), which joins the
// queue when the connection drops so that the timer on screen can still be acted on offline.
//
// One user's work is never handed on under another user's session. Every read-modify-write of
// the queue, and of `OnlineData` beside it, runs under the queue's one lock.
import { useCallback, useEffect, useMemo, useRef } from "react";

import { useAuth } from "@/lib";
import { createLock, getSecureStore, getStoredUser, isUnanswered } from "@/lib";
import { invoke } from "@/platform";

import { ONLINE_DATA_KEY, TIMER_OFFSETS_KEY } from "./config";
import type { ServerTimer } from "./serverTimer";
import { keepTaskNames } from "./keptTaskNames";
import {
  addSeconds,
  isRunning,
  phaseOf,
  reconcileStep,
  unbookedStretches,
  worthBooking,
  type BackendCall,
  type EntryPhase,
  type Step,
  type StepContext,
} from "./reconcileStep";
import type { TaskNames } from "./taskNames";
import {
  belongsToUser,
  loadTimerQueue,
  readTimerEntry,
  saveTimerQueue,
  storedTimerEntry,
  withTimerQueue,
  type NamedRef,
  type OfflineEntry,
  type OfflineTimerEntry,
  type Period,
  type QueuedAction,
  type ServerEntry,
  type StretchedOfflineEntry,
} from "./timerQueue";

// Mirror attempts after which a server entry is given up.
const MAX_QUEUE_ATTEMPTS = 3;
// Failed backend calls after which an offline entry that got no server id at all is given up.
const MAX_RECONCILE_ATTEMPTS = 5;

// The summary of the offline queue's last entry (empty summary: status "" and no id).
export interface OfflineTimerInfo {
  id?: string;
  totalSeconds: number;
  startTime?: string;
  status: string;
  note: string;
  taskId?: string;
  task?: NamedRef | null;
  project?: NamedRef | null;
  client?: NamedRef | null;
}

const EMPTY_INFO: OfflineTimerInfo = { totalSeconds: 0, status: "", note: "" };

// The number value of a count of seconds; anything that is not a number counts as 0.
export function secondsOf(value: unknown): number {
  const n = typeof value === "number" ? value : typeof value === "string" && value.trim() !== "" ? Number(value) : NaN;
  return Number.isFinite(n) ? n : 0;
}

// The status each queued action asks of the backend's open timer, and the one it leaves.
const SERVER_STEP: Record<string, { from?: string; to: string | null }> = {
  PAUSED: { from: "ACTIVE", to: "PAUSED" },
  RESUME: { from: "PAUSED", to: "ACTIVE" },
  STOPPED: { to: null },
};

// Running time is counted only while the entry runs: not while paused, not once stopped.
const wholeSecondsSince = (iso: string, nowMs: number) => Math.floor((nowMs - Date.parse(iso)) / 1000);

// Only the id and name of a task, project or client are kept.
const refOf = (ref: NamedRef | null | undefined): NamedRef | undefined => (ref?.id ? { id: ref.id, name: ref.name ?? null } : undefined);

// An entry still open: running or paused, not stopped.
export const isOpen = (entry: OfflineTimerEntry) => entry.action !== "STOPPED";

// What an action carries into the queue besides its kind. A start: its note, its task and the
// names its card shows (`names`), and the organization chosen for it; `startingAt` when it was
// sent to the backend at that moment without an answer, so that the next run looks for the timer
// that start may have made before it starts another. A pause, resume or stop: the user's queued
// timer `id` it acts on; with `behind`, it is taken only on a timer whose work the queue holds
// ahead of the backend (see waitsInQueue), decided under the queue's lock. `at` is the moment the
// person acted, when that was earlier than now (the action waited for a request or for the
// queue): the action counts from there.
export interface EnqueueOptions {
  note?: string;
  id?: string;
  taskId?: string;
  names?: TaskNames;
  organizationId?: string;
  startingAt?: string;
  behind?: boolean;
  at?: string;
}

// The actions the queue takes on a timer it holds.
type QueuedMove = "PAUSED" | "RESUME" | "STOPPED";
const isQueuedMove = (action: string): action is QueuedMove => action === "PAUSED" || action === "RESUME" || action === "STOPPED";

// The moment an action counts from: when the person acted, unless that is no time or lies ahead.
function actedAtMs(at: string | undefined): number {
  const given = at === undefined ? NaN : Date.parse(at);
  return Number.isFinite(given) ? Math.min(given, Date.now()) : Date.now();
}

// Adds a timer started offline, or moves the user's queued timer `id` on to `action`. True when
// the queue took the action.
export function enqueue(action: string, userId: string | undefined, given: EnqueueOptions = {}): Promise<boolean> {
  return withTimerQueue(async () => {
    const queue = await loadTimerQueue();
    const nowMs = actedAtMs(given.at);
    const next = action === "ACTIVE" ? withOfflineStart(queue, userId, given, nowMs) : withActionTaken(queue, action, userId, given, nowMs);
    if (!next) return false;
    await saveTimerQueue(next);
    return true;
  });
}

// The queue with a timer started offline at `nowMs` added; null when the user has one open.
function withOfflineStart(queue: OfflineTimerEntry[], userId: string | undefined, given: EnqueueOptions, nowMs: number): OfflineTimerEntry[] | null {
  // A timer for nobody would be adopted by whoever signs in next.
  if (userId === undefined) {
    console.warn("Not starting a timer offline: nobody is signed in");
    return null;
  }
  // A second timer beside one still open would run unseen and count the same time twice.
  const open = queue.filter((e) => belongsToUser(e, userId)).at(-1);
  if (open && isOpen(open)) {
    console.warn(`Not starting a timer offline: timer ${open.id} is still ${open.action}`);
    return null;
  }
  const { note, taskId, names = {}, organizationId, startingAt } = given;
  // Earlier entries stay: each holds work that has not reached the backend yet.
  return [
    ...queue,
    {
      id: crypto.randomUUID(),
      action: "ACTIVE",
      startTime: new Date(nowMs).toISOString(),
      attempts: 0,
      totalSeconds: 0,
      note,
      origin: "offline",
      userId,
      bookedSeconds: 0,
      stretches: [],
      organizationId: organizationId || undefined,
      taskId: taskId || undefined,
      task: refOf(names.task),
      project: refOf(names.project),
      client: refOf(names.client),
      ...(startingAt ? { startingAt } : {}),
    },
  ];
}

// The queue once the user's queued timer `given.id` has taken `action` at `nowMs`; null when
// the action is not taken.
function withActionTaken(
  queue: OfflineTimerEntry[],
  action: string,
  userId: string | undefined,
  { id = "", behind = false }: EnqueueOptions,
  nowMs: number,
): OfflineTimerEntry[] | null {
  const at = id === "" ? -1 : queue.findIndex((e) => e.id === id && belongsToUser(e, userId));
  if (at < 0) {
    console.warn(`No matching timer found for ID: ${id}`);
    return null;
  }
  const entry = queue[at];
  if (behind && !waitsInQueue(entry)) return null;
  // A stopped timer stays stopped: a pause or resume whose answer came after the stop (or was
  // lost before it) does not open it again.
  if (entry.action === "STOPPED") {
    console.warn(`Not taking ${action} on timer ${id}: it is stopped`);
    return null;
  }
  if (!isQueuedMove(action)) {
    console.warn(`Unknown action type: ${action}`);
    return null;
  }
  const next = entry.origin === "server" ? serverEntryMoved(entry, action, nowMs) : offlineEntryMoved(entry, action, nowMs);
  return next ? queue.map((e, i) => (i === at ? next : e)) : queue.filter((_, i) => i !== at);
}

// A server timer keeps every action with its moment, to be sent in order; its total counts on
// while it runs.
function serverEntryMoved(entry: ServerEntry, action: QueuedMove, nowMs: number): ServerEntry {
  const now = new Date(nowMs).toISOString();
  const total = entry.totalSeconds ?? 0;
  const noted = { ...entry, actions: [...(entry.actions ?? []), { action, at: now }] };
  if (action === "RESUME") return { ...noted, action, startTime: now, totalSeconds: total };
  const elapsed = isRunning(entry.action) ? wholeSecondsSince(entry.startTime, nowMs) : 0;
  return { ...noted, action, startTime: now, totalSeconds: total + (Number.isFinite(elapsed) ? Math.max(0, elapsed) : 0) };
}

// A timer started offline: a pause or stop ends the stretch since the last start or resume at
// its real moments. Null when it leaves the queue: stopped with all of its work booked already,
// nothing is left to send.
function offlineEntryMoved(entry: OfflineEntry, action: QueuedMove, nowMs: number): OfflineEntry | null {
  // An entry kept as a count of seconds only is given its stretches now, before the moments it
  // holds move on.
  const stretched: StretchedOfflineEntry = entry.stretches
    ? entry
    : { ...entry, stretches: unbookedStretches(entry).filter((p) => Number.isFinite(Date.parse(p.startTime))), workStart: undefined };
  const now = new Date(nowMs).toISOString();
  if (action === "RESUME") return { ...stretched, action, startTime: now, totalSeconds: stretched.totalSeconds ?? 0 };
  const closed = closingOpenStretch(stretched, stretched.stretches, now);
  const done = action === "STOPPED" && closed.stretches.length === 0 && !stretched.serverId && !stretched.sentPeriod && !stretched.runningServerId;
  if (done && (stretched.bookedSeconds ?? 0) > 0) return null;
  return { ...stretched, action, startTime: now, ...closed };
}

// The entry's unbooked work once the stretch it has run since its last start or resume ends at
// `now`: that stretch after `stretches`, at its real moments, and its seconds added to the
// unbooked total. An entry paused or stopped, or one whose start lies ahead of `now`, has no
// such stretch to end.
function closingOpenStretch(entry: OfflineEntry, stretches: Period[], now: string): Pick<StretchedOfflineEntry, "stretches" | "totalSeconds"> {
  const runs = isRunning(entry.action) && Date.parse(entry.startTime) < Date.parse(now);
  const worked = runs ? (Date.parse(now) - Date.parse(entry.startTime)) / 1000 : 0;
  return {
    stretches: runs ? [...stretches, { startTime: entry.startTime, endTime: now }] : stretches,
    totalSeconds: addSeconds(secondsOf(entry.totalSeconds), worked),
  };
}

// The person's pause, resume or stop of the user's timer `id` at the moment `at`, taken into the
// queue whatever the connection: the request that carried it got no answer (or, for a stop, is
// yet to be sent), so the backend may have done it or not. The sync run reads the backend's timer
// before it sends anything again, and sends only what the backend has not done. A server timer
// not in the queue yet joins it from its kept copy. False when the queue cannot hold it.
export async function keepAction(action: string, id: string, userId: string | undefined, at: string): Promise<boolean> {
  if (await enqueue(action, userId, { id, at })) return true;
  await putOnEnqueue(userId, id);
  return enqueue(action, userId, { id, at });
}

// A start the queue carries to the backend, counted from the person's click `at`: one that had to
// wait (behind queued work, or a read that hung), or one sent at `startingAt` whose answer never
// came. It runs as a timer started offline until a server timer carries it on; the time before
// that timer began is booked as a finished entry.
export interface QueuedStart {
  at: string;
  startingAt?: string;
  note?: string;
  taskId?: string;
  names?: TaskNames;
  organizationId?: string;
}

export function startThroughQueue(start: QueuedStart, userId: string | undefined): Promise<boolean> {
  const { at, startingAt, note, taskId, names, organizationId } = start;
  return enqueue("ACTIVE", userId, { at, startingAt, note, taskId, names, organizationId });
}

// Online, an action on the user's timer `id` while the queue holds work of that timer the
// backend has not taken yet: the action joins the queue behind that work, at its own moment, and
// is handed on after it. Sent straight to the backend it would overtake the work and leave it
// nothing to follow (a stop ends the timer whose offline stretch is still to be booked). Decided
// under the queue's lock: a sync run busy with the timer is waited for, and once it has handed
// everything on, the action goes to the backend (false).
export function enqueueBehind(action: string, note: string | undefined, id: string, userId: string | undefined, at?: string): Promise<boolean> {
  return enqueue(action, userId, { note, id, behind: true, at });
}

// Whether a server entry holds actions taken offline that the backend has not been given yet
// (an entry kept before actions were listed: its last action).
function awaitsSettling(entry: OfflineTimerEntry): entry is ServerEntry {
  if (entry.origin !== "server") return false;
  return entry.actions ? entry.actions.length > 0 || Boolean(entry.workStart) : entry.action in SERVER_STEP;
}

// The user's timers begun offline, in queue order.
export async function offlineEntriesOf(userId: string | undefined): Promise<OfflineEntry[]> {
  return (await loadTimerQueue()).filter((e): e is OfflineEntry => e.origin === "offline" && belongsToUser(e, userId));
}

// Whether the queue holds work of the user that the backend has not taken yet.
export async function holdsWorkAhead(userId: string | undefined): Promise<boolean> {
  return (await loadTimerQueue()).some((e) => belongsToUser(e, userId) && (awaitsSettling(e) || awaitsBackend(e)));
}

// Whether, after a sync run, the queue holds work of the user that a later run is to take on:
// work the backend has not taken, or a server timer the local mirror did not take yet (it is
// tried again until it has used up its attempts). Without a later run it would wait for the
// next action or change of connection, and hold its timer in the queue until then.
export async function awaitsNextRun(userId: string | undefined): Promise<boolean> {
  return (await loadTimerQueue()).some((e) => belongsToUser(e, userId) && (e.origin === "server" || awaitsBackend(e)));
}

// Whether actions on the entry's timer go through the queue whatever the connection: a timer
// that exists only in the queue (started offline, not yet carried on by a server timer), or a
// server timer whose offline actions are still to be handed on.
function waitsInQueue(entry: OfflineTimerEntry): boolean {
  return (entry.origin === "offline" && !entry.runningServerId && isOpen(entry)) || awaitsSettling(entry);
}

// The user's timer `id` when the queue holds it ahead of the backend (see waitsInQueue): it is
// shown as the queue has it, since the backend's copy does not know its offline actions yet.
export async function queueHeldTimer(id: string | null, userId: string | undefined): Promise<OfflineTimerEntry | null> {
  if (!id) return null;
  const entry = (await loadTimerQueue()).find((e) => e.id === id && belongsToUser(e, userId));
  return entry && waitsInQueue(entry) ? entry : null;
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
  const entry = storedTimerEntry({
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
  return withTimerQueue(async () => {
    const store = await getSecureStore();
    await store.set(ONLINE_DATA_KEY, JSON.stringify(entry));
  });
}

export function clearQueue(key: string): Promise<void> {
  return withTimerQueue(async () => {
    const store = await getSecureStore();
    await store.delete(key);
  });
}

// The kept server timer read as a queue entry; null when it is none.
function keptServerEntry(stored: unknown): ServerEntry | null {
  try {
    const entry = readTimerEntry(stored);
    return entry.origin === "server" ? entry : null;
  } catch {
    return null;
  }
}

// The kept server timer as it joins the queue: counted from the moment its total was read (from
// now, when that moment is not known), so that the time since then is neither lost nor (were the
// total read again) counted twice; the status it was read in is the backend's, and no action has
// been taken on it yet.
function joiningQueue(kept: ServerEntry): ServerEntry {
  const from = kept.readAt && Number.isFinite(Date.parse(kept.readAt)) ? kept.readAt : new Date().toISOString();
  return { ...kept, startTime: from, serverStatus: kept.action, actions: [] };
}

// Puts the stored server timer into the queue in place of the user's earlier server entries;
// offline work and other users' entries stay. With `only`, nothing is done unless the stored
// timer is that one.
export function putOnEnqueue(userId?: string, only?: string): Promise<void> {
  return withTimerQueue(async () => {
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
    if (!belongsToUser(entry, userId)) {
      // Another user's timer (or nobody is signed in): it waits for its user.
      return;
    }
    if (only !== undefined && entry.id !== only) return;
    const full = keptServerEntry(entry);
    if (!full) {
      console.warn("Stored OnlineData is no server timer.");
      return;
    }
    const queue = await loadTimerQueue();
    // A server entry whose actions are still to be handed on (a stop kept while its answer was
    // lost, say) stays as it is: the copy read before them knows nothing of them.
    if (queue.some((e) => e.id === full.id && belongsToUser(e, userId) && awaitsSettling(e))) {
      await store.delete(ONLINE_DATA_KEY);
      return;
    }
    const others = queue.filter((e) => e.origin !== "server" || !belongsToUser(e, userId) || awaitsSettling(e));
    await saveTimerQueue([...others, joiningQueue(full)]);
    await store.delete(ONLINE_DATA_KEY);
  });
}

// Entries stored without a user (as kept before entries named one) are given to the user the
// store names as signed in, or else to `userId`, the user signed in now: until then they would
// be sent, shown and mirrored for nobody, and their screenshots held for ever.
export function adoptUnownedEntries(userId: string): Promise<void> {
  return withTimerQueue(async () => {
    const queue = await loadTimerQueue();
    if (!queue.some((e) => !e.userId)) return;
    let owner = userId;
    try {
      const stored = await getStoredUser<{ id?: unknown }>();
      if (stored && typeof stored.id === "string" && stored.id !== "") owner = stored.id;
    } catch (e) {
      console.error("Failed to read the stored user:", e);
    }
    console.info(`Giving ${queue.filter((e) => !e.userId).length} timer queue entries without a user to ${owner}`);
    await saveTimerQueue(queue.map((e) => (e.userId ? e : { ...e, userId: owner })));
  });
}

// The user's last queued timer, unless it is stopped.
export function getLastOfflineTimerInfo(userId?: string): Promise<OfflineTimerInfo> {
  return withTimerQueue(() => lastOfflineTimerInfo(userId));
}

async function lastOfflineTimerInfo(userId?: string): Promise<OfflineTimerInfo> {
  const queue = await loadTimerQueue();
  const last = queue.filter((e) => belongsToUser(e, userId)).at(-1);
  if (!last || last.action === "STOPPED") return { ...EMPTY_INFO };
  // The whole timer: what is booked already and what is not.
  return {
    id: last.id,
    totalSeconds: Math.floor(addSeconds(secondsOf(last.bookedSeconds), secondsOf(last.totalSeconds))),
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
  return withTimerQueue(async () => {
    try {
      const queue = await loadTimerQueue();
      if (queue.length === 0) return;
      const kept: OfflineTimerEntry[] = [];
      for (const entry of queue) {
        // A server entry whose actions the backend is still to be given (a stop kept while a
        // sync run was busy, say) is mirrored once they have gone out, never dropped before.
        const unsent = entry.origin === "server" && ((entry.actions?.length ?? 0) > 0 || Boolean(entry.workStart));
        if (!belongsToUser(entry, userId) || entry.origin === "offline" || unsent) {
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
            console.warn(`Action failed after ${MAX_QUEUE_ATTEMPTS} attempts, removing: ${entry.action}`);
          } else {
            kept.push({ ...entry, attempts });
          }
        }
      }
      await saveTimerQueue(kept);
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

export interface ReconcileCallbacks {
  // Makes the organization active at the backend, as the start dialog does when another is chosen.
  switchOrganization(organizationId: string): Promise<unknown>;
  startTimer(entry: OfflineTimerEntry): Promise<string | null>;
  createEntry(entry: OfflineTimerEntry, period: Period): Promise<string | null>;
  // The id of the user's finished entry for exactly this period, or null when there is none.
  findEntry(period: Period): Promise<string | null>;
  // The user's open timer at the backend, or null.
  activeTimer(): Promise<ServerTimer | null>;
}

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

export { ADOPT_MARGIN_MS } from "./reconcileStep";

export const periodSeconds = (period: Period) => Math.round((Date.parse(period.endTime) - Date.parse(period.startTime)) / 1000);

// The most moves one entry makes in one run: each books a stretch or repoints its screenshots,
// so a real entry needs a handful; more means a move that leads nowhere.
const MAX_STEPS_PER_ENTRY = 200;

// Carries out a move's backend call.
async function perform(call: BackendCall, callbacks: ReconcileCallbacks, entry: OfflineTimerEntry, userId: string | undefined): Promise<unknown> {
  switch (call.kind) {
    case "switchOrganization":
      return callbacks.switchOrganization(call.organizationId);
    case "findEntry":
      return callbacks.findEntry(call.period);
    case "createEntry":
      return callbacks.createEntry(entry, call.period);
    case "startTimer":
      return callbacks.startTimer(entry);
    case "activeTimer":
      return callbacks.activeTimer();
    case "remap":
      return (
        Number(
          await invoke<number>("remap_screenshot_timer_id_cmd", {
            clientTimerId: entry.id,
            serverTimerId: call.serverTimerId,
            userId,
            ...(call.capturedBefore ? { capturedBefore: call.capturedBefore } : {}),
          }),
        ) || 0
      );
  }
}

// What the card of the server timer that carries an offline timer on needs, kept before the
// entry moves past the step that would otherwise leave it known only to this run: its task (the
// backend's ActiveTimer names none) once the carrying timer is known, and the seconds booked
// before it began once the entry is handed over. A program killed at any moment after then
// shows the timer taken up again with its task and every second worked.
async function keepCarryingTimerCard(entry: OfflineTimerEntry, next: OfflineTimerEntry, userId: string | undefined): Promise<void> {
  if (next.runningServerId && next.runningServerId !== entry.runningServerId) await keepTaskNames(userId, next, next.runningServerId);
  if (next.origin !== "server") return;
  const booked = Math.floor(secondsOf(entry.bookedSeconds));
  if (booked <= 0) return;
  try {
    const offsets = await loadTimerOffsets();
    if (offsets[next.id] !== booked) await saveTimerOffsets({ ...offsets, [next.id]: booked });
  } catch (e) {
    console.error("Failed to keep the timer's booked seconds:", e);
  }
}

// One offline entry being reconciled: where it stands in the queue, and what its moves have
// come to.
interface EntryRun {
  queue: OfflineTimerEntry[];
  // What holds the entry's place in the queue now: the entry, or the server entry it handed over to.
  inQueue: OfflineTimerEntry;
  // The entry while it has moves to make; null once it has left the queue, has handed over, or
  // a call for it failed.
  entry: OfflineEntry | null;
  result: ReconcileResult;
  // Whether a move was made or tried for it.
  moved: boolean;
}

export function startEntryRun(queue: OfflineTimerEntry[], entry: OfflineEntry): EntryRun {
  return { queue, inQueue: entry, entry, result: { clientTimerId: entry.id, serverTimerId: null, screenshotsRepointed: 0 }, moved: false };
}

// Where `entry` stands in `queue`. An entry no longer there is an error, never a position: a
// write at -1 would drop or replace another entry.
function placeOf<E>(queue: E[], found: (e: E) => boolean, what: string): number {
  const at = queue.findIndex(found);
  if (at < 0) throw new Error(`The timer queue no longer holds ${what}`);
  return at;
}

// Puts `next` in the entry's place and saves the queue.
async function putEntry(run: EntryRun, next: OfflineTimerEntry): Promise<void> {
  run.queue[placeOf(run.queue, (e) => e === run.inQueue, `the entry ${run.inQueue.id}`)] = next;
  run.inQueue = next;
  run.entry = next.origin === "offline" ? next : null;
  await saveTimerQueue(run.queue);
}

// Takes the entry out of the queue and saves it.
async function removeEntry(run: EntryRun): Promise<void> {
  run.queue.splice(
    placeOf(run.queue, (e) => e === run.inQueue, `the entry ${run.inQueue.id}`),
    1,
  );
  run.entry = null;
  await saveTimerQueue(run.queue);
}

// A move that needs no backend: a finished entry leaves the queue, one with times that are no
// times counts an attempt, a paused one waits.
export async function endWithoutCall(run: EntryRun, step: Step & { call: null }): Promise<void> {
  const entry = run.entry!;
  if (step.error) {
    run.moved = true;
    run.result.error = step.error;
    await putEntry(run, { ...entry, attempts: (entry.attempts ?? 0) + 1 });
  } else if (step.entry === null) {
    await removeEntry(run);
  }
}

// Whether offline work is given up after `attempts` answered failures: only a stopped or
// paused entry with nothing booked, no carrying timer and a stretch still to book, so that the
// work of a timer the backend already knows is never dropped.
export function givesUp(entry: OfflineEntry, phase: EntryPhase, attempts: number): boolean {
  return attempts >= MAX_RECONCILE_ATTEMPTS && phase.kind === "booking" && !isRunning(entry.action) && !entry.bookedSeconds && !entry.runningServerId;
}

// A call that failed. A refused organization switch is passed over (true: the entry moves on);
// anything else ends the entry's moves for this run with its error noted and, when the backend
// answered, one more attempt counted.
async function afterFailure(run: EntryRun, call: BackendCall, phase: EntryPhase, e: unknown, ctx: StepContext): Promise<boolean> {
  const entry = run.entry!;
  const { result } = run;
  const clientTimerId = result.clientTimerId;
  const unanswered = call.kind !== "remap" && isUnanswered(e);
  if (call.kind === "switchOrganization" && !unanswered) {
    // Refused (the person left that organization, say): the work is booked where the
    // backend puts it, its task's organization or the active one, rather than lost.
    console.error(`Failed to switch to organization ${call.organizationId} for offline timer ${clientTimerId}:`, e);
    ctx.organizationId = call.organizationId;
    return true;
  }
  if (call.kind === "remap") console.error(`Failed to repoint screenshots from ${clientTimerId} to ${call.serverTimerId}:`, e);
  else console.error("Failed to reconcile offline timer with server:", e);
  result.error = messageOf(e);
  delete result.runningTimerId;
  delete result.bookedSeconds;
  if (call.kind === "remap") result.serverTimerId = call.serverTimerId;
  // Only the backend's answers count towards giving up: a connection that keeps failing
  // must not cost the offline work.
  const attempts = (entry.attempts ?? 0) + (unanswered ? 0 : 1);
  if (givesUp(entry, phase, attempts)) {
    console.warn(`Giving up on offline timer ${clientTimerId} after ${attempts} reconcile attempts; its screenshots cannot be uploaded.`);
    await removeEntry(run);
  } else {
    // A start that was answered without a timer started nothing.
    const kept: OfflineEntry = call.kind === "startTimer" && !unanswered ? { ...entry, startingAt: undefined } : entry;
    await putEntry(run, { ...kept, attempts });
  }
  run.entry = null;
  return false;
}

// A call answered: what it did goes into the result, and the entry it leads to takes its
// place. True while the entry is still an offline one with moves to make.
async function afterAnswer(
  run: EntryRun,
  call: BackendCall,
  phase: EntryPhase,
  answer: unknown,
  next: OfflineTimerEntry,
  ctx: StepContext,
  userId: string | undefined,
): Promise<boolean> {
  const { result } = run;
  if (call.kind === "switchOrganization") ctx.organizationId = call.organizationId;
  if (call.kind === "remap") {
    // Where the work went: the entry booked last, or the carrying timer when none was.
    if (phase.kind === "repointing" || !result.serverTimerId) result.serverTimerId = call.serverTimerId;
    result.screenshotsRepointed += Number(answer) || 0;
  }
  if (next.runningServerId) result.runningTimerId = next.runningServerId;
  // Shown beside the server timer's whole seconds: whole seconds too.
  if (next.origin === "server") result.bookedSeconds = Math.floor(secondsOf(run.entry!.bookedSeconds));
  await keepCarryingTimerCard(run.entry!, next, userId);
  await putEntry(run, next);
  return next.origin === "offline";
}

// Makes one backend move: the entry it leads to is saved before the call, the call is made,
// and its answer or failure taken. True while the entry has more moves to make.
async function makeMove(
  run: EntryRun,
  step: Step & { call: BackendCall },
  ctx: StepContext,
  callbacks: ReconcileCallbacks,
  userId: string | undefined,
): Promise<boolean> {
  const phase = phaseOf(run.entry!);
  run.moved = true;
  if (step.before !== run.entry) await putEntry(run, step.before);
  let answer: unknown;
  let next: OfflineTimerEntry;
  try {
    answer = await perform(step.call, callbacks, run.entry!, userId);
    next = step.after(answer);
  } catch (e) {
    return afterFailure(run, step.call, phase, e, ctx);
  }
  return afterAnswer(run, step.call, phase, answer, next, ctx, userId);
}

// What the run reports of the entry: nothing when no move was made, or when nothing came of it.
function reportOf(run: EntryRun): ReconcileResult | null {
  if (!run.moved) return null;
  const { result, entry } = run;
  // Booked but still running under its own id: the capture stays with it.
  if (!result.error && entry && isRunning(entry.action)) result.serverTimerId = null;
  return result.error || result.serverTimerId || result.runningTimerId ? result : null;
}

// Reconciles one entry, move after move, until it waits for the person, leaves the queue,
// hands over to a server timer or a call fails.
async function reconcileEntry(
  queue: OfflineTimerEntry[],
  entry: OfflineEntry,
  ctx: StepContext,
  callbacks: ReconcileCallbacks,
  userId: string | undefined,
): Promise<ReconcileResult | null> {
  const run = startEntryRun(queue, entry);
  for (let n = 0; n < MAX_STEPS_PER_ENTRY && run.entry; n++) {
    ctx.nowMs = Date.now();
    const step = reconcileStep(run.entry, ctx);
    if (step.call === null) {
      await endWithoutCall(run, step);
      break;
    }
    if (!(await makeMove(run, step, ctx, callbacks, userId))) break;
  }
  return reportOf(run);
}

// The user's offline entries, in queue order, that reconciliation works on.
const reconcilable = (queue: OfflineTimerEntry[], userId: string | undefined): OfflineEntry[] =>
  queue.filter((e): e is OfflineEntry => e.origin === "offline" && Boolean(e.id) && belongsToUser(e, userId));

// Gives each of the user's offline timers its backend counterparts, one move at a time (see
// reconcileStep): each worked stretch a finished entry, each entry its screenshots, a timer
// still running a server timer that carries it on. Every entry is saved before each call.
export function reconcileOfflineTimers(callbacks: ReconcileCallbacks, userId: string | undefined): Promise<ReconcileResult[]> {
  return withTimerQueue(async () => {
    const queue = await loadTimerQueue();
    const ctx: StepContext = { nowMs: Date.now() };
    const results: ReconcileResult[] = [];
    for (const entry of reconcilable(queue, userId)) {
      const result = await reconcileEntry(queue, entry, ctx, callbacks, userId);
      if (result) results.push(result);
    }
    return results;
  });
}

export interface SettleCallbacks {
  activeTimer(): Promise<ServerTimer | null>;
  // Sends PauseTimer, ResumeTimer or StopTimer; a refusal meaning it is so already is no failure.
  send(action: string): Promise<void>;
  createEntry(entry: OfflineTimerEntry, period: Period): Promise<string | null>;
  findEntry(period: Period): Promise<string | null>;
  // The stretch `period` of the entry is booked: just made, or found made by an earlier run whose
  // answer never came back.
  booked?(entry: ServerEntry, period: Period): Promise<void>;
  // Whether the timer was stopped here while the run was under way: its stop waits for the run to
  // end, and the backend's timer is not resumed meanwhile.
  stoppedHere?(id: string): boolean;
}

// What a settling run works with: the queue as it stands, the backend's open timer as the run
// has left it (each action sent moves it on), and the backend's calls.
interface Settling {
  queue: OfflineTimerEntry[];
  open: ServerTimer | null;
  callbacks: SettleCallbacks;
}

// Puts the entry in its place in the queue and saves the queue: each step is on disk before
// the next is taken.
async function saveSettled(run: Settling, entry: ServerEntry): Promise<void> {
  run.queue[placeOf(run.queue, (e) => e.id === entry.id && belongsToUser(e, entry.userId), `the entry ${entry.id}`)] = entry;
  await saveTimerQueue(run.queue);
}

// Whether the backend's open timer is the entry's.
const holdsOpen = (run: Settling, entry: OfflineTimerEntry) => run.open !== null && run.open.id === entry.id;

// The moment from which the backend's timer of the entry counts by itself, when it runs:
// resumed by an earlier step whose answer was lost, or elsewhere. Work after it is the backend's
// to count, never booked beside it. Without a usable moment, from the start of the work still
// owed: nothing of it is booked beside a timer that counts.
function countingSince(run: Settling, entry: ServerEntry): string | null {
  if (!holdsOpen(run, entry) || run.open!.status !== "ACTIVE") return null;
  const resumed = run.open!.lastResumedAt ? Date.parse(run.open!.lastResumedAt) : NaN;
  if (Number.isFinite(resumed) && resumed <= Date.now()) return new Date(resumed).toISOString();
  return entry.workStart ?? new Date().toISOString();
}

const earlier = (a: string, b: string) => (Date.parse(b) < Date.parse(a) ? b : a);

// Sends `action` when the backend's open timer is the entry's and in the status the action
// asks of it; the open timer is then as the action leaves it.
async function sendAction(run: Settling, entry: OfflineTimerEntry, action: string): Promise<void> {
  const step = SERVER_STEP[action];
  if (!holdsOpen(run, entry) || (step.from !== undefined && run.open!.status !== step.from)) return;
  await run.callbacks.send(action);
  run.open = step.to === null ? null : { ...run.open!, status: step.to };
}

// Books `period` for the entry, once: a stretch sent before whose reply never came back is
// looked for first, and only what lies beyond it is sent. Found, the work still owed begins
// where it ends, and is saved so before the rest is sent: should the rest's answer be lost
// too, the next run looks for that rest, never sends the found part again.
async function bookStretch(run: Settling, entry: ServerEntry, period: Period): Promise<ServerEntry> {
  const sent = entry.sentPeriod;
  if (sent && sent.startTime === period.startTime && (await run.callbacks.findEntry(sent))) {
    entry = { ...entry, sentPeriod: undefined, workStart: sent.endTime };
    await saveSettled(run, entry);
    await run.callbacks.booked?.(entry, sent);
    if (!worthBooking(sent.endTime, period.endTime)) return entry;
    period = { startTime: sent.endTime, endTime: period.endTime };
  }
  entry = { ...entry, sentPeriod: period };
  await saveSettled(run, entry);
  if (!(await run.callbacks.createEntry(entry, period))) throw new Error("server returned no timer id");
  await run.callbacks.booked?.(entry, period);
  return { ...entry, sentPeriod: undefined };
}

// A timer the backend counted all along (running when the connection dropped), or kept before
// actions were listed: only where it ended up is sent, its last action.
async function sendLastAction(run: Settling, entry: ServerEntry): Promise<void> {
  const last = entry.actions ? entry.actions.at(-1)?.action : entry.action;
  if (last !== undefined) await sendAction(run, entry, last);
  await saveSettled(run, { ...entry, actions: [] });
}

// The entry's next action on a timer paused at the backend, taken: a resume begins a stretch
// worked offline; a pause or a stop ends that stretch, which is booked, and ends the backend's
// counting where its timer counts. `rest`: the actions after it.
async function settleAction(run: Settling, entry: ServerEntry, next: QueuedAction, rest: QueuedAction[]): Promise<ServerEntry> {
  if (next.action === "RESUME") return { ...entry, workStart: entry.workStart ?? next.at, actions: rest };
  if (next.action !== "PAUSED" && next.action !== "STOPPED") return { ...entry, actions: rest };
  // The backend's timer may count already (resumed by a run whose answer was lost): the stretch
  // ends where it began to count, and the pause or stop ends its counting at once, before the
  // booking, which may fail for a while yet (unless it was resumed only after this pause was
  // taken). The moment the stretch ends is kept in the action first: once the timer no longer
  // counts, the backend no longer tells it.
  const since = countingSince(run, entry);
  const end = since ? earlier(next.at, since) : next.at;
  if (since && (next.action === "STOPPED" || Date.parse(since) <= Date.parse(next.at))) {
    entry = { ...entry, actions: [{ ...next, at: end }, ...rest] };
    await saveSettled(run, entry);
    await sendAction(run, entry, next.action);
  }
  if (entry.workStart && worthBooking(entry.workStart, end)) entry = await bookStretch(run, entry, { startTime: entry.workStart, endTime: end });
  entry = { ...entry, workStart: undefined };
  if (!since && next.action === "STOPPED") {
    await saveSettled(run, entry);
    await sendAction(run, entry, "STOPPED");
  }
  return { ...entry, actions: rest };
}

// The entry's actions taken in order, each saved once taken.
async function settleActionsInOrder(run: Settling, entry: ServerEntry): Promise<ServerEntry> {
  while (entry.actions!.length > 0) {
    const [next, ...rest] = entry.actions!;
    entry = await settleAction(run, entry, next, rest);
    await saveSettled(run, entry);
  }
  return entry;
}

// The entry still running offline after its actions (from `workStart`), if it is. Resumed
// elsewhere meanwhile (or here, by a run whose answer was lost), the backend counts from that
// resume: only what lies before it is booked. Otherwise the stretch so far is booked first and
// the backend's timer resumed only then: resumed first, it would count on while a failed booking
// waited for a later run, and the stop that followed would book that time a second time. The
// time the booking and the resume take is owed until the backend counts, and booked from the
// resume's own moment as the backend gives it. A booking sent before whose answer never came is
// looked for and sent again as it was, not stretched on: the timer is resumed as soon as one
// booking is in, however often answers are lost.
async function settleWorkGoingOn(run: Settling, entry: ServerEntry): Promise<void> {
  if (!entry.workStart) return;
  const since = countingSince(run, entry);
  const resuming = !since && holdsOpen(run, entry) && run.open!.status === "PAUSED";
  let from = entry.workStart;
  const now = new Date().toISOString();
  const sent = entry.sentPeriod;
  const resent = resuming && sent && sent.startTime === from && Date.parse(sent.endTime) <= Date.parse(now) ? sent.endTime : now;
  const end = since ?? resent;
  if (worthBooking(from, end)) {
    entry = await bookStretch(run, entry, { startTime: from, endTime: end });
    from = end;
  }
  if (resuming && run.callbacks.stoppedHere?.(entry.id)) {
    // Stopped since the run began: resumed now, the backend would count past the stop. The work
    // from `from` stays owed, up to the stop's own moment, which follows this run.
    await saveSettled(run, { ...entry, workStart: from });
    return;
  }
  if (resuming) entry = await resumeAfterBooking(run, entry, from);
  await saveSettled(run, { ...entry, workStart: undefined });
}

// Resumes the backend's paused timer once the work before `from` is booked, and books the
// moments between `from` and the resume as the backend gives it.
async function resumeAfterBooking(run: Settling, entry: ServerEntry, from: string): Promise<ServerEntry> {
  entry = { ...entry, workStart: from };
  await saveSettled(run, entry);
  await sendAction(run, entry, "RESUME");
  run.open = await run.callbacks.activeTimer();
  const resumedAt = countingSince(run, entry);
  // Not counting after all: the work stays owed from `from`, for the next run.
  if (!resumedAt) throw new Error("The backend's timer was not resumed");
  return worthBooking(from, resumedAt) ? bookStretch(run, entry, { startTime: from, endTime: resumedAt }) : entry;
}

// One server entry's offline actions handed on: a timer the backend counted all along gets its
// last action; one it held paused gets its stretches booked in order, and is resumed when it
// is still running offline.
async function settleEntry(run: Settling, entry: ServerEntry): Promise<void> {
  if (!entry.actions || entry.serverStatus !== "PAUSED") {
    await sendLastAction(run, entry);
    return;
  }
  await settleWorkGoingOn(run, await settleActionsInOrder(run, entry));
}

// A server timer the backend no longer holds open has ended (stopped here once online, or
// elsewhere): its entry is settled, to be mirrored as stopped and leave the queue, so that it
// never holds back a new start.
async function closeEndedTimers(run: Settling, userId: string | undefined): Promise<void> {
  let ended = false;
  for (let i = 0; i < run.queue.length; i++) {
    const e = run.queue[i];
    if (e.origin !== "server" || !belongsToUser(e, userId) || !isOpen(e) || holdsOpen(run, e)) continue;
    run.queue[i] = { ...e, action: "STOPPED", actions: [], workStart: undefined };
    ended = true;
  }
  if (ended) await saveTimerQueue(run.queue);
}

// Hands the actions taken offline on the user's server timers to the backend, in order.
// PauseTimer, ResumeTimer and StopTimer act on whatever timer is open and carry no time, so:
// - a timer running when the connection dropped kept counting at the backend; only where it
//   ended up is sent (a pause or stop now: the gap counts, which no request can undo);
// - work done offline on a timer that was paused is known exactly, from each resume to the
//   next pause or stop: each such stretch is booked as a finished entry beside the paused timer,
//   and a timer still running now is resumed at the backend once its stretch so far is booked.
// Each step is saved before the next, and a stretch sent is looked for before it is sent again.
// No second is both booked and counted by the backend's timer: whatever a request comes to, or a
// kill between two steps, the stored entry says from when its work is still owed, and the
// backend's timer counts only from its own resume, which ends what is booked.
export function settleServerEntries(callbacks: SettleCallbacks, userId: string | undefined): Promise<void> {
  return withTimerQueue(async () => {
    const queue = await loadTimerQueue();
    const pending = queue.filter((e): e is ServerEntry => belongsToUser(e, userId) && awaitsSettling(e));
    const held = queue.filter((e) => e.origin === "server" && belongsToUser(e, userId) && isOpen(e));
    if (pending.length === 0 && held.length === 0) return;
    // A failed read throws and ends the run: the entries wait for the next one.
    const run: Settling = { queue, open: await callbacks.activeTimer(), callbacks };
    for (const entry of pending) await settleEntry(run, entry);
    await closeEndedTimers(run, userId);
  });
}

// The user's server timer `id` has ended at the backend (stopped online): its entries are gone
// from the queue, so that nothing of it holds back the next start.
export function forgetServerTimer(id: string, userId: string | undefined): Promise<void> {
  return withTimerQueue(async () => {
    const queue = await loadTimerQueue();
    const kept = queue.filter((e) => !(e.origin === "server" && e.id === id && belongsToUser(e, userId)));
    if (kept.length !== queue.length) await saveTimerQueue(kept);
  });
}

// Whether the queue holds a stop of the user's server timer `id` that the backend has not been
// given: such a timer is stopped, whatever a read of the backend says, until it has.
export async function stopKept(id: string, userId: string | undefined): Promise<boolean> {
  const entry = (await loadTimerQueue()).find((e) => e.origin === "server" && e.id === id && belongsToUser(e, userId));
  return Boolean(entry && awaitsSettling(entry) && entry.actions?.at(-1)?.action === "STOPPED");
}

// Sends the stop the queue keeps for the user's server timer `id` (`send`), under the queue's
// lock so that no sync run sends it beside: once sent, the entry leaves the queue. False when
// there is nothing to send any more (a run handed it on meanwhile); a failure of `send` leaves
// the stop kept, for the sync run to find out what the backend did before it is sent again.
export function sendKeptStop(id: string, userId: string | undefined, send: () => Promise<void>): Promise<boolean> {
  return withTimerQueue(async () => {
    const queue = await loadTimerQueue();
    const at = queue.findIndex((e) => e.origin === "server" && e.id === id && belongsToUser(e, userId));
    const entry = queue[at];
    // Only a stop that is the entry's one action: one behind other actions goes in their order.
    if (!entry || entry.origin !== "server" || entry.actions?.length !== 1 || entry.actions[0].action !== "STOPPED" || entry.workStart) return false;
    await send();
    queue.splice(at, 1);
    await saveTimerQueue(queue);
    return true;
  });
}

// Every timer of the user still open in the queue, and the kept server timer, stopped now, as
// the queue's own stop does. Done before a user who signs out offline has their session kept:
// the stop is then stored before the session that will carry it, so that a kill between the two
// cannot leave the backend timer running.
export function stopOpenTimers(userId: string): Promise<void> {
  return withTimerQueue(async () => {
    const store = await getSecureStore();
    const raw = await store.get(ONLINE_DATA_KEY);
    let kept: Partial<OfflineTimerEntry> | null = null;
    try {
      kept = typeof raw === "string" ? (JSON.parse(raw) as Partial<OfflineTimerEntry>) : ((raw as Partial<OfflineTimerEntry> | undefined) ?? null);
    } catch {
      kept = null;
    }
    let queue: OfflineTimerEntry[] = await loadTimerQueue();
    const keptOpen = kept?.id && belongsToUser(kept, userId) && kept.action && kept.action !== "STOPPED";
    const keptEntry = keptOpen ? keptServerEntry(kept) : null;
    if (keptEntry && !queue.some((e) => e.id === keptEntry.id && belongsToUser(e, userId))) queue = [...queue, joiningQueue(keptEntry)];
    const now = new Date().toISOString();
    let changed = false;
    queue = queue.map((e) => {
      if (!belongsToUser(e, userId) || !isOpen(e)) return e;
      changed = true;
      if (e.origin === "server") return { ...e, action: "STOPPED", startTime: now, actions: [...(e.actions ?? []), { action: "STOPPED", at: now }] };
      return { ...e, action: "STOPPED", startTime: now, ...closingOpenStretch(e, unbookedStretches(e), now), workStart: undefined };
    });
    if (changed) await saveTimerQueue(queue);
    if (kept && belongsToUser(kept, userId)) await store.delete(ONLINE_DATA_KEY);
  });
}

// Whether the entry still has something for the backend: work to book, a server timer to
// start, or screenshots to repoint. A paused timer whose time is all booked has none.
export function awaitsBackend(entry: OfflineTimerEntry): boolean {
  if (entry.origin !== "offline") return false;
  return phaseOf(entry).kind !== "paused" || secondsOf(entry.bookedSeconds) === 0;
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

export interface OfflineTimerQueue {
  enqueue(action: string, given?: Pick<EnqueueOptions, "note" | "id" | "taskId" | "names" | "organizationId">): Promise<boolean>;
  storeOnlineData(timer: ServerTimer | null | undefined, kept?: { readAt?: string; bookedSeconds?: number }): Promise<void>;
  putOnEnqueue(): Promise<void>;
  clearQueue(key: string): Promise<void>;
  getLastOfflineTimerInfo(): Promise<OfflineTimerInfo>;
  processQueue(): Promise<void>;
  reconcileOfflineTimers(callbacks: ReconcileCallbacks): Promise<ReconcileResult[]>;
  settleServerEntries(callbacks: SettleCallbacks): Promise<void>;
  enqueueBehind(action: string, note: string | undefined, id: string, at?: string): Promise<boolean>;
  // The person's action on a timer the backend may not have been given (its request got no
  // answer), or a start that waited: see keepAction.
  keepAction(action: string, id: string, at: string): Promise<boolean>;
  startThroughQueue(start: QueuedStart): Promise<boolean>;
  stopKept(id: string): Promise<boolean>;
  sendKeptStop(id: string, send: () => Promise<void>): Promise<boolean>;
  holdsWorkAhead(): Promise<boolean>;
  awaitsNextRun(): Promise<boolean>;
  queueHeldTimer(id: string | null): Promise<OfflineTimerEntry | null>;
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
      enqueue: (action, given) => enqueue(action, me(), given),
      storeOnlineData: (timer, kept) => storeOnlineData(timer, me(), kept),
      putOnEnqueue: () => putOnEnqueue(me()),
      clearQueue,
      getLastOfflineTimerInfo: () => getLastOfflineTimerInfo(me()),
      processQueue: () => processQueue(me()),
      reconcileOfflineTimers: (callbacks) => reconcileOfflineTimers(callbacks, me()),
      settleServerEntries: (callbacks) => settleServerEntries(callbacks, me()),
      enqueueBehind: (action, note, id, at) => enqueueBehind(action, note, id, me(), at),
      keepAction: (action, id, at) => keepAction(action, id, me(), at),
      startThroughQueue: (start) => startThroughQueue(start, me()),
      stopKept: (id) => stopKept(id, me()),
      sendKeptStop: (id, send) => sendKeptStop(id, me(), send),
      holdsWorkAhead: () => holdsWorkAhead(me()),
      awaitsNextRun: () => awaitsNextRun(me()),
      queueHeldTimer: (id) => queueHeldTimer(id, me()),
    }),
    [me],
  );
}

// One sync run at a time, across every controller mounted.
export const exclusiveSyncRun = createLock();
