// Fixed settings of the offline queue: where store.json keeps what it holds beside the queue,
// and how soon work the backend did not take is tried again.

// Offline work the backend has not taken yet is tried again this long after a run, while online.
export const RECONCILE_RETRY_MS = 30_000;
// Work kept from the backend by a request that got no answer (a dropped connection, a server
// error) is tried again sooner: this long after the run, each try after that waiting twice as
// long as the one before, up to RECONCILE_RETRY_MS. A stop queued behind it reaches the backend
// within seconds of the backend taking requests again, not half a minute later.
export const RETRY_FIRST_MS = 2_000;
export const retryDelayMs = (tries: number) => Math.min(RETRY_FIRST_MS * 2 ** Math.max(0, tries), RECONCILE_RETRY_MS);

// The store key of the server's last known timer, kept for going offline.
export const ONLINE_DATA_KEY = "OnlineData";
// The seconds booked before a server timer began, kept by its id (see loadTimerOffsets).
export const TIMER_OFFSETS_KEY = "timerOffsets";
// The task, project and client of the timer the program started last, by user (keptTaskNames).
export const STARTED_TIMER_NAMES_KEY = "startedTimerNames";
