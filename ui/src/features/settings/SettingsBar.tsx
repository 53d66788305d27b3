import * as DialogPrimitive from "@radix-ui/react-dialog";
import { LogOut, Settings } from "lucide-react";
import { useEffect, useState } from "react";
import { useNavigate } from "react-router";
import { toast } from "sonner";

import { Button } from "@/components";
import { sessionRefusals, useAuth } from "@/lib";
import { holdsUnsentScreenshots } from "@/features/sync";
import { holdsWorkAhead, stopOpenTimers } from "@/features/offline-queue";
import { useTimerState } from "@/features/timer";
import { appVersion as readAppVersion } from "@/platform";

// The bar along the bottom of the signed-in home screen and its sheet with the version and
// "Sign Out".
export function SettingsBar() {
  const { logout, user } = useAuth();
  const { isActive, isPaused, isOnline, stopTimer } = useTimerState();
  const navigate = useNavigate();
  const [sheetOpen, setSheetOpen] = useState(false);
  const [appVersion, setAppVersion] = useState("");
  const [signingOut, setSigningOut] = useState(false);

  useEffect(() => {
    // A version that cannot be read is simply not shown; the rejection is reported globally.
    void readAppVersion().then((v) => setAppVersion(v ?? ""));
  }, []);

  const signOut = async () => {
    setSigningOut(true);
    try {
      // A timer must not be left running on the server for a user who is no longer here.
      if (isActive || isPaused) {
        const refused = sessionRefusals();
        const stopped = await stopTimer();
        // Refused on the way, the session has ended: that signs the user out and stops the timer
        // here, and its message is the one to read.
        if (!stopped && sessionRefusals() !== refused) return;
        if (!stopped) {
          toast.error("Sign out cancelled so your timer isn't left running.");
          return;
        }
      }
      // A stop queued behind work the backend has not taken yet (offline, or online while the
      // backend fails), and screenshots it has not taken yet, still need this user's session to
      // reach the backend: the session is kept for the hand-over, which ends it with the Logout
      // once the work has gone through. When the queue cannot be read, it is kept all the same.
      const leaving = user?.id;
      const queued = leaving !== undefined && ((await holdsWorkAhead(leaving).catch(() => true)) || (await holdsUnsentScreenshots(leaving)));
      await logout({ keepSession: !isOnline || queued, beforeKeep: leaving ? () => stopOpenTimers(leaving) : undefined });
      navigate("/auth/login");
    } finally {
      setSigningOut(false);
    }
  };

  return (
    <>
      <button
        type="button"
        data-settings-bar=""
        onClick={() => setSheetOpen(true)}
        className="fixed inset-x-0 bottom-0 z-40 flex h-10 w-full cursor-pointer items-center gap-2 border-t bg-background px-4 text-sm font-medium outline-none hover:bg-accent focus-visible:ring-[3px] focus-visible:ring-ring/50 focus-visible:ring-inset"
      >
        <Settings className="size-4" />
        Settings
      </button>
      <DialogPrimitive.Root open={sheetOpen} onOpenChange={setSheetOpen}>
        <DialogPrimitive.Portal>
          <DialogPrimitive.Overlay className="fixed inset-0 z-50 bg-gray-900/60" />
          <DialogPrimitive.Content
            aria-describedby={undefined}
            onInteractOutside={(e) => e.preventDefault()}
            className="fixed inset-x-0 bottom-0 z-50 mx-auto flex w-full max-w-md flex-col gap-4 rounded-t-2xl bg-background p-4 shadow-lg outline-none"
          >
            <div className="flex items-center justify-between gap-2">
              <div className="flex min-w-0 items-baseline gap-2">
                <DialogPrimitive.Title className="text-base font-semibold">Settings</DialogPrimitive.Title>
                {appVersion && <span className="truncate text-[10px] text-gray-500">v{appVersion}</span>}
              </div>
              <DialogPrimitive.Close
                aria-label="Close"
                className="flex size-7 cursor-pointer items-center justify-center rounded-md text-sm text-muted-foreground outline-none hover:bg-accent focus-visible:ring-[3px] focus-visible:ring-ring/50"
              >
                ✕
              </DialogPrimitive.Close>
            </div>
            <Button className="w-full bg-[#ef4444] text-black hover:bg-[#ef4444]/90" disabled={signingOut} onClick={() => void signOut()}>
              <LogOut />
              Sign Out
            </Button>
          </DialogPrimitive.Content>
        </DialogPrimitive.Portal>
      </DialogPrimitive.Root>
    </>
  );
}
