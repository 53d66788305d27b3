import { cn } from "@/components";
import { useElapsedTimeSource, useTimerState } from "@/features/timer";

import { formatClock } from "./time";
import { useLiveText } from "./useLiveText";

const SIZES = { sm: "text-lg", md: "text-2xl", lg: "text-4xl" } as const;

export function ElapsedTimeDisplay({ showLabels = true, size = "md" }: { showLabels?: boolean; size?: keyof typeof SIZES }) {
  const { isPaused } = useTimerState();
  const elapsed = useElapsedTimeSource();
  const clock = useLiveText<HTMLSpanElement>(elapsed.subscribe, () => formatClock(elapsed.get()));
  return (
    <div className="flex flex-col items-center gap-1">
      {showLabels && <span className="text-xs font-medium tracking-wide text-muted-foreground uppercase">Elapsed Time</span>}
      <div className="flex items-center gap-2">
        {/* A still dot: an animation would repaint the window at 60 Hz for as long as a timer runs.
            Hidden rather than removed while paused, so that the clock beside it stays put. */}
        <span aria-hidden className={cn("size-2 rounded-full bg-red-500", isPaused && "invisible")} />
        <span ref={clock} data-testid="elapsed-time" className={cn("font-mono font-bold tabular-nums", SIZES[size], isPaused && "opacity-50")} />
      </div>
      {/* The pill's row is kept while running too: pausing must not push the buttons below down. */}
      <div className="flex h-5 items-center">
        {isPaused && <span className="rounded-full bg-yellow-100 px-2.5 py-0.5 text-xs font-medium text-yellow-800">Paused</span>}
      </div>
    </div>
  );
}
