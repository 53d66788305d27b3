import { Toaster } from "sonner";

import { UpdateNotifier } from "@/features/updates";

import { AppRoutes } from "./AppRoutes";

// What stays mounted whatever route is shown: the toast area, the update notifier and the routes.
export function AppShell() {
  return (
    <>
      <Toaster position="bottom-right" richColors closeButton />
      <UpdateNotifier />
      <AppRoutes />
    </>
  );
}
