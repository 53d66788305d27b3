import { cn } from "@/components";

// A dimmed cover with a spinner and a message; by default over the whole window.
export function LoadingOverlay({ message = "Loading...", containerClassName }: { message?: string; containerClassName?: string }) {
  return (
    <div
      role="status"
      aria-live="polite"
      className={cn("fixed inset-0 z-50 flex flex-col items-center justify-center gap-3 bg-black/50 backdrop-blur-sm", containerClassName)}
    >
      <div className="size-10 animate-spin rounded-full border-4 border-dashed border-white" />
      {message && <p className="px-4 text-center text-sm font-medium text-white">{message}</p>}
    </div>
  );
}
