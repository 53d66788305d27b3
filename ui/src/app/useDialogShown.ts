import { useEffect, useState } from "react";

const SHOWN = "[data-window-dialog]";

// Whether one of the window's dialogs is shown. Dialogs are rendered into portals, which are
// direct children of <body>: only those are watched, so the clocks' changes every second cost
// nothing here.
export function useDialogShown(): boolean {
  const [shown, setShown] = useState(() => document.querySelector(SHOWN) !== null);
  useEffect(() => {
    const check = () => setShown(document.querySelector(SHOWN) !== null);
    check();
    const observer = new MutationObserver(check);
    observer.observe(document.body, { childList: true });
    return () => observer.disconnect();
  }, []);
  return shown;
}
