// What follows each offline timer's reconciliation: failures reported; the card, the booked
// seconds and a capture still working for the offline id moved to the server's timer.
import { useCallback, type RefObject } from "react";

import { keepTaskNames, saveTimerOffsets, type ReconcileResult } from "@/features/offline-queue";
import { reportError, type AuthUser } from "@/lib";
import { invoke } from "@/platform";

import type { CaptureControl } from "./useCaptureControl";
import type { ShownTimer } from "./useShownTimer";

export function useCaptureRetarget(
  shown: ShownTimer,
  capture: CaptureControl,
  offsetsRef: RefObject<Record<string, number>>,
  userRef: RefObject<AuthUser | null | undefined>,
): (results: ReconcileResult[]) => Promise<void> {
  const { startCapture, trackedTimerId } = capture;
  return useCallback(
    async (results: ReconcileResult[]) => {
      for (const r of results) {
        if (r.error !== undefined) {
          console.error(`Offline timer ${r.clientTimerId} not reconciled:`, r.error);
          void reportError("Offline timer reconciliation failed", {
            tags: { component: "offline-reconcile", reason: "remap-failed" },
            extra: { clientTimerId: r.clientTimerId, serverTimerId: r.serverTimerId, error: r.error },
            dedupeKey: "offline-reconcile:remap-failed",
          });
          continue;
        }
        console.info(`Offline timer ${r.clientTimerId} -> ${r.serverTimerId}, ${r.screenshotsRepointed} screenshot(s) repointed`);
        const held = shown.timerRef.current;
        if (r.runningTimerId && held?.id === r.clientTimerId) {
          // The server's reply names no task: the card keeps what it shows, under the new id,
          // and so does a restart.
          shown.show({ timer: { ...held, id: r.runningTimerId } });
          await keepTaskNames(userRef.current?.id, held, r.runningTimerId);
        }
        if (r.runningTimerId && r.bookedSeconds) {
          // The server timer carries on a timer whose first stretch is booked: shown whole.
          offsetsRef.current = { ...offsetsRef.current, [r.runningTimerId]: r.bookedSeconds };
          try {
            await saveTimerOffsets(offsetsRef.current);
          } catch (e) {
            console.error("Failed to keep the timer's booked seconds:", e);
          }
        }
        const target = r.runningTimerId ?? r.serverTimerId;
        if (!target || trackedTimerId() !== r.clientTimerId) continue;
        if (!(await startCapture(target))) {
          void reportError("Failed to retarget capture after reconciliation", {
            tags: { component: "offline-reconcile", reason: "retarget-failed" },
            extra: { clientTimerId: r.clientTimerId, serverTimerId: target },
            dedupeKey: "offline-reconcile:retarget-failed",
          });
        }
        // Screenshots taken between the repointing and the capture's move still carry the
        // offline id; repointing again moves them too (a second repointing of the same pair
        // finds nothing else to change).
        try {
          await invoke("remap_screenshot_timer_id_cmd", {
            clientTimerId: r.clientTimerId,
            serverTimerId: target,
            userId: userRef.current?.id,
          });
        } catch (e) {
          console.error(`Failed to repoint screenshots from ${r.clientTimerId} to ${target}:`, e);
        }
      }
    },
    [offsetsRef, shown, startCapture, trackedTimerId, userRef],
  );
}
