import { Camera, X } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";

import { Button } from "@/components";
import { invoke, openUrl } from "@/platform";

interface PermissionItem {
  key: string;
  icon: ReactNode;
  title: string;
  what: string;
  howTo: string;
  pref: string;
}

// The only host that can answer "not granted" is macOS, so the link opens its Screen Recording
// privacy pane; it asks nothing of the system but to show that pane.
export const SCREEN_RECORDING_PREF = "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";

export const PERMISSION_ITEMS: PermissionItem[] = [
  {
    key: "screen",
    icon: <Camera className="size-5 text-amber-600" />,
    title: "Screen Recording",
    what: "Tarnu captures periodic screenshots while your timer is running to verify activity.",
    howTo: "System Settings → Privacy & Security → Screen Recording → enable Tarnu, then restart Tarnu",
    pref: SCREEN_RECORDING_PREF,
  },
];

export function ScreenPermissionBanner() {
  const [granted, setGranted] = useState<boolean | null>(null);
  const [dismissed, setDismissed] = useState(false);

  useEffect(() => {
    let live = true;
    invoke<boolean>("check_screen_permission")
      // A host that cannot tell is not nagged about it.
      .catch(() => true)
      .then((answer) => live && setGranted(answer !== false));
    return () => {
      live = false;
    };
  }, []);

  if (granted !== false || dismissed) return null;
  return (
    <div className="flex flex-col gap-2 px-3 pt-3">
      {PERMISSION_ITEMS.map((item) => (
        <div key={item.key} className="relative flex gap-2.5 rounded-lg border border-amber-300 bg-amber-50 p-3 pr-8 text-amber-950">
          <div className="shrink-0 pt-0.5">{item.icon}</div>
          <div className="flex min-w-0 flex-col gap-1.5">
            <p className="text-sm font-semibold">{item.title} permission needed</p>
            <p className="text-xs">{item.what}</p>
            <p className="font-mono text-[11px] [overflow-wrap:anywhere]">{item.howTo}</p>
            <div className="flex justify-end">
              <Button variant="outline" size="sm" className="h-7 bg-white" onClick={() => void openUrl(item.pref)}>
                Open Settings →
              </Button>
            </div>
          </div>
          <Button
            variant="ghost"
            size="icon"
            aria-label="Dismiss"
            className="absolute top-1.5 right-1.5 size-6 hover:bg-amber-100"
            onClick={() => setDismissed(true)}
          >
            <X />
          </Button>
        </div>
      ))}
    </div>
  );
}
