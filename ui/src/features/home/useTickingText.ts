import { useLayoutEffect, useRef } from "react";

// For text that changes every second: the element's text, which React leaves alone, is written
// as a new text node each time rather than by changing the data of the one shown. WebKit answers
// a change of a text node's data with a rendering update timed by the display's refresh (a frame
// timer started and stopped in the UI process around every tick); a new node is repainted the
// ordinary way. Written before the paint, in a layout effect.
export function useTickingText<T extends HTMLElement>(text: string) {
  const ref = useRef<T>(null);
  useLayoutEffect(() => {
    if (ref.current) ref.current.textContent = text;
  }, [text]);
  return ref;
}
