import { useLayoutEffect, useRef } from "react";

// For text that changes every second: the element's text, which React leaves alone, is written
// straight from the source's notifications, so a tick renders no component (no work for React,
// no garbage for the collector: the web page's whole cost of a tick is the text and its paint).
// Each change is a new text node rather than new data in the one shown: WebKit answers a change
// of a text node's data with a rendering update timed by the display's refresh (a frame timer
// started and stopped in the UI process around every tick), a new node is repainted the
// ordinary way. Written before the paint: at mount, at each render and at each notification.
export function useLiveText<T extends HTMLElement>(subscribe: (listener: () => void) => () => void, read: () => string) {
  const ref = useRef<T>(null);
  const readRef = useRef(read);
  readRef.current = read;
  const write = useRef(() => {
    const element = ref.current;
    if (!element) return;
    const text = readRef.current();
    if (element.textContent !== text) element.textContent = text;
  }).current;
  useLayoutEffect(write);
  useLayoutEffect(() => subscribe(write), [subscribe, write]);
  return ref;
}
