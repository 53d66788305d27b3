import { useEffect } from "react";
import { toast } from "sonner";

import { checkForUpdate } from "@/platform";

import { runUpdateInstall, UPDATE_TOAST_ID } from "./runUpdateInstall";

// Once per page: the check survives a repeated mount effect (strict mode runs effects twice).
let checked = false;

// Asks once whether a newer build is offered and offers it in a toast. Renders nothing.
export function UpdateNotifier() {
  useEffect(() => {
    if (checked) return;
    checked = true;
    (async () => {
      try {
        const update = await checkForUpdate();
        if (!update || !update.available) return;
        toast(`Update v${update.version} available`, {
          id: UPDATE_TOAST_ID,
          duration: Infinity,
          description: "Restart the app to get the latest version.",
          // The toast stays, to be replaced by the progress toast (a clicked action would
          // otherwise remove the toast under this id, the progress toast with it).
          action: {
            label: "Install & Restart",
            onClick: (event) => {
              event.preventDefault();
              void runUpdateInstall(update);
            },
          },
        });
      } catch (e) {
        console.error("[updater] check failed:", e);
      }
    })();
  }, []);
  return null;
}

// Tests mount the notifier more than once per page.
export function resetUpdateCheckForTests() {
  checked = false;
}
