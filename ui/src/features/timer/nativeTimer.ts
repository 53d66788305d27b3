// The native timer (session row, input counting, the close guard's flag) follows every timer
// the controller shows, including one it did not start in this program life: a timer restored
// from the backend or the offline queue after a restart. Applying the same timer again is a
// no-op on the native side, so every sync run may call this.
import { invoke } from "@/platform";

const NATIVE_STATUS: Readonly<Record<string, "Running" | "Paused">> = { ACTIVE: "Running", RESUME: "Running", PAUSED: "Paused" };

// Takes up a running or paused timer natively; other statuses leave the native timer alone, and
// so does a timer stopped meanwhile (`stopped`): a read older than the stop must not start it
// again.
export async function takeUpTimer(status: string | null | undefined, stopped = false): Promise<void> {
  if (!status || !Object.hasOwn(NATIVE_STATUS, status)) return;
  if (stopped) {
    console.warn("Not taking up the timer natively: it was stopped");
    return;
  }
  try {
    await invoke("restore_timer", { status: NATIVE_STATUS[status] });
  } catch (e) {
    console.error("Failed to take up the timer natively:", e);
  }
}
