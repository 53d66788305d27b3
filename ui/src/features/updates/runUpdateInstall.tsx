import { X } from "lucide-react";
import type { ReactNode } from "react";
import { type ExternalToast, toast } from "sonner";

import { invoke, relaunch, type Update } from "@/platform";

import { UpdateProgressToast } from "./UpdateProgressToast";

export const UPDATE_TOAST_ID = "app-update";
// Progress events arrive per received chunk; they redraw the toast at most this often.
export const PROGRESS_REDRAW_MS = 150;

// Every update toast replaces the one before it under the same id. The toast area merges a
// replacement into the old toast, so what the old one had (its custom content, its dismiss
// handler, its action) is cleared here rather than carried over.
const replacing = {
  id: UPDATE_TOAST_ID,
  duration: Infinity,
  description: undefined,
  action: undefined,
  cancel: undefined,
  onDismiss: undefined,
} satisfies ExternalToast;
const plain = { ...replacing, jsx: undefined } as ExternalToast;
const custom = { ...replacing, type: "default" } as ExternalToast;

// The toast area draws no close button on custom toasts; the progress toast brings its own,
// which dismisses it like the toast area's would.
function Closable({ children }: { children: ReactNode }) {
  return (
    <div className="relative">
      {children}
      <button
        type="button"
        aria-label="Close toast"
        className="absolute -top-2 -left-2 flex size-5 items-center justify-center rounded-full border bg-background text-muted-foreground shadow-sm hover:text-foreground"
        onClick={() => toast.dismiss(UPDATE_TOAST_ID)}
      >
        <X className="size-3" />
      </button>
    </div>
  );
}

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

// Downloads, installs and relaunches; a failure is reported and offered for retry. Never throws.
export async function runUpdateInstall(update: Update): Promise<void> {
  const state = { cancelled: false, downloaded: 0, total: null as number | null, lastRedraw: 0 };

  const cancel = () => {
    if (state.cancelled) return;
    state.cancelled = true;
    toast.dismiss(UPDATE_TOAST_ID);
    update.close().catch(() => {});
  };
  const redraw = () => {
    if (state.cancelled) return;
    toast.custom(
      () => (
        <Closable>
          <UpdateProgressToast version={update.version} downloaded={state.downloaded} total={state.total} onCancel={cancel} />
        </Closable>
      ),
      { ...custom, onDismiss: cancel },
    );
  };

  try {
    redraw();
    await update.download((e) => {
      if (state.cancelled) return;
      switch (e.event) {
        case "Started":
          state.total = e.data.contentLength ?? null;
          redraw();
          break;
        case "Progress": {
          state.downloaded += e.data.chunkLength;
          const now = Date.now();
          if (now - state.lastRedraw > PROGRESS_REDRAW_MS) {
            state.lastRedraw = now;
            redraw();
          }
          break;
        }
        case "Finished":
          if (state.total !== null) state.downloaded = state.total;
          redraw();
          break;
      }
    });
    if (state.cancelled) return;

    toast.custom(
      () => (
        <div className="w-[var(--width,300px)] rounded-lg border bg-background p-3 shadow-lg">
          <div className="text-sm font-medium">{`Installing v${update.version}…`}</div>
          <div className="mt-1 text-xs text-muted-foreground">The app will restart automatically.</div>
        </div>
      ),
      custom,
    );
    await update.install();
    toast.success("Update installed", { ...plain, description: "Restarting…" });
    await relaunch();
  } catch (e) {
    if (state.cancelled) return;
    const message = messageOf(e);
    try {
      await invoke("report_update_error", { version: update.version, error: message });
    } catch {
      // Reporting is best effort; the user still gets the error toast.
    }
    toast.error("Update failed", {
      ...plain,
      description: message,
      action: {
        label: "Retry",
        onClick: (event) => {
          event.preventDefault(); // the toast under this id becomes the new run's progress
          void runUpdateInstall(update);
        },
      },
    });
  }
}
