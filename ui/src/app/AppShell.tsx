import { useEffect } from "react";
import { Toaster } from "sonner";

import { CloseGuardDialog } from "@/features/close-guard";
import { UpdateNotifier } from "@/features/updates";

import { AppRoutes } from "./AppRoutes";
import { keepMultiClicksToFields } from "./multiClickSelection";

// What stays mounted whatever route is shown: the toast area, the update notifier, the quit
// guard and the routes. The guard needs the timer controller, which the root mounts around
// this shell.
// The toast area's usual distances from the corner, its bottom raised by `--toast-lift` (the
// stylesheet sets it while a bar covers the window's foot).
const TOAST_OFFSET = { bottom: "calc(24px + var(--toast-lift, 0px))" };
const MOBILE_TOAST_OFFSET = { bottom: "calc(16px + var(--toast-lift, 0px))" };

// The toasts keep the bottom-right corner whatever is shown, over a dialog too (their layer lies
// above every dialog's), so a toast never moves while one opens or closes.
export function AppShell() {
  useEffect(() => keepMultiClicksToFields(document), []);
  return (
    <>
      <Toaster
        position="bottom-right"
        richColors
        closeButton
        // Toasts that come together (a sign-out with a running timer says the timer stopped,
        // then that the user has signed out) stand one above the other: stacked, the earlier one
        // showed as a strip behind the later, as if the two were drawn over each other.
        expand
        gap={8}
        offset={TOAST_OFFSET}
        mobileOffset={MOBILE_TOAST_OFFSET}
      />
      <UpdateNotifier />
      <CloseGuardDialog />
      <AppRoutes />
    </>
  );
}
