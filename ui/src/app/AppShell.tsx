import { Toaster } from "sonner";

import { AppRoutes } from "./AppRoutes";

// What stays mounted whatever route is shown: the toast area and the routes.
export function AppShell() {
  return (
    <>
      <Toaster position="bottom-right" richColors closeButton />
      <AppRoutes />
    </>
  );
}
