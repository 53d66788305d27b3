import { currentSecond, onSecond } from "@/lib";

import { useLiveText } from "./useLiveText";

const readClock = () => new Date(currentSecond()).toLocaleString();

// The header's live local date and time. Each tick writes its text; nothing renders.
export function HeaderClock() {
  const text = useLiveText<HTMLSpanElement>(onSecond, readClock);
  return <span ref={text} className="min-w-0 truncate text-sm text-muted-foreground" />;
}
