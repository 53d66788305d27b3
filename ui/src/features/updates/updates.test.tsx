import { act, fireEvent, render, screen } from "@testing-library/react";
import { toast, Toaster } from "sonner";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import { FAKE_HOST_VERSION, installFakeHost, type FakeHost } from "@/test/fakeHost";

import { resetUpdateCheckForTests, UpdateNotifier } from "./UpdateNotifier";
import { WARM_UP_TIMEOUT, warmUp } from "@/test/renderApp";

const HANDLE = { rid: 11, available: true, currentVersion: FAKE_HOST_VERSION, version: "3.0.3", date: null, body: null, rawJson: {} };
const TEN_MB = 10_485_760;

interface Download {
  channel: string;
  resolve: (rid: number) => void;
  reject: (text: string) => void;
}

let host: FakeHost;
let downloads: Download[];

const flush = () => act(async () => void (await vi.advanceTimersByTimeAsync(0)));
const later = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
// The toast area applies each toast change on a zero-delay timer.
// A dismissed toast leaves in steps (a frame, then its exit animation), each scheduled by
// the one before, so time advances in several acts.
const settle = async () => {
  for (let i = 0; i < 6; i++) await later(100);
};
const send = (payload: unknown) =>
  act(async () => {
    host.emit(downloads.at(-1)!.channel, payload);
    await vi.advanceTimersByTimeAsync(0);
  });
const started = (contentLength: number | null) => send({ event: "Started", data: { contentLength } });
const progress = (chunkLength: number) => send({ event: "Progress", data: { chunkLength } });
const caption = () => screen.getByText(/MB/).textContent;

async function mountWithOffer(handle: unknown = HANDLE) {
  host.handle("plugin:updater|check", () => handle);
  render(
    <>
      <Toaster closeButton richColors />
      <UpdateNotifier />
    </>,
  );
  await flush();
}

async function startInstall() {
  await mountWithOffer();
  fireEvent.click(screen.getByText("Install & Restart"));
  await flush();
}

// The interface's modules are transformed once, under their own ceiling, before the first test.
beforeAll(warmUp, WARM_UP_TIMEOUT);
beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date("2026-12-14T12:00:00Z"));
  resetUpdateCheckForTests();
  host = installFakeHost();
  downloads = [];
  host.handle(
    "plugin:updater|download",
    (args) => new Promise((resolve, reject) => downloads.push({ channel: args.onEvent as string, resolve, reject })),
  );
});
afterEach(async () => {
  await act(async () => {
    toast.dismiss();
    await vi.advanceTimersByTimeAsync(1000);
  });
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("update notifier", () => {
  it("shows nothing and writes nothing when no update is offered, and checks once per page", async () => {
    const error = vi.spyOn(console, "error");
    await mountWithOffer(null);
    render(<UpdateNotifier />);
    await flush();
    expect(host.callsOf("plugin:updater|check")).toHaveLength(1);
    expect(screen.queryByText(/Update/)).toBeNull();
    expect(error).not.toHaveBeenCalled();
  });

  it("writes a failed check to the console only", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    host.refuse("plugin:updater|check", "could not fetch the update manifest: 500 Internal Server Error");
    render(<UpdateNotifier />);
    await flush();
    expect(error).toHaveBeenCalledWith("[updater] check failed:", "could not fetch the update manifest: 500 Internal Server Error");
  });

  it("offers the update, shows the download's progress, installs and relaunches", async () => {
    await mountWithOffer();
    expect(screen.getByText("Update v3.0.3 available")).toBeInTheDocument();
    expect(screen.getByText("Restart the app to get the latest version.")).toBeInTheDocument();
    fireEvent.click(screen.getByText("Install & Restart"));
    await flush();
    expect(screen.getByText("Downloading v3.0.3…")).toBeInTheDocument();
    expect(caption()).toBe("0.0 MB downloaded");
    expect(host.callsOf("plugin:updater|download")).toEqual([{ rid: 11, onEvent: downloads[0].channel }]);

    await started(TEN_MB);
    expect(caption()).toBe("0% — 0.0 / 10.0 MB");
    await progress(TEN_MB / 4);
    expect(caption()).toBe("25% — 2.5 / 10.0 MB");
    await settle(); // the clicked offer's own removal would have taken the progress toast by now
    expect(screen.getByText("Downloading v3.0.3…")).toBeInTheDocument();
    await send({ event: "Finished" });
    expect(caption()).toBe("100% — 10.0 / 10.0 MB");
    expect(screen.getByTestId("update-progress-fill")).toHaveStyle({ width: "100%" });

    let finishInstall!: () => void;
    host.handle("plugin:updater|install", () => new Promise<null>((r) => (finishInstall = () => r(null))));
    await act(async () => downloads[0].resolve(12));
    await flush();
    expect(screen.getByText("Installing v3.0.3…")).toBeInTheDocument();
    expect(screen.getByText("The app will restart automatically.")).toBeInTheDocument();
    expect(screen.queryByText("Cancel")).toBeNull();
    expect(host.callsOf("plugin:updater|install")).toEqual([{ rid: 11, bytesRid: 12 }]);

    await act(async () => finishInstall());
    await flush();
    expect(screen.getByText("Update installed")).toBeInTheDocument();
    expect(screen.getByText("Restarting…")).toBeInTheDocument();
    expect(host.callsOf("plugin:process|restart")).toHaveLength(1);
    expect(host.callsOf("report_update_error")).toHaveLength(0);
  });

  it("counts up in tenths of a MB with a pulsing bar when no length is announced", async () => {
    await startInstall();
    await started(null);
    expect(caption()).toBe("0.0 MB downloaded");
    expect(screen.getByTestId("update-progress-fill")).toHaveClass("animate-pulse");
    await progress(104_858);
    expect(caption()).toBe("0.1 MB downloaded");
    await later(151);
    await progress(104_858);
    expect(caption()).toBe("0.2 MB downloaded");
    await send({ event: "Finished" });
    expect(caption()).toBe("0.2 MB downloaded");
    expect(screen.getByTestId("update-progress-fill")).toHaveClass("animate-pulse");
  });

  it("redraws for progress at most once per 150 ms, always for start and finish", async () => {
    await startInstall();
    await started(TEN_MB);
    const custom = vi.spyOn(toast, "custom");
    await progress(TEN_MB / 10);
    expect(caption()).toBe("10% — 1.0 / 10.0 MB");
    for (let i = 0; i < 5; i++) {
      await later(30);
      await progress(TEN_MB / 10);
    }
    expect(caption()).toBe("10% — 1.0 / 10.0 MB"); // 150 ms have passed, not more
    await later(1);
    await progress(TEN_MB / 10);
    expect(caption()).toBe("70% — 7.0 / 10.0 MB");
    expect(custom).toHaveBeenCalledTimes(2);
    await send({ event: "Finished" });
    expect(caption()).toBe("100% — 10.0 / 10.0 MB");
    expect(custom).toHaveBeenCalledTimes(3);
  });

  it.each([
    ["its Cancel button", () => fireEvent.click(screen.getByText("Cancel"))],
    ["the toast's close button", () => fireEvent.click(screen.getByRole("button", { name: "Close toast" }))],
  ])("cancels through %s: the update is closed and its failure is not reported", async (_, cancel) => {
    await startInstall();
    await started(TEN_MB);
    await progress(1_000_000);
    act(() => cancel());
    await settle();
    expect(screen.queryByText("Downloading v3.0.3…")).toBeNull();
    expect(host.callsOf("plugin:resources|close")).toEqual([{ rid: 11 }]);
    await progress(1_000_000); // late events change nothing
    await act(async () => downloads[0].reject("the download was cancelled"));
    await settle();
    expect(screen.queryByText("Update failed")).toBeNull();
    expect(screen.queryByText(/Downloading|Installing/)).toBeNull();
    expect(host.callsOf("report_update_error")).toHaveLength(0);
    expect(host.callsOf("plugin:updater|install")).toHaveLength(0);
  });

  it("reports a failed install and retries from zero on the same update", async () => {
    await startInstall();
    await started(TEN_MB);
    await send({ event: "Finished" });
    host.refuse("plugin:updater|install", "the program file /opt/tarnu/tarnu-desktop is not writable: Permission denied");
    await act(async () => downloads[0].resolve(12));
    await flush();
    expect(screen.getByText("Update failed")).toBeInTheDocument();
    expect(screen.getByText("the program file /opt/tarnu/tarnu-desktop is not writable: Permission denied")).toBeInTheDocument();
    expect(host.callsOf("report_update_error")).toEqual([
      { version: "3.0.3", error: "the program file /opt/tarnu/tarnu-desktop is not writable: Permission denied" },
    ]);
    expect(host.callsOf("plugin:process|restart")).toHaveLength(0);

    fireEvent.click(screen.getByText("Retry"));
    await flush();
    await later(300);
    expect(screen.queryByText("Update failed")).toBeNull();
    expect(screen.getByText("Downloading v3.0.3…")).toBeInTheDocument();
    expect(caption()).toBe("0.0 MB downloaded");
    expect(downloads).toHaveLength(2);
    expect(host.callsOf("plugin:updater|download")[1]).toEqual({ rid: 11, onEvent: downloads[1].channel });
    await started(TEN_MB);
    expect(caption()).toBe("0% — 0.0 / 10.0 MB");
  });
});
