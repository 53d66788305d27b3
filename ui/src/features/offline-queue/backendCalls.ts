// The backend's timer operations as the offline road uses them, under the signed-in session or
// under a signed-out user's kept session: reconciliation's calls, and the pauses, resumes and
// stops taken offline on server timers.
import type { ApolloClient } from "@apollo/client";

import {
  ACTIVE_TIMER,
  CREATE_TIMER_ENTRY,
  SWITCH_ORGANIZATION,
  isUnreachable,
  PAUSE_TIMER,
  RESUME_TIMER,
  START_TIMER,
  STOP_TIMER,
  storeActiveOrganization,
  TIMER_HISTORY,
  TIMER_HISTORY_LIMIT,
  UNREACHABLE_MESSAGE,
} from "@/lib";

import type { ServerTimer } from "./serverTimer";
import { periodSeconds, type ReconcileCallbacks, type SettleCallbacks } from "./offlineQueue";
import type { OfflineTimerEntry } from "./timerQueue";

// The text to show for a failed action: the backend's own message when it sent one. A native
// command's rejection is a plain text and never shown.
export function getErrorMessage(error: unknown, fallback: string): string {
  // Not done, because the backend could not be reached: said in the program's words.
  if (isUnreachable(error)) return UNREACHABLE_MESSAGE;
  const graphQLErrors = (error as { graphQLErrors?: readonly { message?: unknown }[] } | null)?.graphQLErrors;
  const first = Array.isArray(graphQLErrors) ? graphQLErrors[0]?.message : undefined;
  if (typeof first === "string" && first !== "") return first;
  if (error instanceof Error && error.message) return error.message;
  return fallback;
}

interface SwitchedUser {
  id?: string | null;
  activeOrganizationId?: string | null;
  activeOrganization?: { id?: string | null } | null;
}

interface FinishedTimer {
  id: string;
  status: string;
  startTime: string;
  totalSeconds: number;
}

// How calls go out: under the signed-in session, queries fresh from the network; or under another
// user's kept session (`session`), past the cache, so that nothing of theirs lands in the
// signed-in user's cached data.
function callOptions(session?: string) {
  if (session === undefined) return { query: { fetchPolicy: "network-only" as const }, mutate: {} };
  const kept = { fetchPolicy: "no-cache" as const, context: { session } };
  return { query: kept, mutate: kept };
}

// The backend calls of reconciliation: the offline work as a finished time entry, and a new
// running timer for a timer that carries on. The note is left out when there is none.
export function backendReconcileCallbacks(client: ApolloClient<unknown>, session?: string): ReconcileCallbacks {
  const note = (entry: OfflineTimerEntry) => (entry.note ? { note: entry.note } : {});
  const { query: queryOptions, mutate: mutateOptions } = callOptions(session);
  // The task of the timer the entry belongs to: chosen when it was started offline, or, for a
  // server timer's stretch worked offline, the one its kept copy names.
  const task = (entry: OfflineTimerEntry) => {
    const taskId = entry.taskId || entry.task?.id;
    return taskId ? { taskId } : {};
  };
  return {
    async switchOrganization(organizationId) {
      const result = await client.mutate<{ switchOrganization: SwitchedUser | null }>({
        mutation: SWITCH_ORGANIZATION,
        variables: { organizationId },
        ...mutateOptions,
      });
      // The organization now active at the signed-in user's backend account is the one the start
      // dialog offers offline.
      const me = result.data?.switchOrganization;
      const active = me?.activeOrganization?.id || me?.activeOrganizationId;
      if (session === undefined && me?.id && active) await storeActiveOrganization(me.id, active);
      // The clients, projects and tasks kept from earlier answers are the organization active
      // before: the start dialog asks for the new one's instead.
      if (session === undefined) {
        for (const fieldName of ["listClient", "getAllProject", "getAllTask"]) client.cache.evict({ id: "ROOT_QUERY", fieldName });
        client.cache.gc();
      }
      return result;
    },
    async startTimer(entry) {
      const result = await client.mutate<{ startTimer: ServerTimer | null }>({
        mutation: START_TIMER,
        variables: { dto: { ...note(entry), ...task(entry) } },
        ...mutateOptions,
      });
      return result.data?.startTimer?.id ?? null;
    },
    async activeTimer() {
      const reply = await client.query<{ activeTimer: ServerTimer | null }>({ query: ACTIVE_TIMER, ...queryOptions });
      if (!reply.data || reply.data.activeTimer === undefined) throw new Error("The reply holds no activeTimer");
      return reply.data.activeTimer;
    },
    async createEntry(entry, period) {
      const result = await client.mutate<{ createTimerEntry: { id: string } | null }>({
        mutation: CREATE_TIMER_ENTRY,
        variables: { dto: { ...note(entry), ...task(entry), startTime: period.startTime, endTime: period.endTime } },
        ...mutateOptions,
      });
      return result.data?.createTimerEntry?.id ?? null;
    },
    // A finished entry starting within a second of the period and as long, give or take the
    // second a backend may round away.
    async findEntry(period) {
      const startMs = Date.parse(period.startTime);
      const reply = await client.query<{ getTimerHistory: { timers: FinishedTimer[] } | null }>({
        query: TIMER_HISTORY,
        variables: {
          dto: { startDate: new Date(startMs - 1000).toISOString(), endDate: new Date(startMs + 1000).toISOString(), limit: TIMER_HISTORY_LIMIT },
        },
        ...queryOptions,
      });
      const timers = reply.data?.getTimerHistory?.timers;
      if (!Array.isArray(timers)) throw new Error("The reply holds no timer history");
      const seconds = periodSeconds(period);
      const found = timers.find(
        (t) => t.status === "STOPPED" && Math.abs(Date.parse(t.startTime) - startMs) <= 1000 && Math.abs(Number(t.totalSeconds) - seconds) <= 1,
      );
      return found?.id ?? null;
    },
  };
}

export const mentions = (message: string, words: readonly string[]) => words.some((w) => message.toLowerCase().includes(w));

export const NO_ACTIVE = ["no active timer", "no_active_timer"];
export const NO_PAUSED = ["no paused timer", "no_paused_timer"];
// How a queued action of a server timer is sent, and the refusals that mean it is so already.
const SERVER_ACTIONS = {
  PAUSED: { mutation: PAUSE_TIMER, done: NO_ACTIVE },
  RESUME: { mutation: RESUME_TIMER, done: NO_PAUSED },
  STOPPED: { mutation: STOP_TIMER, done: NO_ACTIVE },
} as const;

// Sends the queued pauses, resumes and stops of server timers; a refusal that means the timer is
// so already is no failure.
export function backendSettleCallbacks(client: ApolloClient<unknown>, session?: string): SettleCallbacks {
  const base = backendReconcileCallbacks(client, session);
  const { mutate: mutateOptions } = callOptions(session);
  return {
    activeTimer: base.activeTimer,
    createEntry: base.createEntry,
    findEntry: base.findEntry,
    async send(action: string) {
      const { mutation, done } = SERVER_ACTIONS[action as keyof typeof SERVER_ACTIONS];
      try {
        await client.mutate({ mutation, ...mutateOptions });
      } catch (e) {
        if (!mentions(getErrorMessage(e, ""), done)) throw e;
      }
    },
  };
}
