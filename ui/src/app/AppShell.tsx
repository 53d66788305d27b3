import { Toaster } from "sonner";

import { CloseGuardDialog } from "@/features/close-guard";
import { UpdateNotifier } from "@/features/updates";

import { AppRoutes } from "./AppRoutes";
import { useDialogShown } from "./useDialogShown";

// What stays mounted whatever route is shown: the toast area, the update notifier, the quit
// guard and the routes. The guard needs the timer controller, which the root mounts around
// this shell.
// The toast area's usual distances from the corner, its bottom raised by `--toast-lift` (the
// stylesheet sets it while a bar covers the window's foot).
const TOAST_OFFSET = { bottom: "calc(24px + var(--toast-lift, 0px))" };
const MOBILE_TOAST_OFFSET = { bottom: "calc(16px + var(--toast-lift, 0px))" };

export function AppShell() {
  // A dialog fills most of the 600 px window and has its actions at its foot: toasts shown
  // meanwhile go to the top, where they cover no button the user has to press.
  const dialogShown = useDialogShown();
  return (
    <>
      <Toaster
        position={dialogShown ? "top-center" : "bottom-right"}
        richColors
        closeButton
        offset={TOAST_OFFSET}
        mobileOffset={MOBILE_TOAST_OFFSET}
      />
      <UpdateNotifier />
      <CloseGuardDialog />
      <AppRoutes />
    </>
  );
}
