// The names a timer's card shows for a task chosen while the backend cannot be asked: read from
// the organizations cached for the start dialog, since the backend's reply that would carry them
// comes only once the timer reaches it.
import { loadOfflineOrganizations, type OfflineNamed } from "@/lib";

import type { NamedRef } from "./timerQueue";

export interface TaskNames {
  task?: NamedRef;
  project?: NamedRef;
  client?: NamedRef;
}

const ref = (named: OfflineNamed | null | undefined): NamedRef | undefined => (named?.id ? { id: named.id, name: named.name ?? null } : undefined);

// The task `taskId` of the user's cached organizations with its project and client; empty when
// the cache does not hold it.
export async function offlineTaskNames(userId: string | undefined, taskId: string | undefined): Promise<TaskNames> {
  if (!userId || !taskId) return {};
  for (const org of (await loadOfflineOrganizations(userId)) ?? []) {
    const task = org.tasks?.find((t) => t.id === taskId);
    const project =
      (task?.project?.id && org.projects?.find((p) => p.id === task.project!.id)) || org.projects?.find((p) => p.tasks?.some((t) => t.id === taskId));
    const named = task ?? project?.tasks?.find((t) => t.id === taskId);
    if (!named) continue;
    return { task: ref(named), project: ref(project ?? task?.project), client: ref(project?.client ?? task?.project?.client) };
  }
  return {};
}
