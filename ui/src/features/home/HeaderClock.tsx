import { useSecond } from "@/lib";

// The header's live local date and time. It alone renders at each tick, not the screen around it.
export function HeaderClock() {
  const second = useSecond();
  return <span className="min-w-0 truncate text-sm text-muted-foreground">{new Date(second).toLocaleString()}</span>;
}
