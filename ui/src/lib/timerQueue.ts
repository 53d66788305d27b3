// The offline timer queue as store.json keeps it (`timerQueue`): its entries, their stored form
// and the lock. The timer controller acts on the queue; the screenshot sync reads which timers
// it holds, to claim and hold back screenshots by them. Both go through this one store, so that
// they agree on its key, its form and its lock.
//
// Every entry belongs to the user who made it. Every read-modify-write of the queue runs under
// withTimerQueue, so a write made while another is in progress (a sync run's reconciliation
// waiting for the backend, say) is never overwritten by it.
import { createLock } from "./lock";
import { getSecureStore } from "./tokenStore";

export const TIMER_QUEUE_KEY = "timerQueue";

export type TimerStatus = "ACTIVE" | "PAUSED" | "RESUME" | "STOPPED";

export interface NamedRef {
  id: string;
  name?: string | null;
}

export interface Period {
  startTime: string;
  endTime: string;
}

export interface QueuedAction {
  action: string;
  at: string;
}

export interface OfflineTimerEntry {
  id: string;
  action: TimerStatus | string;
  startTime: string;
  attempts: number;
  totalSeconds: number;
  note?: string;
  origin: "offline" | "server";
  // The stretches worked and not yet booked, oldest first, each at its real start and end.
  stretches?: Period[];
  // The backend's finished time entry for the stretch booked last, known before its screenshots
  // were repointed to it.
  serverId?: string;
  // The organization chosen for the timer: its entries are booked there.
  organizationId?: string;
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

// The queue's own lock: one read-modify-write of the stored queue at a time.
export const withTimerQueue = createLock();

export const belongsToUser = (entry: OfflineTimerEntry, userId: string | undefined) => userId !== undefined && entry.userId === userId;

// The stored queue; one that cannot be read counts as empty.
export async function loadTimerQueue(): Promise<OfflineTimerEntry[]> {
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
export function storedTimerEntry(e: OfflineTimerEntry): OfflineTimerEntry {
  return {
    id: e.id,
    action: e.action,
    startTime: e.startTime,
    attempts: e.attempts,
    totalSeconds: e.totalSeconds,
    note: e.note ?? undefined,
    origin: e.origin,
    stretches: e.stretches,
    serverId: e.serverId,
    organizationId: e.organizationId,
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

export async function saveTimerQueue(queue: OfflineTimerEntry[]): Promise<void> {
  const store = await getSecureStore();
  await store.set(TIMER_QUEUE_KEY, JSON.stringify(queue.map(storedTimerEntry)));
}

// Ids of offline timers whose screenshots still carry the client's id: those screenshots cannot
// be uploaded until reconciliation repoints them.
export async function unreconciledTimerIds(): Promise<Set<string>> {
  const queue = await loadTimerQueue();
  return new Set(queue.filter((e) => e.origin === "offline" && e.id).map((e) => e.id));
}

// Every timer id the user's queue entries carry: the screenshots stored under them without a
// user are that user's.
export async function timerIdsOfUser(userId: string): Promise<string[]> {
  const ids = new Set<string>();
  for (const e of await loadTimerQueue()) {
    if (!belongsToUser(e, userId)) continue;
    for (const id of [e.id, e.serverId, e.runningServerId]) if (id) ids.add(id);
  }
  return [...ids];
}
