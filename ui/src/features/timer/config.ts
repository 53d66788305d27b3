// Fixed settings of the timer controller and the capture control.

// Seconds between two screenshots, given to the capture task as its random interval's bounds:
// build settings, 120 and 600 unless the build says otherwise.
export { CAPTURE_MAX_INTERVAL_SECONDS, CAPTURE_MIN_INTERVAL_SECONDS } from "@/lib/config";

// How often the watchdog looks at the capture.
export const WATCHDOG_INTERVAL_MS = 60_000;
// A running capture that has not beaten for this many maximum intervals counts as stalled.
export const HEARTBEAT_TIMEOUT_INTERVALS = 3;
// The maximum interval assumed before the first start.
export const INITIAL_MAX_INTERVAL_MS = 120_000;
// Between stopping a stalled capture and starting it again.
export const CAPTURE_RESTART_PAUSE_MS = 1_000;

// Delay of the sync run after a change of connectivity or user; a change within it restarts it.
export const SYNC_DELAY_MS = 500;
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
