import { Toaster } from "sonner";

import { CloseGuardDialog } from "@/features/close-guard";
import { UpdateNotifier } from "@/features/updates";

import { AppRoutes } from "./AppRoutes";

// What stays mounted whatever route is shown: the toast area, the update notifier, the quit
// guard and the routes. The guard needs the timer controller, which the root mounts around
// this shell.
// Toasts rise from above the settings bar (2.5rem) that runs along the window's foot, so that
// for the few seconds they show they never hide it.
const TOAST_OFFSET = { bottom: "3rem" };

export function AppShell() {
  return (
    <>
      <Toaster position="bottom-right" richColors closeButton offset={TOAST_OFFSET} mobileOffset={TOAST_OFFSET} />
      <UpdateNotifier />
      <CloseGuardDialog />
      <AppRoutes />
    </>
  );
}
