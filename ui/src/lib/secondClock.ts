// One 1 Hz tick for every clock on screen, due on the wall-clock second. Every listener hears
// the same tick in the same task, so React renders all the clocks together and the webview lays
// out and paints once a second rather than once per clock, at moments of their own. The timer
// runs only while someone listens.
//
// The listeners are called inside flushSync: the clocks' state changes render and commit at once,
// in the timer's task. Left to React's scheduler, each tick would be one more task posted through
// a MessageChannel, which WebKit carries through its network process: two messages between
// processes every second for a clock. The clocks hold their value in plain component state for
// the same reason: an external-store subscription adds a passive effect, and with it a scheduler
// task, to every commit that changes the value.
import { useEffect, useState } from "react";
import { flushSync } from "react-dom";

type Listener = () => void;

const listeners = new Set<Listener>();
let pending: ReturnType<typeof setTimeout> | undefined;
// The start of the second of the last tick, in milliseconds since the epoch.
let second = startOfSecond(Date.now());

function startOfSecond(ms: number): number {
  return ms - (((ms % 1000) + 1000) % 1000);
}

function schedule() {
  const now = Date.now();
  pending = setTimeout(tick, startOfSecond(now) + 1000 - now);
}

// A timer that fires a little early finds the same second and only waits for the rest of it.
function tick() {
  const current = startOfSecond(Date.now());
  schedule();
  if (current === second) return;
  second = current;
  flushSync(() => {
    for (const listener of [...listeners]) listener();
  });
}

// Calls the listener at each new wall-clock second; returns the unsubscribe.
export function onSecond(listener: Listener): () => void {
  if (listeners.size === 0) {
    second = startOfSecond(Date.now());
    schedule();
  }
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
    if (listeners.size === 0) {
      clearTimeout(pending);
      pending = undefined;
    }
  };
}

// The start of the current second (milliseconds since the epoch): the value of the last tick
// while the clock runs, the present second while nobody listens.
export function currentSecond(): number {
  if (listeners.size === 0) second = startOfSecond(Date.now());
  return second;
}

// The current second for a component, which renders again at each tick.
export function useSecond(): number {
  const [value, setValue] = useState(currentSecond);
  useEffect(() => {
    // A tick between the render and this subscription is not missed.
    setValue(currentSecond());
    return onSecond(() => setValue(second));
  }, []);
  return value;
}
