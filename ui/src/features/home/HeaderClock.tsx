import { useSecond } from "@/lib";

import { useTickingText } from "./useTickingText";

// The header's live local date and time. It alone renders at each tick, not the screen around it.
export function HeaderClock() {
  const text = useTickingText<HTMLSpanElement>(new Date(useSecond()).toLocaleString());
  return <span ref={text} className="min-w-0 truncate text-sm text-muted-foreground" />;
}
