import { useEffect, useRef, useState } from "react";

import { Button, Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "@/components";
import { useTimerState } from "@/features/timer";
import { invoke, listen, type Unlisten } from "@/platform";

// The host refuses to close the window while a timer runs and sends this event instead.
export const ATTEMPT_CLOSE_EVENT = "attempt_close_while_running";
export const EXIT_NOTE = "App exited by user";
// The native stop's refusal when no timer runs there.
const NATIVE_STOPPED = "Timer is already stopped.";
// A paused timer is no less kept by quitting, but calling it running would be wrong.
const RUNNING_DESCRIPTION = "You have an active timer running. Are you sure you want to quit? The timer will be stopped and saved.";
const PAUSED_DESCRIPTION = "You have a paused timer. Are you sure you want to quit? The timer will be stopped and saved.";

// Asks before quitting with a running timer; quitting stops the timer first, at the backend and
// natively, then ends the process.
export function CloseGuardDialog() {
  const { stopTimer, isActive, isPaused } = useTimerState();
  const [open, setOpen] = useState(false);
  const [quitting, setQuitting] = useState(false);
  const quitRef = useRef(false);

  // The question is about the timer on screen: one that ends otherwise than by "Quit" (its
  // session ended at the backend, say, which ends it here too) leaves nothing to ask about.
  const timerOpen = isActive || isPaused;
  useEffect(() => {
    if (!timerOpen && !quitRef.current) setOpen(false);
  }, [timerOpen]);

  useEffect(() => {
    let disposed = false;
    let unlisten: Unlisten | undefined;
    listen(ATTEMPT_CLOSE_EVENT, () => setOpen(true))
      .then((u) => {
        // Unmounted before the host confirmed the subscription: drop it now.
        if (disposed) void u().catch(() => {});
        else unlisten = u;
      })
      .catch((e) => console.error("Failed to listen for close attempts:", e));
    return () => {
      disposed = true;
      void unlisten?.().catch(() => {});
    };
  }, []);

  const quit = async () => {
    quitRef.current = true;
    setQuitting(true);
    try {
      await stopTimer(EXIT_NOTE);
    } catch (e) {
      console.error("Failed to stop timer gracefully:", e);
    }
    // The native timer stops at the quit whatever the stop above came to (the backend may have
    // ended the timer before, and a stop it refuses leaves the native one running): its session
    // row closes now, with its counts. A timer the stop above did stop is refused as stopped
    // already, which is what is wanted.
    try {
      await invoke("stop_timer");
    } catch (e) {
      if (e !== NATIVE_STOPPED) console.error("Failed to stop the native timer:", e);
    }
    try {
      await invoke("force_exit_app");
    } catch (e) {
      console.error("Failed to force exit:", e);
      try {
        await invoke("force_exit_app");
      } catch (e2) {
        console.error("Failed to force exit:", e2);
      }
    }
    // Still here: both exit attempts failed; the user may try again.
    setQuitting(false);
  };

  return (
    <Dialog open={open} onOpenChange={setOpen}>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>Active Session</DialogTitle>
          <DialogDescription>{isPaused ? PAUSED_DESCRIPTION : RUNNING_DESCRIPTION}</DialogDescription>
        </DialogHeader>
        <DialogFooter>
          <Button variant="outline" onClick={() => setOpen(false)}>
            Cancel
          </Button>
          <Button variant="destructive" disabled={quitting} onClick={() => void quit()}>
            Quit
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
