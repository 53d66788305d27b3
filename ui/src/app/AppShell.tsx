import { Toaster } from "sonner";

import { CloseGuardDialog } from "@/features/close-guard";
import { UpdateNotifier } from "@/features/updates";

import { AppRoutes } from "./AppRoutes";

// What stays mounted whatever route is shown: the toast area, the update notifier, the quit
// guard and the routes. The guard needs the timer controller, which the root mounts around
// this shell.
export function AppShell() {
  return (
    <>
      <Toaster position="bottom-right" richColors closeButton />
      <UpdateNotifier />
      <CloseGuardDialog />
      <AppRoutes />
    </>
  );
}
