import { act, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it } from "vitest";

import { Dialog, DialogContent, DialogTitle } from "@/components";

import { useDialogShown } from "./useDialogShown";

function Probe({ modal }: { modal: boolean }) {
  const [open, setOpen] = useState(false);
  const shown = useDialogShown();
  return (
    <>
      <output data-testid="shown">{String(shown)}</output>
      <button onClick={() => setOpen((o) => !o)}>toggle</button>
      <Dialog open={open} onOpenChange={setOpen} modal={modal}>
        <DialogContent aria-describedby={undefined}>
          <DialogTitle>Title</DialogTitle>
        </DialogContent>
      </Dialog>
    </>
  );
}

describe("useDialogShown", () => {
  it.each([true, false])("follows a dialog opened and closed (modal %s)", async (modal) => {
    render(<Probe modal={modal} />);
    const shown = () => screen.getByTestId("shown").textContent;
    expect(shown()).toBe("false");
    await act(async () => screen.getByText("toggle").click());
    expect(shown()).toBe("true");
    await act(async () => screen.getByText("toggle", { selector: "button" }).click());
    expect(shown()).toBe("false");
  });
});
