// The offline timer queue as store.json keeps it (`timerQueue`): its entries, their stored form
// and the lock. The timer controller acts on the queue; the screenshot sync reads which timers
// it holds, to claim and hold back screenshots by them. Both go through this one store, so that
// they agree on its key, its form and its lock.
//
// Every entry belongs to the user who made it (see belongsToUser). Every read-modify-write of
// the queue runs under withTimerQueue, so a write made while another is in progress (a sync
// run's reconciliation waiting for the backend, say) is never overwritten by it.
import { createLock, getSecureStore } from "@/lib";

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

// What every entry holds, whatever it is.
interface EntryBase {
  id: string;
  // The timer's status; `startTime` is when it last began to run (ACTIVE, RESUME) or when it
  // paused or stopped.
  action: TimerStatus | string;
  startTime: string;
  // Failed attempts at the backend so far.
  attempts: number;
  // Seconds worked and not yet booked (a server timer: its total when read).
  totalSeconds: number;
  note?: string;
  // Who made the entry; absent only in entries kept before entries named their user, which
  // the user signed in next adopts.
  userId?: string;
  // The seconds of the timer already booked as finished entries at the backend.
  bookedSeconds?: number;
  // The period last sent as a finished entry while no id for it is saved: the backend may have
  // made the entry though its reply never arrived, so it is looked for before anything is sent again.
  sentPeriod?: Period;
  // The organization chosen for the timer: its entries are booked there.
  organizationId?: string;
  // The task chosen for the timer, and the names shown on its card.
  taskId?: string;
  task?: NamedRef;
  project?: NamedRef;
  client?: NamedRef;
}

// How far a timer started offline has come at the backend.
interface OfflineProgress {
  // The backend's finished time entry for the stretch booked last, known before its screenshots
  // were repointed to it.
  serverId?: string;
  // The backend timer that carries on a timer still running when it was reconciled.
  runningServerId?: string;
  // Set just before the backend is asked to start a timer for this running entry: a run that
  // finds it without `runningServerId` looks for that timer before starting another.
  startingAt?: string;
}

// Fields of the other variants, which an entry of this one never has.
type Without<K extends string> = { [F in K]?: undefined };
type ServerFields = "readAt" | "serverStatus" | "actions";

// A timer started offline, its work kept as the stretches it ran.
export interface StretchedOfflineEntry extends EntryBase, OfflineProgress, Without<ServerFields | "workStart"> {
  origin: "offline";
  // The stretches worked and not yet booked, oldest first, each at its real start and end.
  stretches: Period[];
}

// A timer started offline as releases kept it before stretches: its unbooked work only a count
// of seconds (`totalSeconds`). It is given its stretches when next acted on or booked.
export interface CountedOfflineEntry extends EntryBase, OfflineProgress, Without<ServerFields> {
  origin: "offline";
  stretches?: undefined;
  // When the work not yet booked began: the first start, or the resume after the last booking.
  workStart?: string;
}

// The server's timer, kept to be acted on while offline.
export interface ServerEntry extends EntryBase, Without<keyof OfflineProgress | "stretches"> {
  origin: "server";
  // When its totalSeconds was read, and its status then.
  readAt?: string;
  serverStatus?: string;
  // Its actions taken offline, in order, each with its moment; absent in an entry kept before
  // actions were listed (its last action alone counts) or handed over by reconciliation.
  actions?: QueuedAction[];
  // Resumed offline from a pause at this moment, and not yet booked.
  workStart?: string;
}

// A timer started offline, in either form.
export type OfflineEntry = StretchedOfflineEntry | CountedOfflineEntry;

export type OfflineTimerEntry = OfflineEntry | ServerEntry;

// The queue's own lock: one read-modify-write of the stored queue at a time.
export const withTimerQueue = createLock();

// Whose an entry is, or the kept server timer beside the queue: the one rule the queue asks
// wherever it acts for a user. An entry is the user's it names. One without a user (kept by a
// release before entries named their user) is nobody's until adoptUnownedEntries gives it to the
// user signing in. And no user (undefined: nobody is signed in, or the session ended while a run
// was under way) owns nothing: for it no entry is found, shown, sent or counted, and none started.
export const belongsToUser = (entry: { userId?: string }, userId: string | undefined) => userId !== undefined && entry.userId === userId;

// ---- the stored form ----
//
// The queue is stored as a JSON list of flat objects. Every form an earlier release wrote is
// still read: the first kept only server timers (`note` could be null), then came offline
// entries without stretches (a count of seconds, with `workStart` once bookings were split),
// entries without `userId`, server entries without `actions`, and names kept as null. A null
// field counts as absent. An entry that is none of these is refused on its own: the others are
// read, and the refused one is written back as it was, so that nothing stored is lost.

type Stored = Record<string, unknown>;

class UnreadableEntry extends Error {}

const isRecord = (x: unknown): x is Stored => typeof x === "object" && x !== null && !Array.isArray(x);

function field<T>(stored: Stored, name: string, is: (x: unknown) => x is T, what: string): T | undefined {
  const value = stored[name];
  if (value === undefined || value === null) return undefined;
  if (!is(value)) throw new UnreadableEntry(`its ${name} is not ${what}`);
  return value;
}

const isText = (x: unknown): x is string => typeof x === "string";
const isNumber = (x: unknown): x is number => typeof x === "number" && Number.isFinite(x);
const isPeriod = (x: unknown): x is Period => isRecord(x) && isText(x.startTime) && isText(x.endTime);
const isPeriods = (x: unknown): x is Period[] => Array.isArray(x) && x.every(isPeriod);
const isRef = (x: unknown): x is NamedRef => isRecord(x) && isText(x.id) && (x.name === undefined || x.name === null || isText(x.name));
const isActions = (x: unknown): x is QueuedAction[] => Array.isArray(x) && x.every((a) => isRecord(a) && isText(a.action) && isText(a.at));

const period = (p: Period): Period => ({ startTime: p.startTime, endTime: p.endTime });
const ref = (r: NamedRef): NamedRef => (r.name === undefined ? { id: r.id } : { id: r.id, name: r.name });

// The entry a stored object holds; throws, saying why, for one that is no entry.
export function readTimerEntry(stored: unknown): OfflineTimerEntry {
  if (!isRecord(stored)) throw new UnreadableEntry("it is not an object");
  if (stored.origin !== "offline" && stored.origin !== "server") throw new UnreadableEntry("its origin is neither offline nor server");
  const sentPeriod = field(stored, "sentPeriod", isPeriod, "a period");
  const task = field(stored, "task", isRef, "a named reference");
  const project = field(stored, "project", isRef, "a named reference");
  const client = field(stored, "client", isRef, "a named reference");
  // Texts and counts every entry has read as empty where a stored one lacks them, as the
  // queue's code has always taken them.
  const base: EntryBase = {
    id: field(stored, "id", isText, "text") ?? "",
    action: field(stored, "action", isText, "text") ?? "",
    startTime: field(stored, "startTime", isText, "text") ?? "",
    attempts: field(stored, "attempts", isNumber, "a number") ?? 0,
    totalSeconds: field(stored, "totalSeconds", isNumber, "a number") ?? 0,
    note: field(stored, "note", isText, "text"),
    userId: field(stored, "userId", isText, "text"),
    bookedSeconds: field(stored, "bookedSeconds", isNumber, "a number"),
    sentPeriod: sentPeriod && period(sentPeriod),
    organizationId: field(stored, "organizationId", isText, "text"),
    taskId: field(stored, "taskId", isText, "text"),
    task: task && ref(task),
    project: project && ref(project),
    client: client && ref(client),
  };
  if (stored.origin === "server") {
    const actions = field(stored, "actions", isActions, "a list of actions");
    return {
      ...base,
      origin: "server",
      readAt: field(stored, "readAt", isText, "text"),
      serverStatus: field(stored, "serverStatus", isText, "text"),
      actions: actions?.map((a) => ({ action: a.action, at: a.at })),
      workStart: field(stored, "workStart", isText, "text"),
    };
  }
  const progress: OfflineProgress = {
    serverId: field(stored, "serverId", isText, "text"),
    runningServerId: field(stored, "runningServerId", isText, "text"),
    startingAt: field(stored, "startingAt", isText, "text"),
  };
  const stretches = field(stored, "stretches", isPeriods, "a list of periods");
  if (stretches) return { ...base, ...progress, origin: "offline", stretches: stretches.map(period) };
  return { ...base, ...progress, origin: "offline", workStart: field(stored, "workStart", isText, "text") };
}

// The stored form: fields in their fixed order, those the entry does not have left out.
export function storedTimerEntry(e: OfflineTimerEntry): Stored {
  const offline = e.origin === "offline" ? e : undefined;
  const server = e.origin === "server" ? e : undefined;
  const stored: Stored = {
    id: e.id,
    action: e.action,
    startTime: e.startTime,
    attempts: e.attempts,
    totalSeconds: e.totalSeconds,
    note: e.note ?? undefined,
    origin: e.origin,
    stretches: offline?.stretches,
    serverId: offline?.serverId,
    organizationId: e.organizationId,
    runningServerId: offline?.runningServerId,
    sentPeriod: e.sentPeriod,
    userId: e.userId,
    workStart: offline?.stretches ? undefined : (e as CountedOfflineEntry | ServerEntry).workStart,
    bookedSeconds: e.bookedSeconds,
    startingAt: offline?.startingAt,
    taskId: e.taskId,
    task: e.task ?? undefined,
    project: e.project ?? undefined,
    client: e.client ?? undefined,
    readAt: server?.readAt,
    serverStatus: server?.serverStatus,
    actions: server?.actions,
  };
  for (const key of Object.keys(stored)) if (stored[key] === undefined) delete stored[key];
  return stored;
}

// Where stored queue texts that cannot be read are kept: a list of the texts as they were found,
// added to and never overwritten, so that whatever they held can still be recovered by hand.
export const UNREADABLE_TIMER_QUEUE_KEY = "timerQueueUnreadable";

// What the store holds under the queue's key: nothing (no queue yet), a list, or something that
// is no list. A failed read of the store throws: it says nothing of what is stored.
type StoredQueue = { kind: "missing" } | { kind: "list"; list: unknown[] } | { kind: "unreadable"; raw: unknown; reason: string };

async function storedQueue(): Promise<StoredQueue> {
  const store = await getSecureStore();
  const raw = await store.get(TIMER_QUEUE_KEY);
  if (raw === undefined || raw === null || raw === "") return { kind: "missing" };
  let parsed: unknown = raw;
  if (typeof raw === "string") {
    try {
      parsed = JSON.parse(raw);
    } catch (e) {
      return { kind: "unreadable", raw, reason: e instanceof Error ? e.message : String(e) };
    }
  }
  if (!Array.isArray(parsed)) return { kind: "unreadable", raw, reason: "the stored timer queue is not a list" };
  return { kind: "list", list: parsed };
}

// The entries of a stored list that are read, and those refused with why.
export function readTimerQueue(list: unknown[]): { entries: OfflineTimerEntry[]; refused: { stored: unknown; reason: string }[] } {
  const entries: OfflineTimerEntry[] = [];
  const refused: { stored: unknown; reason: string }[] = [];
  for (const stored of list) {
    try {
      entries.push(readTimerEntry(stored));
    } catch (e) {
      if (!(e instanceof UnreadableEntry)) throw e;
      refused.push({ stored, reason: e.message });
    }
  }
  return { entries, refused };
}

// The stored queue. Only a queue never stored is empty; a failed read of the store throws, so
// that nothing is written over what it could not read. Stored text that is no queue is logged
// and read as empty: the next save keeps it aside before it writes.
export async function loadTimerQueue(): Promise<OfflineTimerEntry[]> {
  const stored = await storedQueue();
  if (stored.kind === "missing") return [];
  if (stored.kind === "unreadable") {
    console.error(`The stored timer queue cannot be read (${stored.reason}); it is kept aside at the next save`);
    return [];
  }
  const { entries, refused } = readTimerQueue(stored.list);
  for (const r of refused) console.error(`Skipped a timer queue entry that cannot be read: ${r.reason}`);
  return entries;
}

// Writes the queue; entries refused at reading are written back as they were, and stored text
// that is no queue is first added to the texts kept aside. A failed read of the store writes
// nothing.
export async function saveTimerQueue(queue: OfflineTimerEntry[]): Promise<void> {
  const stored = await storedQueue();
  const store = await getSecureStore();
  let refused: unknown[] = [];
  if (stored.kind === "list") refused = readTimerQueue(stored.list).refused.map((r) => r.stored);
  if (stored.kind === "unreadable") {
    const kept = await store.get(UNREADABLE_TIMER_QUEUE_KEY);
    await store.set(UNREADABLE_TIMER_QUEUE_KEY, [...(Array.isArray(kept) ? kept : kept === undefined || kept === null ? [] : [kept]), stored.raw]);
  }
  await store.set(TIMER_QUEUE_KEY, JSON.stringify([...queue.map(storedTimerEntry), ...refused]));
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
