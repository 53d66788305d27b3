import { useEffect, useRef } from "react";

import { useAuth } from "@/lib";
import { useTimerState } from "@/features/timer";

import { noteRunning } from "./summaryMemory";

// While a timer runs its period is noted for the summary, which counts it when the backend
// cannot be asked; the open period's last sighting is renewed so that a program killed while
// the timer ran counts no more than it saw.
export const WORK_LOG_SIGHTING_MS = 30000;

export function useWorkLog() {
  const { user } = useAuth();
  const { isActive, isPaused } = useTimerState();
  const running = isActive && !isPaused;
  const userId = user?.id;
  const seenRunning = useRef(false);
  useEffect(() => {
    if (!userId) return;
    if (running) {
      seenRunning.current = true;
      void noteRunning(userId, true);
      const sighting = setInterval(() => void noteRunning(userId, true), WORK_LOG_SIGHTING_MS);
      return () => clearInterval(sighting);
    }
    // Only a stop seen in this run of the program ends a period: at start-up the controller
    // reads "stopped" until it has loaded the timer, which may still be running.
    if (seenRunning.current) void noteRunning(userId, false);
  }, [userId, running]);
}
