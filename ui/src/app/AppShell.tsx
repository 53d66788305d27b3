import { useEffect } from "react";
import { Toaster } from "sonner";

import { CloseGuardDialog } from "@/features/close-guard";
import { UpdateNotifier } from "@/features/updates";

import { AppRoutes } from "./AppRoutes";
import { keepMultiClicksToFields } from "./multiClickSelection";
import { useDialogShown } from "./useDialogShown";

// What stays mounted whatever route is shown: the toast area, the update notifier, the quit
// guard and the routes. The guard needs the timer controller, which the root mounts around
// this shell.
// The toast area's usual distances from the corner, its bottom raised by `--toast-lift` (the
// stylesheet sets it while a bar covers the window's foot).
const TOAST_OFFSET = { bottom: "calc(24px + var(--toast-lift, 0px))" };
const MOBILE_TOAST_OFFSET = { bottom: "calc(16px + var(--toast-lift, 0px))" };
// Over a dialog the toasts keep clear of the window's sides: the dialog's close button sits in
// its top-right corner (a narrow window's toasts are centred, as wide as the sides leave).
// Close to the top edge: the start dialog leaves a band of 5rem there for them.
const DIALOG_MOBILE_TOAST_OFFSET = { top: "8px", left: "52px", right: "52px" };

export function AppShell() {
  // A dialog fills most of the 600 px window and has its actions at its foot: toasts shown
  // meanwhile go to the top, left of its close button, where they cover no control.
  const dialogShown = useDialogShown();
  useEffect(() => keepMultiClicksToFields(document), []);
  return (
    <>
      <Toaster
        position={dialogShown ? "top-center" : "bottom-right"}
        richColors
        closeButton
        // Toasts that come together (a sign-out with a running timer says the timer stopped,
        // then that the user has signed out) stand one above the other: stacked, the earlier one
        // showed as a strip behind the later, as if the two were drawn over each other.
        expand
        gap={8}
        offset={TOAST_OFFSET}
        mobileOffset={dialogShown ? DIALOG_MOBILE_TOAST_OFFSET : MOBILE_TOAST_OFFSET}
        // Over a dialog one toast at a time: a stack reaches further down than the band the
        // start dialog leaves for it.
        visibleToasts={dialogShown ? 1 : 3}
      />
      <UpdateNotifier />
      <CloseGuardDialog />
      <AppRoutes />
    </>
  );
}
