import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import { installFakeHost, removeFakeHost, type FakeHost } from "@/test/fakeHost";
import { fakeTimer, FakeTimerProvider } from "@/test/fakeTimer";

import { CloseGuardDialog } from "./CloseGuardDialog";
import { WARM_UP_TIMEOUT, warmUp } from "@/test/renderApp";

const DESCRIPTION = "You have an active timer running. Are you sure you want to quit? The timer will be stopped and saved.";

let host: FakeHost;
let log: string[];
let errors: ReturnType<typeof vi.spyOn>;

// The interface's modules are transformed once, under their own ceiling, before the first test.
beforeAll(warmUp, WARM_UP_TIMEOUT);
beforeEach(() => {
  host = installFakeHost();
  log = [];
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => removeFakeHost());

// Each native command answers from `outcomes` in turn ("ok" or a refusal text) and is logged.
function nativeOutcomes(outcomes: Record<string, string[]>) {
  for (const cmd of ["stop_timer", "force_exit_app"]) {
    host.handle(cmd, () => {
      log.push(cmd);
      const outcome = outcomes[cmd]?.shift() ?? "ok";
      if (outcome !== "ok") throw outcome;
      return null;
    });
  }
}

async function mount(stop: (note?: string) => Promise<boolean> = async () => true, isPaused = false) {
  const timer = fakeTimer({
    isActive: true,
    isPaused,
    stopTimer: async (note?: string) => {
      log.push(`stopTimer(${note})`);
      return stop(note);
    },
  });
  const view = render(
    <FakeTimerProvider timer={timer}>
      <CloseGuardDialog />
    </FakeTimerProvider>,
  );
  await waitFor(() => expect(host.callsOf("plugin:event|listen")).toHaveLength(1));
  return view;
}

const attemptClose = () => act(() => host.emit("attempt_close_while_running", null));

describe("close guard", () => {
  it.each([
    ["running", false, DESCRIPTION],
    ["paused", true, "You have a paused timer. Are you sure you want to quit? The timer will be stopped and saved."],
  ])("names the timer's state: %s", async (_state, isPaused, description) => {
    await mount(undefined, isPaused);
    attemptClose();
    expect(screen.getByRole("dialog")).toHaveAccessibleDescription(description);
  });

  it("opens one Active Session dialog for two close attempts; Cancel keeps the timer, the next attempt asks again", async () => {
    await mount();
    expect(screen.queryByRole("dialog")).toBeNull();
    attemptClose();
    attemptClose();
    expect(screen.getAllByRole("dialog")).toHaveLength(1);
    expect(screen.getByRole("heading", { name: "Active Session" })).toBeInTheDocument();
    expect(screen.getByText(DESCRIPTION)).toBeInTheDocument();
    const [cancel, quit] = ["Cancel", "Quit"].map((name) => screen.getByRole("button", { name }));
    expect(cancel.compareDocumentPosition(quit) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    fireEvent.click(cancel);
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    attemptClose();
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(log).toEqual([]);
  });

  it.each([
    // The native timer stopped by the controller's stop refuses a second stop: no failure.
    [
      "the stop succeeds",
      async () => true,
      { stop_timer: ["Timer is already stopped."] },
      ["stopTimer(App exited by user)", "stop_timer", "force_exit_app"],
      [],
    ],
    // The backend ended the timer before (its stop refused), the native one still runs: stopped here.
    ["the stop reports a failure", async () => false, {}, ["stopTimer(App exited by user)", "stop_timer", "force_exit_app"], []],
    [
      "the stop throws: the native stop backs it up",
      async () => Promise.reject(new Error("controller gone")),
      {},
      ["stopTimer(App exited by user)", "stop_timer", "force_exit_app"],
      ["Failed to stop timer gracefully:"],
    ],
    [
      "the stop throws and so does the native stop",
      async () => Promise.reject(new Error("controller gone")),
      { stop_timer: ["no timer"] },
      ["stopTimer(App exited by user)", "stop_timer", "force_exit_app"],
      ["Failed to stop timer gracefully:", "Failed to stop the native timer:"],
    ],
    [
      "the first exit fails: tried once more",
      async () => true,
      { force_exit_app: ["busy"] },
      ["stopTimer(App exited by user)", "stop_timer", "force_exit_app", "force_exit_app"],
      ["Failed to force exit:"],
    ],
  ])("Quit when %s", async (_what, stop, outcomes, calls, logged) => {
    nativeOutcomes(outcomes);
    await mount(stop);
    attemptClose();
    fireEvent.click(screen.getByRole("button", { name: "Quit" }));
    await waitFor(() => expect(log).toEqual(calls));
    await waitFor(() => expect(errors.mock.calls.map((c) => c[0])).toEqual(logged));
  });

  it("when both exits fail the dialog stays and Quit can be pressed again", async () => {
    nativeOutcomes({ force_exit_app: ["busy", "busy"] });
    await mount();
    attemptClose();
    fireEvent.click(screen.getByRole("button", { name: "Quit" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Quit" })).toBeEnabled());
    expect(log).toEqual(["stopTimer(App exited by user)", "stop_timer", "force_exit_app", "force_exit_app"]);
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Quit" }));
    await waitFor(() => expect(log.slice(4)).toEqual(["stopTimer(App exited by user)", "stop_timer", "force_exit_app"]));
  });

  it("a timer that ends otherwise (its session ended at the backend) closes the question; a close asked while one runs asks again", async () => {
    const timer = fakeTimer({ isActive: true });
    render(
      <FakeTimerProvider timer={timer}>
        <CloseGuardDialog />
      </FakeTimerProvider>,
    );
    await waitFor(() => expect(host.callsOf("plugin:event|listen")).toHaveLength(1));
    attemptClose();
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    timer.set({ isActive: false });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(timer.calls).toEqual([]);
    timer.set({ isPaused: true });
    attemptClose();
    expect(screen.getByRole("dialog")).toBeInTheDocument();
  });

  it.each([
    ["confirmed before", true],
    ["confirmed only after", false],
  ])("drops the subscription at unmount when the host %s", async (_what, confirmFirst) => {
    let confirm!: () => void;
    const confirmed = new Promise<void>((r) => (confirm = r));
    host.handle("plugin:event|listen", () => confirmed);
    const listen = host.listen.bind(host);
    let removed = 0;
    host.listen = async (event, fn) => {
      const unlisten = await listen(event, fn);
      return async () => {
        removed++;
        await unlisten();
      };
    };
    const view = render(
      <FakeTimerProvider timer={fakeTimer()}>
        <CloseGuardDialog />
      </FakeTimerProvider>,
    );
    if (confirmFirst) {
      confirm();
      // One macrotask turn drains the whole chain of promise callbacks behind the confirmation.
      await act(() => new Promise((r) => setTimeout(r, 0)));
      attemptClose();
      expect(screen.getByRole("dialog")).toBeInTheDocument();
    }
    view.unmount();
    if (!confirmFirst) {
      expect(removed).toBe(0);
      confirm();
    }
    await waitFor(() => expect(removed).toBe(1));
  });
});
