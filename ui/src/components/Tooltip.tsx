import { useCallback, useEffect, useLayoutEffect, useRef, useState, type FocusEvent, type ReactNode } from "react";
import { createPortal } from "react-dom";

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

// Distance kept from the window's edges, and between the trigger and its tooltip.
const EDGE = 4;
const GAP = 6;
// A pointer passing over a control on its way elsewhere raises nothing.
export const TOOLTIP_DELAY_MS = 500;

// Where a tooltip of the size `tip` goes for a trigger at `anchor` in a window of the size
// `view`: under the trigger and centred on it, above it when there is no room below, and moved
// sideways as far as needed to stay inside the window.
export function placeTooltip(
  anchor: Rect,
  tip: { width: number; height: number },
  view: { width: number; height: number },
): { left: number; top: number } {
  const centred = anchor.left + anchor.width / 2 - tip.width / 2;
  const left = Math.max(EDGE, Math.min(centred, view.width - EDGE - tip.width));
  const below = anchor.top + anchor.height + GAP;
  const top = below + tip.height <= view.height - EDGE ? below : Math.max(EDGE, anchor.top - GAP - tip.height);
  return { left, top };
}

// A modal dialog hides the rest of the page from assistive technology (aria-hidden on its
// siblings) while it dims it: a control under it has no label to show.
function hiddenByDialog(el: Element): boolean {
  return el.closest('[aria-hidden="true"], [inert]') !== null;
}

// Whether the control a tooltip wraps acts when pressed: not disabled, itself or by its
// aria-disabled mark.
function pressable(anchor: Element | null): boolean {
  const control = anchor?.firstElementChild;
  return !!control && !control.matches(":disabled, [aria-disabled='true']");
}

function focusVisible(target: Element): boolean {
  try {
    return target.matches(":focus-visible");
  } catch {
    return false;
  }
}

// A short label shown by the page itself next to a control when the pointer rests on it or the
// keyboard focuses it. The window's own tooltips are drawn by the toolkit where it likes, which
// at the edge of this narrow window is partly outside it; this one is placed inside.
export function Tooltip({ label, children }: { label: string; children: ReactNode }) {
  const [open, setOpen] = useState(false);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);
  const anchor = useRef<HTMLSpanElement>(null);
  const tip = useRef<HTMLDivElement>(null);
  const pending = useRef<number | undefined>(undefined);

  const [armed, setArmed] = useState(false);

  const show = (delayMs = TOOLTIP_DELAY_MS) => {
    window.clearTimeout(pending.current);
    setArmed(true);
    pending.current = window.setTimeout(() => {
      if (anchor.current && hiddenByDialog(anchor.current)) setArmed(false);
      else setOpen(true);
    }, delayMs);
  };
  const hide = useCallback(() => {
    window.clearTimeout(pending.current);
    setArmed(false);
    setOpen(false);
    setPlace(null);
  }, []);
  useEffect(() => () => window.clearTimeout(pending.current), []);

  // A dialog opened over the control (the quit dialog, say) while the pointer rests on it:
  // the pointer never leaves the control, yet its label must not stay drawn over the dialog's
  // dimmed background.
  useEffect(() => {
    if (!armed) return;
    const observer = new MutationObserver(() => {
      if (anchor.current && hiddenByDialog(anchor.current)) hide();
    });
    observer.observe(document.body, { subtree: true, attributes: true, attributeFilter: ["aria-hidden", "inert"] });
    return () => observer.disconnect();
  }, [armed, hide]);

  // Measured once drawn (hidden meanwhile), then placed.
  useLayoutEffect(() => {
    if (!open || !anchor.current || !tip.current) return;
    const size = tip.current.getBoundingClientRect();
    const view = { width: document.documentElement.clientWidth || window.innerWidth, height: window.innerHeight };
    setPlace(placeTooltip(anchor.current.getBoundingClientRect(), size, view));
  }, [open]);

  return (
    <span
      ref={anchor}
      className="inline-flex"
      onPointerEnter={() => show()}
      onPointerLeave={hide}
      // A press acts on the control, and its label is no longer needed. A disabled control does
      // nothing when pressed, and a person who presses it at once, before the pointer has rested,
      // would never learn why: its label is shown then, without the wait.
      onPointerDown={() => (pressable(anchor.current) ? hide() : show(0))}
      onFocus={(e: FocusEvent) => focusVisible(e.target) && show()}
      onBlur={hide}
      onKeyDown={(e) => e.key === "Escape" && hide()}
    >
      {children}
      {open &&
        createPortal(
          <div
            ref={tip}
            role="tooltip"
            className="pointer-events-none fixed z-50 max-w-[calc(100vw-0.5rem)] rounded-md bg-primary px-2 py-1 text-xs text-primary-foreground shadow-md select-none"
            style={place ? { left: place.left, top: place.top } : { left: 0, top: 0, visibility: "hidden" }}
          >
            {label}
          </div>,
          document.body,
        )}
    </span>
  );
}
