import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";

import { Button } from "./ui/Button";
import { Dialog, DialogContent, DialogTitle } from "./ui/Dialog";
import { placeTooltip, Tooltip, TOOLTIP_DELAY_MS } from "./Tooltip";

// The program's window is 350 x 600.
const VIEW = { width: 350, height: 600 };
const TIP = { width: 80, height: 24 };

describe("placeTooltip keeps the tooltip inside the window", () => {
  it.each([
    ["a trigger mid-window: under it, centred", { left: 150, top: 100, width: 20, height: 20 }, { left: 120, top: 126 }],
    ["a trigger at the right edge: moved left to 4 px from it", { left: 318, top: 8, width: 32, height: 32 }, { left: 266, top: 46 }],
    ["a trigger at the left edge: moved right to 4 px from it", { left: 0, top: 8, width: 20, height: 20 }, { left: 4, top: 34 }],
    ["a trigger at the foot: above it", { left: 150, top: 570, width: 20, height: 24 }, { left: 120, top: 540 }],
  ])("%s", (_what, anchor, place) => {
    expect(placeTooltip(anchor, TIP, VIEW)).toEqual(place);
  });

  it("a tooltip wider than the window starts at its left edge", () => {
    expect(placeTooltip({ left: 300, top: 0, width: 20, height: 20 }, { width: 400, height: 20 }, VIEW).left).toBe(4);
  });
});

describe("Tooltip", () => {
  afterEach(() => vi.useRealTimers());

  const hoverTarget = () => screen.getByRole("button", { name: "Coming soon" }).parentElement!;

  it("shows its label after the pointer rests on a disabled control, and hides it when the pointer leaves", () => {
    vi.useFakeTimers();
    render(
      <Tooltip label="Coming soon">
        <Button disabled aria-label="Coming soon">
          x
        </Button>
      </Tooltip>,
    );
    // No toolkit tooltip besides this one.
    expect(document.querySelector("[title]")).toBeNull();
    fireEvent.pointerEnter(hoverTarget());
    act(() => vi.advanceTimersByTime(TOOLTIP_DELAY_MS - 1));
    expect(screen.queryByRole("tooltip")).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getByRole("tooltip")).toHaveTextContent("Coming soon");
    fireEvent.pointerLeave(hoverTarget());
    expect(screen.queryByRole("tooltip")).toBeNull();
  });

  // A person who reaches a disabled control and presses it at once, before the pointer has
  // rested: the press does nothing, and the label says why, at once and while the pointer stays.
  it("a disabled control pressed before the pointer rests on it shows its label at once, and keeps it", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const user = userEvent.setup({ advanceTimers: (ms) => vi.advanceTimersByTime(ms) });
    render(
      <Tooltip label="Coming soon">
        <Button disabled aria-label="Coming soon">
          x
        </Button>
      </Tooltip>,
    );
    const control = screen.getByRole("button", { name: "Coming soon" });
    await user.hover(control);
    await user.pointer({ keys: "[MouseLeft]", target: control });
    expect(screen.getByRole("tooltip")).toHaveTextContent("Coming soon");
    act(() => vi.advanceTimersByTime(TOOLTIP_DELAY_MS * 4));
    expect(screen.getByRole("tooltip")).toHaveTextContent("Coming soon");
    await user.unhover(control);
    expect(screen.queryByRole("tooltip")).toBeNull();
  });

  it("a pointer that passes by, or presses, raises nothing", () => {
    vi.useFakeTimers();
    const onClick = vi.fn();
    render(
      <Tooltip label="Refresh">
        <Button aria-label="Refresh" onClick={onClick}>
          r
        </Button>
      </Tooltip>,
    );
    const target = screen.getByRole("button", { name: "Refresh" }).parentElement!;
    fireEvent.pointerEnter(target);
    fireEvent.pointerLeave(target);
    fireEvent.pointerEnter(target);
    fireEvent.pointerDown(target);
    act(() => vi.advanceTimersByTime(TOOLTIP_DELAY_MS * 2));
    expect(screen.queryByRole("tooltip")).toBeNull();
  });

  // The quit dialog opens over the page while the pointer rests on a control: the pointer never
  // leaves it, yet no label may stay drawn over the dialog's dimmed background.
  it.each([
    ["a dialog opened while the label shows", TOOLTIP_DELAY_MS],
    ["a dialog opened before the label's delay ran out", TOOLTIP_DELAY_MS / 2],
  ])("%s takes the label away", async (_what, before) => {
    vi.useFakeTimers();
    const page = (dialogOpen: boolean) => (
      <>
        <Tooltip label="Coming soon">
          <Button disabled aria-label="Coming soon">
            x
          </Button>
        </Tooltip>
        <Dialog open={dialogOpen}>
          <DialogContent aria-describedby={undefined}>
            <DialogTitle>Active Session</DialogTitle>
          </DialogContent>
        </Dialog>
      </>
    );
    const { rerender } = render(page(false));
    fireEvent.pointerEnter(hoverTarget());
    act(() => vi.advanceTimersByTime(before));
    rerender(page(true));
    // The dialog marks the rest of the page hidden; that change is observed as a microtask.
    await act(async () => vi.advanceTimersByTime(TOOLTIP_DELAY_MS * 2));
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    expect(document.querySelector("[role=tooltip]")).toBeNull();
  });
});
