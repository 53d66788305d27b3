import { Briefcase, Pause, Pencil, PlayCircle, Square, User, WifiOff } from "lucide-react";

import { Badge, Button, Card, Separator, Tooltip } from "@/components";
import { useTimerState, type ActiveTimer, type ServerTimer } from "@/features/timer";

import { ElapsedTimeDisplay } from "./ElapsedTimeDisplay";
import { LoadingOverlay } from "./LoadingOverlay";
import { TimeSummaryPanel } from "./TimeSummaryPanel";

// A timer from the offline queue or from ActiveTimer carries no task, project or client.
function named(timer: ActiveTimer, key: "task" | "project" | "client"): string | undefined {
  const ref = key in timer ? (timer as ServerTimer)[key] : undefined;
  return ref?.name || undefined;
}

// The controller reports its own failures; a rejection here has nothing left to tell.
const quietly = (action: () => Promise<unknown>) => () => void action().catch(() => {});

export function ActiveTimerCard() {
  const { activeTimer, isPaused, isOnline, isStoppingTimer, isTogglingTimer, pauseTimer, resumeTimer, stopTimer } = useTimerState();
  if (!activeTimer) return <TimeSummaryPanel />;

  const task = named(activeTimer, "task");
  const project = named(activeTimer, "project");
  const client = named(activeTimer, "client");
  const note = activeTimer.note;

  return (
    <div className="relative flex flex-col gap-3">
      {isStoppingTimer && <LoadingOverlay message="Clocking Out..." containerClassName="absolute z-10 rounded-xl bg-black/40" />}
      {!isOnline && (
        <div className="flex items-center gap-2 rounded-md bg-destructive px-3 py-1.5 text-sm font-medium text-white">
          <WifiOff className="size-4 shrink-0" />
          Offline Mode
        </div>
      )}
      <Card className="gap-4 px-4 py-4">
        <ElapsedTimeDisplay size="lg" />
        <div className="grid grid-cols-2 gap-2">
          {isPaused ? (
            <Button disabled={isTogglingTimer} onClick={quietly(resumeTimer)}>
              <PlayCircle />
              Resume
            </Button>
          ) : (
            <Button variant="outline" disabled={isTogglingTimer} onClick={quietly(pauseTimer)}>
              <Pause />
              Pause
            </Button>
          )}
          <Button variant="destructive" onClick={quietly(() => stopTimer())}>
            <Square />
            Stop
          </Button>
        </div>
      </Card>
      <Card className="gap-3 px-4 py-4">
        <div className="flex min-w-0 flex-col gap-1">
          <span className="text-xs font-medium text-muted-foreground">Task</span>
          <span className="truncate font-semibold" title={task}>
            {task ?? "Untitled Task"}
          </span>
        </div>
        {(project || client) && (
          <div data-testid="timer-badges" className="flex min-w-0 flex-wrap gap-1.5">
            {project && (
              <Badge variant="secondary" title={project}>
                <Briefcase />
                <span className="truncate">{project}</span>
              </Badge>
            )}
            {client && (
              <Badge variant="outline" title={client}>
                <User />
                <span className="truncate">{client}</span>
              </Badge>
            )}
          </div>
        )}
        <Separator />
        <div className="flex flex-col gap-1">
          <div className="flex items-center justify-between">
            <span className="text-xs font-medium text-muted-foreground">Note</span>
            <Tooltip label="Coming soon">
              <Button variant="ghost" size="icon" className="size-6" disabled aria-label="Coming soon">
                <Pencil />
              </Button>
            </Tooltip>
          </div>
          {note ? (
            <p className="text-sm italic [overflow-wrap:anywhere]">{note}</p>
          ) : (
            <p className="text-sm text-muted-foreground">No note for this session.</p>
          )}
        </div>
      </Card>
    </div>
  );
}
