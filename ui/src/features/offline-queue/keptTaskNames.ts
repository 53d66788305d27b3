// The task, project and client of the timer this program started last, by user, in store.json.
// The backend's ActiveTimer names none of them, so a timer taken up again after a restart, or
// read again by a refresh, would otherwise lose them and show "Untitled Task"; a timer started
// elsewhere stays without them. One timer per user is kept: only one can be open at a time.
import { createLock, getSecureStore } from "@/lib";

import { STARTED_TIMER_NAMES_KEY } from "./config";
import type { NamedRef } from "./timerQueue";

export interface KeptTaskNames {
  timerId: string;
  task?: NamedRef;
  project?: NamedRef;
  client?: NamedRef;
}

interface Named {
  id?: string | null;
  task?: NamedRef | null;
  project?: NamedRef | null;
  client?: NamedRef | null;
}

const ref = (named: NamedRef | null | undefined): NamedRef | undefined => (named?.id ? { id: named.id, name: named.name ?? null } : undefined);

const exclusive = createLock();

async function loadAll(): Promise<Record<string, KeptTaskNames>> {
  const raw = await (await getSecureStore()).get(STARTED_TIMER_NAMES_KEY);
  const parsed: unknown = typeof raw === "string" ? JSON.parse(raw) : raw;
  return parsed && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as Record<string, KeptTaskNames>) : {};
}

async function change(edit: (all: Record<string, KeptTaskNames>) => boolean): Promise<void> {
  await exclusive(async () => {
    const all = await loadAll();
    if (!edit(all)) return;
    const store = await getSecureStore();
    if (Object.keys(all).length === 0) await store.delete(STARTED_TIMER_NAMES_KEY);
    else await store.set(STARTED_TIMER_NAMES_KEY, JSON.stringify(all));
  });
}

// Keeps the names `timer` carries as those of the user's timer `timerId` (by default its own
// id); a timer that names none keeps nothing. A failure is logged: the card only loses them.
export async function keepTaskNames(userId: string | undefined, timer: Named, timerId = timer.id ?? undefined): Promise<void> {
  const kept: KeptTaskNames = { timerId: timerId ?? "", task: ref(timer.task), project: ref(timer.project), client: ref(timer.client) };
  if (!userId || !timerId || !(kept.task || kept.project || kept.client)) return;
  try {
    await change((all) => {
      if (JSON.stringify(all[userId]) === JSON.stringify(kept)) return false;
      all[userId] = kept;
      return true;
    });
  } catch (e) {
    console.error("Failed to keep the timer's task:", e);
  }
}

// Forgets the user's kept names: their timer has ended.
export async function forgetTaskNames(userId: string | undefined): Promise<void> {
  if (!userId) return;
  try {
    await change((all) => userId in all && delete all[userId]);
  } catch (e) {
    console.error("Failed to forget the timer's task:", e);
  }
}

// `timer` with the names kept for it where it carries none of its own.
export async function withKeptNames<T extends Named>(userId: string | undefined, timer: T): Promise<T> {
  if (!userId || !timer.id || (timer.task && timer.project && timer.client)) return timer;
  let kept: KeptTaskNames | undefined;
  try {
    kept = (await exclusive(loadAll))[userId];
  } catch (e) {
    console.error("Failed to read the timer's task:", e);
    return timer;
  }
  if (!kept || kept.timerId !== timer.id) return timer;
  return { ...timer, task: timer.task ?? kept.task, project: timer.project ?? kept.project, client: timer.client ?? kept.client };
}
