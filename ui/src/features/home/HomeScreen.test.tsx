import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import type { ServerTimer } from "@/features/timer";
import { startServer, type RecordedRequest, type Reply, type TestServer } from "@/test/httpServer";
import { renderApp, WARM_UP_TIMEOUT, warmUpScreens, type RenderAppOptions } from "@/test/renderApp";

import { historyRange } from "./time";
import { DEMO_USER as ME } from "@/test/users";

type Range = "today" | "thisWeek" | "lastWeek";
let server: TestServer;
let history: Record<Range, () => Reply | Promise<Reply>>;

const historyReply = (timers: { totalSeconds?: unknown; status: string }[]): Reply => ({
  body: {
    data: {
      getTimerHistory: {
        timers: timers.map((t, i) => ({ id: `t${i}-${Math.random()}`, startTime: null, lastResumedAt: null, __typename: "Timer", ...t })),
        totalCount: timers.length,
        __typename: "TimerHistoryResponse",
      },
    },
  },
});

interface HistoryVars {
  dto: { startDate: string; endDate: string; limit: number };
}
const opOf = (r: RecordedRequest) => (r.json as { operationName: string }).operationName;
const historyRequests = () =>
  server.requests.filter((r) => opOf(r) === "TimerHistory").map((r) => (r.json as { variables: HistoryVars }).variables.dto);

// Which tile a request is for, told by the bounds it carries.
function rangeOf(dto: HistoryVars["dto"]): Range {
  if (dto.endDate === historyRange("today", new Date()).endDate) return "today";
  if (dto.startDate === historyRange("lastWeek", new Date()).startDate) return "lastWeek";
  return "thisWeek";
}

beforeAll(warmUpScreens, WARM_UP_TIMEOUT);
beforeEach(async () => {
  history = { today: () => historyReply([]), thisWeek: () => historyReply([]), lastWeek: () => historyReply([]) };
  server = await startServer((req) => {
    const op = opOf(req);
    if (op === "Me") return { body: { data: { me: ME } } };
    if (op === "TimerHistory") return history[rangeOf((req.json as { variables: HistoryVars }).variables.dto)]();
    return { body: { data: null, errors: [{ message: `unexpected ${op}` }] } };
  });
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(async () => {
  vi.useRealTimers();
  await server.close();
});

// vi.waitFor moves faked clocks on by its interval at each try: 10 s at most stays inside the minute.
const SLOW = { timeout: 10000, interval: 50 };

const open = (options: RenderAppOptions = {}) => renderApp(server.url, { signedIn: true, ...options });
const tile = (label: string) => screen.getByText(label).parentElement!;

describe("time summary", () => {
  it("shows placeholders while loading, then each range's total; a failed range with nothing known has no figure", async () => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    history.today = async () => {
      await held;
      return historyReply([
        { totalSeconds: 3600, status: "STOPPED" },
        { totalSeconds: "120", status: "ACTIVE" },
      ]);
    };
    history.thisWeek = async () => {
      await held;
      return historyReply([{ totalSeconds: 7500, status: "STOPPED" }, { status: "PAUSED" }]);
    };
    history.lastWeek = async () => {
      await held;
      return { body: { data: null, errors: [{ message: "boom" }] } };
    };
    await open();
    expect(await screen.findByText("Ready to clock in?")).toBeInTheDocument();
    await waitFor(() => expect(screen.getAllByTestId("summary-loading")).toHaveLength(3));
    release();
    await waitFor(() => expect(screen.queryAllByTestId("summary-loading")).toHaveLength(0));
    expect(tile("Today")).toHaveTextContent(/^Today1h 2m$/);
    expect(tile("This week")).toHaveTextContent(/^This week2h 5m$/);
    // Nothing known of last week: no figure at all rather than a zero nobody measured.
    expect(tile("Last week")).toHaveTextContent(/^Last week—$/);
    expect(tile("Last week")).toHaveAttribute("data-state", "unavailable");
    expect(historyRequests().map((d) => d.limit)).toEqual([500, 500, 500]);
  });

  it("an unreachable history with nothing known reads as unavailable, not 0h 0m", async () => {
    history.today = () => ({ status: 500, body: "down" });
    await open();
    await waitFor(() => expect(tile("Today")).toHaveTextContent(/^Today—$/));
    expect(screen.getByText("Offline: last known totals, with the time tracked here since.")).toBeInTheDocument();
    expect(tile("This week")).toHaveAttribute("data-state", "current");
  });

  it("asks again each minute for this week only, and adds a running timer's time since its result", async () => {
    vi.useFakeTimers({ toFake: ["Date", "setInterval", "clearInterval"] });
    vi.setSystemTime(new Date("2026-03-30T09:00:00+02:00"));
    history.today = () => historyReply([{ totalSeconds: "3540", status: "ACTIVE" }]);
    await open();
    await vi.waitFor(() => expect(historyRequests().map(rangeOf).sort()).toEqual(["lastWeek", "thisWeek", "today"]), SLOW);
    await vi.waitFor(() => expect(tile("Today")).toHaveTextContent(/^Today59m$/), SLOW);
    await act(() => vi.advanceTimersByTimeAsync(60000));
    await vi.waitFor(() => expect(historyRequests()).toHaveLength(4), SLOW);
    const byRange = (r: Range) => historyRequests().filter((d) => rangeOf(d) === r);
    expect([byRange("today").length, byRange("lastWeek").length]).toEqual([1, 1]);
    const [before, after] = byRange("thisWeek").map((d) => Date.parse(d.endDate));
    expect(after - before).toBeGreaterThanOrEqual(60000);
    expect(byRange("thisWeek")[1].startDate).toBe(byRange("thisWeek")[0].startDate);
    expect(tile("Today")).toHaveTextContent(/^Today1h$/);
  });
});

describe("time summary without the backend", () => {
  // A Tuesday afternoon; the totals were last given half an hour ago.
  const NOW = new Date("2026-03-31T15:00:00");
  const AT = NOW.getTime() - 30 * 60000;
  const MIN = 60000;
  const known = (at: Date, seconds: [number, number, number]) => ({
    today: { ...historyRange("today", at), seconds: seconds[0], at: at.getTime() },
    thisWeek: { ...historyRange("thisWeek", at), seconds: seconds[1], at: at.getTime() },
    lastWeek: { ...historyRange("lastWeek", at), seconds: seconds[2], at: at.getTime() },
  });
  // Worked before the totals were given (in them already) and 150 s after; another user's work.
  const LOG = {
    u1: {
      periods: [
        [AT - 20 * MIN, AT - 10 * MIN],
        [AT + 5 * MIN, AT + 5 * MIN + 150000],
      ],
      open: null,
    },
    u2: { periods: [[AT + MIN, AT + 20 * MIN]], open: null },
  };
  const down = () => {
    const failing = () => ({ status: 503, body: "unreachable" });
    history = { today: failing, thisWeek: failing, lastWeek: failing };
  };
  const shows = async (today: string, week: string, last: string) => {
    await vi.waitFor(() => {
      expect(tile("Today")).toHaveTextContent(`Today${today}`);
      expect(tile("This week")).toHaveTextContent(`This week${week}`);
      expect(tile("Last week")).toHaveTextContent(`Last week${last}`);
    }, SLOW);
  };
  const states = () => ["Today", "This week", "Last week"].map((l) => tile(l).getAttribute("data-state"));

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["Date", "setInterval", "clearInterval"] });
    vi.setSystemTime(NOW);
  });

  it.each([
    ["offline: the last totals plus the work done since", false, { u1: known(new Date(AT), [3600, 7200, 36000]) }, LOG, ["1h 2m", "2h 2m", "10h"]],
    ["the probe says online but the backend fails: the same", true, { u1: known(new Date(AT), [3600, 7200, 36000]) }, LOG, ["1h 2m", "2h 2m", "10h"]],
    [
      "a period left open by a killed program counts up to its last sighting",
      false,
      { u1: known(new Date(AT), [3600, 7200, 36000]) },
      { u1: { periods: [], open: { start: AT + MIN, seen: AT + 4 * MIN } } },
      ["1h 3m", "2h 3m", "10h"],
    ],
    [
      "totals from yesterday: today is not known, the week goes on",
      false,
      { u1: known(new Date(AT - 24 * 3600000), [3600, 7200, 36000]) },
      {},
      ["—", "2h", "10h"],
    ],
    ["only another user's totals: nothing is known", false, { u2: known(new Date(AT), [3600, 7200, 36000]) }, LOG, ["—", "—", "—"]],
  ])("%s", async (_what, isOnline, totals, log, [today, week, last]) => {
    down();
    await open({ timer: { isOnline }, store: { summaryTotals: JSON.stringify(totals), workLog: JSON.stringify(log) } });
    await shows(today, week, last);
    expect(states()).toEqual([today, week, last].map((v) => (v === "—" ? "unavailable" : "lastKnown")));
    expect(screen.getByText("Offline: last known totals, with the time tracked here since.")).toBeInTheDocument();
  });

  it("remembers the backend's totals, adds the work done offline, and asks again as soon as the connection returns", async () => {
    history.today = () => historyReply([{ totalSeconds: 3600, status: "STOPPED" }]);
    history.thisWeek = () => historyReply([{ totalSeconds: 7200, status: "STOPPED" }]);
    history.lastWeek = () => historyReply([{ totalSeconds: 36000, status: "STOPPED" }]);
    const { timer, host } = await open();
    await shows("1h", "2h", "10h");
    expect(states()).toEqual(["current", "current", "current"]);
    const remembered = () => JSON.parse((host.store.get("summaryTotals") as string | undefined) ?? "{}").u1?.today;
    await vi.waitFor(() => expect(remembered()).toMatchObject({ ...historyRange("today", NOW), seconds: 3600 }), SLOW);
    expect(remembered().at).toBeGreaterThanOrEqual(NOW.getTime());

    down();
    timer.set({ isOnline: false });
    await vi.waitFor(() => expect(states()).toEqual(["lastKnown", "lastKnown", "lastKnown"]), SLOW);
    await shows("1h", "2h", "10h");

    // 150 s of work offline, then the summary again.
    timer.set({ activeTimer: { totalSeconds: 0, status: "ACTIVE", note: "" }, isActive: true });
    await screen.findByText("Offline Mode");
    await act(() => vi.advanceTimersByTimeAsync(150000));
    timer.set({ activeTimer: null, isActive: false });
    await shows("1h 2m", "2h 2m", "10h");
    expect(states()).toEqual(["lastKnown", "lastKnown", "lastKnown"]);

    // Back online, all three are asked for at once (no minute tick has passed). The first
    // answers lack the offline work, which is still on its way: the figures shown stay, and the
    // backend is asked again until they hold it.
    history.today = () => historyReply([{ totalSeconds: 3600, status: "STOPPED" }]);
    history.thisWeek = () => historyReply([{ totalSeconds: 7200, status: "STOPPED" }]);
    history.lastWeek = () => historyReply([{ totalSeconds: 36000, status: "STOPPED" }]);
    let asked = historyRequests().length;
    timer.set({ isOnline: true });
    await vi.waitFor(() => expect(historyRequests().slice(asked).map(rangeOf).sort()).toEqual(["lastWeek", "thisWeek", "today"]), SLOW);
    await vi.waitFor(() => expect(states()).toEqual(["lastKnown", "lastKnown", "current"]), SLOW);
    await shows("1h 2m", "2h 2m", "10h");
    history.today = () => historyReply([{ totalSeconds: 5400, status: "STOPPED" }]);
    history.thisWeek = () => historyReply([{ totalSeconds: 9000, status: "STOPPED" }]);
    history.lastWeek = () => historyReply([{ totalSeconds: 36000, status: "STOPPED" }]);
    asked = historyRequests().length;
    await vi.waitFor(() => expect(states()).toEqual(["current", "current", "current"]), SLOW);
    await shows("1h 30m", "2h 30m", "10h");
    expect(historyRequests().slice(asked).map(rangeOf).sort()).toEqual(["thisWeek", "today"]);
    expect(screen.queryByText("Offline: last known totals, with the time tracked here since.")).toBeNull();
  });
});

const FULL: ServerTimer = {
  id: "s1",
  status: "ACTIVE",
  note: "Review the release notes",
  task: { id: "k1", name: "Write release notes" },
  project: { id: "p1", name: "Website" },
  client: { id: "c1", name: "Acme" },
};

describe("timer card", () => {
  it.each([
    ["a timer from ActiveTimer alone", { id: "s1", status: "ACTIVE", note: "" }, "Untitled Task", null, "No note for this session."],
    ["an offline timer", { totalSeconds: 0, status: "ACTIVE", note: "" }, "Untitled Task", null, "No note for this session."],
    ["a started timer", FULL, "Write release notes", "WebsiteAcme", "Review the release notes"],
    ["a project without a client", { ...FULL, client: null, note: null }, "Write release notes", "Website", "No note for this session."],
    ["a client without a task", { ...FULL, task: null, project: undefined }, "Untitled Task", "Acme", "Review the release notes"],
  ])("%s", async (_what, activeTimer, task, badges, note) => {
    await open({ timer: { activeTimer, isActive: true } });
    expect(await screen.findByText(task)).toBeInTheDocument();
    expect(screen.queryByTestId("timer-badges")?.textContent ?? null).toBe(badges);
    expect(screen.getByText(note)).toBeInTheDocument();
    expect(screen.queryByText("Ready to clock in?")).toBeNull();
    expect(screen.queryByRole("button", { name: "Clock In" })).toBeNull();
    expect(screen.getByRole("button", { name: "Coming soon" })).toBeDisabled();
  });

  it("running: the clock with Pause and Stop; the stop carries no note", async () => {
    const { timer } = await open({ timer: { activeTimer: FULL, isActive: true, elapsedTime: 3725 } });
    expect(await screen.findByTestId("elapsed-time")).toHaveTextContent("01:02:05");
    expect(screen.getByText("Elapsed Time")).toBeInTheDocument();
    expect(screen.queryByText("Paused")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Pause" }));
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    expect(timer.calls).toEqual([["pauseTimer"], ["stopTimer"]]);
  });

  it("paused: Resume and the Paused pill, still no Clock In; both toggles wait for one in flight", async () => {
    const { timer } = await open({ timer: { activeTimer: FULL, isPaused: true, elapsedTime: 59 } });
    expect(await screen.findByText("Paused")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Clock In" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Resume" }));
    expect(timer.calls).toEqual([["resumeTimer"]]);
    timer.set({ isTogglingTimer: true });
    expect(screen.getByRole("button", { name: "Resume" })).toBeDisabled();
    timer.set({ isPaused: false });
    expect(screen.getByRole("button", { name: "Pause" })).toBeDisabled();
  });

  it("covers the cards while a stop is in flight and shows Offline Mode when offline", async () => {
    const { timer } = await open({ timer: { activeTimer: FULL, isActive: true } });
    await screen.findByText("Write release notes");
    expect(screen.queryByText("Clocking Out...")).toBeNull();
    expect(screen.queryByText("Offline Mode")).toBeNull();
    timer.set({ isStoppingTimer: true, isOnline: false });
    expect(screen.getByRole("status")).toHaveTextContent("Clocking Out...");
    expect(screen.getByText("Offline Mode")).toBeInTheDocument();
  });

  it("a stopped timer brings the summary back", async () => {
    const { timer } = await open({ timer: { activeTimer: FULL, isActive: true } });
    await screen.findByText("Write release notes");
    timer.set({ activeTimer: null, isActive: false });
    expect(await screen.findByText("Ready to clock in?")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Clock In" })).toBeInTheDocument();
  });
});

describe("header", () => {
  it("Refresh asks the controller and is disabled until it answers", async () => {
    let answer!: () => void;
    const calls: string[] = [];
    await open({
      timer: {
        getActiveTimer: () => {
          calls.push("getActiveTimer");
          return new Promise<void>((r) => (answer = r));
        },
      },
    });
    const refresh = await screen.findByRole("button", { name: "Refresh" });
    fireEvent.click(refresh);
    expect(refresh).toBeDisabled();
    fireEvent.click(refresh);
    act(() => answer());
    await waitFor(() => expect(refresh).toBeEnabled());
    expect(calls).toEqual(["getActiveTimer"]);
  });

  it("signed out: no banner, no summary, no settings bar", async () => {
    const { host } = await open({ signedIn: false, prepare: ({ host }) => host.handle("check_screen_permission", () => false) });
    expect(await screen.findByText("Sign in to start tracking your time.")).toBeInTheDocument();
    expect(screen.queryByText("Settings")).toBeNull();
    expect(screen.queryByText("Ready to clock in?")).toBeNull();
    expect(host.callsOf("check_screen_permission")).toEqual([]);
  });
});

describe("screen permission banner", () => {
  it.each([
    ["granted", () => true],
    ["a failed check", () => Promise.reject("no such command")],
  ])("stays hidden on %s", async (_what, answer) => {
    const { host } = await open({ prepare: ({ host }) => host.handle("check_screen_permission", answer) });
    await screen.findByText("Ready to clock in?");
    await waitFor(() => expect(host.callsOf("check_screen_permission")).toEqual([{}]));
    expect(screen.queryByText("Screen Recording permission needed")).toBeNull();
  });

  it("when refused: explains, opens the settings link, and can be dismissed", async () => {
    const { host } = await open({ prepare: ({ host }) => host.handle("check_screen_permission", () => false) });
    expect(await screen.findByText("Screen Recording permission needed")).toBeInTheDocument();
    expect(screen.getByText("Tarnu captures periodic screenshots while your timer is running to verify activity.")).toBeInTheDocument();
    expect(screen.getByText("System Settings → Privacy & Security → Screen Recording → enable Tarnu, then restart Tarnu")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Open Settings →" }));
    expect(host.callsOf("plugin:opener|open_url")).toEqual([
      { url: "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture" },
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByText("Screen Recording permission needed")).toBeNull();
    expect(host.callsOf("check_screen_permission")).toHaveLength(1);
  });
});
