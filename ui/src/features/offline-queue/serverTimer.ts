import type { NamedRef } from "./timerQueue";

// A timer as the backend's timer operations answer it; ActiveTimer selects no task, project
// or client, so those may be absent.
export interface ServerTimer {
  id: string;
  status?: string | null;
  startTime?: string | null;
  lastResumedAt?: string | null;
  totalSeconds?: number | string | null;
  note?: string | null;
  task?: NamedRef | null;
  project?: NamedRef | null;
  client?: NamedRef | null;
  __typename?: string;
}
