import { fireEvent, screen, waitFor } from "@testing-library/react";
import { toast } from "sonner";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import type { TimerContextValue } from "@/features/timer";
import { FAKE_HOST_VERSION } from "@/test/fakeHost";
import { startServer, type RecordedRequest, type TestServer } from "@/test/httpServer";
import { renderApp, WARM_UP_TIMEOUT, warmUpScreens } from "@/test/renderApp";
import { DEMO_USER as ME } from "@/test/users";

const EMPTY_HISTORY = { getTimerHistory: { timers: [], totalCount: 0, __typename: "TimerHistoryResponse" } };
const RUNNING = { id: "s1", status: "ACTIVE", note: "" };

let server: TestServer;
let log: string[];
const opOf = (r: RecordedRequest) => (r.json as { operationName: string }).operationName;

beforeAll(warmUpScreens, WARM_UP_TIMEOUT);
beforeEach(async () => {
  log = [];
  server = await startServer((req) => {
    const op = opOf(req);
    log.push(op);
    if (op === "Me") return { body: { data: { me: ME } } };
    if (op === "Logout") return { body: { data: { logout: true } } };
    return { body: { data: EMPTY_HISTORY } };
  });
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => server.close());

async function openSheet(timer: Partial<TimerContextValue>, stopResult = true, store?: Record<string, unknown>) {
  const app = await renderApp(server.url, {
    store,
    signedIn: true,
    timer: {
      stopTimer: async (...args: unknown[]) => {
        log.push(`stopTimer(${args.join(",")})`);
        return stopResult;
      },
      ...timer,
    },
    prepare: ({ lib }) => void vi.spyOn(lib.authClient, "signOut").mockResolvedValue({ data: {}, error: null }),
  });
  fireEvent.click(await screen.findByRole("button", { name: "Settings" }));
  expect(await screen.findByRole("dialog")).toBeInTheDocument();
  return app;
}

describe("settings sheet", () => {
  it("shows the version and closes with its close button and with Escape", async () => {
    await openSheet({});
    expect(await screen.findByText(`v${FAKE_HOST_VERSION}`)).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    fireEvent.keyDown(await screen.findByRole("dialog"), { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  });

  it.each([
    ["no timer", {}, []],
    ["a running timer", { isActive: true, activeTimer: RUNNING }, ["stopTimer()"]],
    ["a paused timer", { isPaused: true, activeTimer: RUNNING }, ["stopTimer()"]],
  ])("Sign Out with %s stops it first, then signs out", async (_what, timer, stops) => {
    const { router } = await openSheet(timer);
    log.length = 0;
    fireEvent.click(screen.getByRole("button", { name: "Sign Out" }));
    await waitFor(() => expect(router.state.location.pathname).toBe("/auth/login"));
    expect(log.filter((e) => e !== "TimerHistory")).toEqual([...stops, "Logout"]);
  });

  // Offline the stop is only queued: the session it needs is kept, sealed, and the Logout waits
  // with it; so it does online when the stop was queued behind work the backend has not taken yet
  // (a pause given offline, the backend failing since), and when screenshots of the user wait for
  // the backend (their uploads failing), or their queue cannot be read. Otherwise both go at once
  // and nothing is kept.
  const stopQueuedBehind = {
    timerQueue: JSON.stringify([
      {
        id: "s1",
        action: "STOPPED",
        startTime: "2026-03-02T08:10:00.000Z",
        attempts: 0,
        totalSeconds: 60,
        origin: "server",
        userId: "u1",
        serverStatus: "ACTIVE",
        actions: [
          { action: "PAUSED", at: "2026-03-02T08:05:00.000Z" },
          { action: "STOPPED", at: "2026-03-02T08:10:00.000Z" },
        ],
      },
    ]),
  };
  it.each<[string, boolean, Record<string, unknown> | undefined, number | "refused", string[], number]>([
    ["offline", false, undefined, 0, [], 1],
    ["online", true, undefined, 0, ["Logout"], 0],
    ["online, the stop queued behind offline work", true, stopQueuedBehind, 0, [], 1],
    ["online, 7 screenshots not taken by the backend", true, undefined, 7, [], 1],
    ["online, the screenshots' queue unreadable", true, undefined, "refused", [], 1],
  ])("Sign Out with a running timer, %s", async (_what, isOnline, store, unsent, logouts, kept) => {
    const { router, host, lib } = await openSheet({ isActive: true, activeTimer: RUNNING, isOnline }, true, store);
    host.handle("count_unsynced_screenshots_cmd", ({ userId }) => {
      expect(userId).toBe("u1");
      if (unsent === "refused") throw "Failed to count unsynced screenshots: database is locked";
      return unsent;
    });
    log.length = 0;
    fireEvent.click(screen.getByRole("button", { name: "Sign Out" }));
    await waitFor(() => expect(router.state.location.pathname).toBe("/auth/login"));
    expect(log.filter((e) => e !== "TimerHistory")).toEqual(["stopTimer()", ...logouts]);
    expect(host.saved.accessToken).toBeUndefined();
    const sessions = await lib.signedOutSessions();
    expect(sessions.map((k) => [k.userId, k.token])).toEqual(kept ? [["u1", "session-token"]] : []);
    expect(JSON.stringify(host.saved)).not.toContain("session-token");
    expect(lib.authClient.signOut).toHaveBeenCalledTimes(kept ? 0 : 1);
  });

  // A queue that cannot be read may hold a stop that needs the session: it is kept, and the
  // Logout waits with it, as for a stop queued behind offline work.
  it("Sign Out online when the queue cannot be read keeps the session", async () => {
    const { router, host, lib } = await openSheet({ isActive: true, activeTimer: RUNNING, isOnline: true });
    let refused = 0;
    host.handle("plugin:store|get", ({ key }) => {
      const k = key as string;
      if (k === "timerQueue" && refused++ === 0) throw "Failed to read store.json: Input/output error (os error 5)";
      return host.store.has(k) ? [structuredClone(host.store.get(k)), true] : [null, false];
    });
    log.length = 0;
    fireEvent.click(screen.getByRole("button", { name: "Sign Out" }));
    await waitFor(() => expect(router.state.location.pathname).toBe("/auth/login"));
    expect(log.filter((e) => e !== "TimerHistory")).toEqual(["stopTimer()"]);
    const sessions = await lib.signedOutSessions();
    expect(sessions.map((k) => [k.userId, k.token])).toEqual([["u1", "session-token"]]);
    expect(lib.authClient.signOut).not.toHaveBeenCalled();
  });

  // The kept session is what carries the stop to the backend: a kill between the two writes must
  // find the stop on disk, whatever the screen held. Here the screen's stop queued nothing (the
  // kept server timer had not joined the queue yet).
  it("Sign Out offline stores the stop of the user's open timers before the session is kept", async () => {
    const { router, host } = await openSheet({ isActive: true, activeTimer: RUNNING, isOnline: false });
    const kept = { id: "s1", action: "ACTIVE", startTime: "2026-03-02T08:00:00.000Z", attempts: 0, totalSeconds: 0, origin: "server", userId: "u1" };
    host.store.set("OnlineData", JSON.stringify(kept));
    const snapshots: Record<string, unknown>[] = [];
    host.handle("plugin:store|save", () => {
      host.saved = Object.fromEntries(host.store);
      snapshots.push(host.saved);
      return null;
    });
    fireEvent.click(screen.getByRole("button", { name: "Sign Out" }));
    await waitFor(() => expect(router.state.location.pathname).toBe("/auth/login"));
    const first = snapshots.find((snap) => snap.signedOutSessions !== undefined);
    expect(first).toBeDefined();
    const queued = JSON.parse(first!.timerQueue as string) as { id: string; action: string }[];
    expect(queued).toEqual([expect.objectContaining({ id: "s1", action: "STOPPED", origin: "server" })]);
  });

  // The timer controller says that the timer stopped, and the session that the user has signed
  // out: the two toasts come together and must stand one above the other, the earlier one not a
  // strip behind the later.
  it("Sign Out with a running timer shows the stop's toast and the sign-out's, both whole", async () => {
    const { router } = await openSheet({
      isActive: true,
      activeTimer: RUNNING,
      stopTimer: async () => {
        toast.success("Timer stopped successfully!");
        return true;
      },
    });
    fireEvent.click(screen.getByRole("button", { name: "Sign Out" }));
    await waitFor(() => expect(router.state.location.pathname).toBe("/auth/login"));
    const toasts = await waitFor(() => {
      const shown = [...document.querySelectorAll("[data-sonner-toast]")];
      expect(shown.map((t) => t.textContent)).toEqual(["You have been logged out.", "Timer stopped successfully!"]);
      return shown;
    });
    for (const t of toasts) {
      expect(t).toHaveAttribute("data-visible", "true");
      // Drawn at its own height and place, not folded behind the front toast.
      expect(t).toHaveAttribute("data-expanded", "true");
    }
  });

  it("a failed stop cancels the sign-out with a toast, signed in and the sheet open", async () => {
    const { router } = await openSheet({ isActive: true, activeTimer: RUNNING }, false);
    log.length = 0;
    fireEvent.click(screen.getByRole("button", { name: "Sign Out" }));
    expect(await screen.findByText("Sign out cancelled so your timer isn't left running.")).toBeInTheDocument();
    expect(log).toEqual(["stopTimer()"]);
    expect(router.state.location.pathname).toBe("/");
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Sign Out" })).toBeEnabled();
  });
});
