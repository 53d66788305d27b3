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
