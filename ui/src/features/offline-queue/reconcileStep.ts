// Where a timer begun offline stands on its way to the backend, and the one next move from
// there. The move is pure: given the entry, it names the backend call to make, the entry to
// save before making it (so that an interruption never makes the backend do the same thing
// twice), and the entry the call's answer leads to. The reconciliation loop only carries moves
// out, one after another, saving as it goes.
//
// The work of an offline timer is kept as the stretches it ran, each at its real start and end;
// every stretch becomes one finished entry at the backend, in the organization chosen for the
// timer, and the screenshots taken from a stretch's start until the next stretch began go to
// its entry. A timer still running is carried on by a new server timer: the stretch since its
// last resume ends at the moment that timer is asked for, and the rest is the server timer's.

import type { ServerTimer } from "./serverTimer";
import type { OfflineEntry, OfflineTimerEntry, Period, ServerEntry, StretchedOfflineEntry } from "./timerQueue";

// A server timer started at most this long before the noted intent to start one is taken for
// the one that start made (clocks of the program and the backend differ a little).
export const ADOPT_MARGIN_MS = 5_000;

export type EntryPhase =
  // A booking was sent but its answer never reached the disk: the backend may hold it.
  | { kind: "looking"; period: Period }
  // A stretch worked and not yet booked.
  | { kind: "booking"; period: Period }
  // Booked as `serverId`; the screenshots taken before `capturedBefore` (all, without it) go there.
  | { kind: "repointing"; serverId: string; capturedBefore?: string }
  // Running with nothing else to book: a server timer is to carry it on.
  | { kind: "running" }
  // A carrying timer was asked for at `startingAt` but its answer never reached the disk.
  | { kind: "starting"; startingAt: string }
  // Everything booked; the server timer `runningServerId` takes the rest and the entry over.
  | { kind: "handingOver"; runningServerId: string }
  // Paused with everything booked: it waits for the person.
  | { kind: "paused" }
  // Stopped with everything booked: it leaves the queue.
  | { kind: "finished" }
  // Kept with times that are no times: nothing can be booked (each run counts an attempt).
  | { kind: "unusable" };

export type BackendCall =
  | { kind: "switchOrganization"; organizationId: string }
  | { kind: "findEntry"; period: Period }
  | { kind: "createEntry"; period: Period }
  | { kind: "startTimer" }
  | { kind: "activeTimer" }
  | { kind: "remap"; serverTimerId: string; capturedBefore?: string };

// What each call answers.
export interface CallResults {
  switchOrganization: unknown;
  findEntry: string | null;
  createEntry: string | null;
  startTimer: string | null;
  activeTimer: ServerTimer | null;
  remap: number;
}

export interface StepContext {
  nowMs: number;
  // The organization this run last made active at the backend; undefined when it has not.
  organizationId?: string;
}

export type Step =
  | { call: null; entry: OfflineEntry | null; error?: string }
  | {
      call: BackendCall;
      // Saved before the call is made.
      before: OfflineEntry;
      // The entry the answer leads to; throws when the answer is no answer.
      after(result: unknown): OfflineTimerEntry;
    };

export const isRunning = (action: string) => action === "ACTIVE" || action === "RESUME";

const iso = (ms: number) => new Date(ms).toISOString();
const seconds = (p: Period) => (Date.parse(p.endTime) - Date.parse(p.startTime)) / 1000;
const usable = (p: Period) => Number.isFinite(Date.parse(p.startTime)) && Number.isFinite(Date.parse(p.endTime));

// The shortest stretch booked as an entry of its own. A shorter one (a resume right after a
// pause, or a timer carried on the moment it was resumed) would be an empty entry beside the
// timer's real ones; its fraction of a second is let go.
export const MIN_BOOKED_MS = 1000;
export const worthBooking = (startTime: string, endTime: string) => Date.parse(endTime) - Date.parse(startTime) >= MIN_BOOKED_MS;

// Seconds counted from stretches are whole milliseconds; sums and differences are kept so, or
// binary fractions would drift (11.106 s booked as 5.001 s and 6.105 s would leave 8.9e-16 s
// unbooked, and a whole count could show a second less).
export const addSeconds = (...parts: (number | undefined)[]) => Math.round(parts.reduce<number>((sum, x) => sum + (Number(x) || 0), 0) * 1000) / 1000;

// The worked stretches of the entry not yet booked, oldest first. An entry kept before
// stretches were (only a count of seconds) has that count laid as one stretch from when its
// work began, or up to its last pause or stop.
// A stopped one never booked has its (empty) stretch booked all the same, so that its
// screenshots have a timer at the backend.
export function unbookedStretches(entry: OfflineEntry): Period[] {
  if (entry.stretches) return entry.stretches.filter((p) => !usable(p) || worthBooking(p.startTime, p.endTime));
  const total = Number(entry.totalSeconds) || 0;
  if (total <= 0 && (isRunning(entry.action) || entry.bookedSeconds || entry.runningServerId)) return [];
  const from = entry.workStart ? Date.parse(entry.workStart) : NaN;
  const startMs = Number.isFinite(from) ? from : Date.parse(entry.startTime) - total * 1000;
  if (!Number.isFinite(startMs)) return [{ startTime: "", endTime: "" }];
  return [{ startTime: iso(startMs), endTime: iso(startMs + total * 1000) }];
}

export function phaseOf(entry: OfflineEntry): EntryPhase {
  if (entry.serverId) return { kind: "repointing", serverId: entry.serverId, capturedBefore: nextWorkStart(entry) };
  if (entry.sentPeriod) return { kind: "looking", period: entry.sentPeriod };
  const [next] = unbookedStretches(entry);
  if (next) return usable(next) ? { kind: "booking", period: next } : { kind: "unusable" };
  if (entry.runningServerId) return { kind: "handingOver", runningServerId: entry.runningServerId };
  if (isRunning(entry.action)) return entry.startingAt ? { kind: "starting", startingAt: entry.startingAt } : { kind: "running" };
  return entry.action === "STOPPED" ? { kind: "finished" } : { kind: "paused" };
}

// When the work not yet booked began: its first stretch, the open one, or the carrying
// timer's. Screenshots taken before it belong to what was booked last.
function nextWorkStart(entry: OfflineEntry): string | undefined {
  const [next] = unbookedStretches(entry);
  if (next) return next.startTime;
  return isRunning(entry.action) || entry.runningServerId ? entry.startTime : undefined;
}

// The entry once `period`, its first unbooked stretch, is the backend's entry `serverId`.
function booked(entry: OfflineEntry, period: Period, serverId: string): StretchedOfflineEntry {
  const rest = unbookedStretches(entry).slice(1);
  const worked = seconds(period);
  return {
    ...entry,
    stretches: rest,
    totalSeconds: Math.max(0, addSeconds(entry.totalSeconds, -worked)),
    bookedSeconds: addSeconds(entry.bookedSeconds, worked),
    workStart: undefined,
    sentPeriod: undefined,
    serverId,
    attempts: 0,
  };
}

// The running entry closed at `atMs`, where the server timer `id` carries it on.
function carried(entry: OfflineEntry, id: string, atMs: number): StretchedOfflineEntry {
  const open: Period = { startTime: entry.startTime, endTime: iso(Math.max(atMs, Date.parse(entry.startTime))) };
  const kept = worthBooking(open.startTime, open.endTime);
  return {
    ...entry,
    action: "STOPPED",
    stretches: kept ? [...unbookedStretches(entry), open] : unbookedStretches(entry),
    totalSeconds: addSeconds(entry.totalSeconds, kept ? seconds(open) : 0),
    startTime: open.endTime,
    workStart: undefined,
    runningServerId: id,
    startingAt: undefined,
    attempts: 0,
  };
}

// The server entry that goes on in the queue for the timer that carries the entry on. It keeps
// the seconds booked before that timer began, so that the timer shown from the queue (after a
// restart, before the backend is read) is shown whole.
function handedOver(entry: OfflineEntry, runningServerId: string): ServerEntry {
  return {
    id: runningServerId,
    action: "ACTIVE",
    startTime: entry.startTime,
    attempts: 0,
    totalSeconds: 0,
    note: entry.note,
    origin: "server",
    userId: entry.userId,
    bookedSeconds: entry.bookedSeconds || undefined,
    taskId: entry.taskId,
    task: entry.task,
    project: entry.project,
    client: entry.client,
    organizationId: entry.organizationId,
  };
}

const noId = () => {
  throw new Error("server returned no timer id");
};

// A call that books or starts something for the entry is made in its organization.
function inOrganization(entry: OfflineEntry, ctx: StepContext, step: Step): Step {
  const org = entry.organizationId;
  if (!org || ctx.organizationId === org || step.call === null) return step;
  return { call: { kind: "switchOrganization", organizationId: org }, before: entry, after: () => entry };
}

// The next move for the entry.
export function reconcileStep(entry: OfflineEntry, ctx: StepContext): Step {
  const phase = phaseOf(entry);
  switch (phase.kind) {
    case "looking":
      return {
        call: { kind: "findEntry", period: phase.period },
        before: entry,
        after: (found) => (typeof found === "string" && found ? booked(entry, phase.period, found) : { ...entry, sentPeriod: undefined }),
      };
    case "booking": {
      const sending = { ...entry, sentPeriod: phase.period };
      return inOrganization(entry, ctx, {
        call: { kind: "createEntry", period: phase.period },
        before: sending,
        after: (id) => (typeof id === "string" && id ? booked(entry, phase.period, id) : noId()),
      });
    }
    case "repointing":
      return {
        call: { kind: "remap", serverTimerId: phase.serverId, capturedBefore: phase.capturedBefore },
        before: entry,
        after: () => ({ ...entry, serverId: undefined, attempts: 0 }),
      };
    case "running": {
      const startingAt = iso(ctx.nowMs);
      return inOrganization(entry, ctx, {
        call: { kind: "startTimer" },
        before: { ...entry, startingAt },
        after: (id) => (typeof id === "string" && id ? carried(entry, id, ctx.nowMs) : noId()),
      });
    }
    case "starting":
      return {
        call: { kind: "activeTimer" },
        before: entry,
        after: (open) => {
          const timer = open as ServerTimer | null;
          const began = timer?.startTime ? Date.parse(timer.startTime) : NaN;
          const asked = Date.parse(phase.startingAt);
          if (timer?.id && Number.isFinite(began) && began >= asked - ADOPT_MARGIN_MS) return carried(entry, timer.id, asked);
          return { ...entry, startingAt: undefined };
        },
      };
    case "handingOver":
      return {
        call: { kind: "remap", serverTimerId: phase.runningServerId },
        before: entry,
        after: () => handedOver(entry, phase.runningServerId),
      };
    case "paused":
      return { call: null, entry };
    case "finished":
      return { call: null, entry: null };
    case "unusable":
      return { call: null, entry, error: "server returned no timer id" };
  }
}
