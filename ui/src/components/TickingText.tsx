import { Fragment } from "react";

// A text that changes every second (a clock, a running total), put in as a new text node at
// each change instead of edited in place. WebKit draws an inserted node with the rest of the
// page's next update, but an edited one makes it run its display link for several frames after
// every change: each edit would wake the window about twenty times a second.
export function TickingText({ text }: { text: string }) {
  return <Fragment key={text}>{text}</Fragment>;
}
