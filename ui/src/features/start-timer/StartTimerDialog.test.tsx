import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { toast } from "sonner";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import type { TimerContextValue } from "@/features/timer";
import { startServer, type RecordedRequest, type Reply, type TestServer } from "@/test/httpServer";
import { renderApp, WARM_UP_TIMEOUT, warmUpScreens, type RenderedApp } from "@/test/renderApp";
import { logRenders } from "@/test/renderLog";
import { DEMO_USER as ME } from "@/test/users";

import { NOTE_SETTLE_MS } from "./StartTimerDialog";

// jsdom lacks what the popup's positioning and the command list use.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;
Element.prototype.scrollIntoView ??= () => {};

const ORGS = [
  { id: "o1", name: "Acme Corp", __typename: "Organization" },
  { id: "o2", name: "Globex", __typename: "Organization" },
];
const named = (typename: string, entries: [string, string][]) => entries.map(([id, name]) => ({ id, name, __typename: typename }));
const CLIENTS: Record<string, ReturnType<typeof named>> = {
  o1: named("Client", [
    ["c1", "Initech"],
    ["c2", "Umbrella"],
  ]),
  o2: named("Client", [["c3", "Hooli"]]),
};
const PROJECTS: Record<string, ReturnType<typeof named>> = {
  o1: named("Project", [
    ["p1", "Website"],
    ["p2", "Mobile app"],
  ]),
  o2: named("Project", [["p3", "Search"]]),
};
const TASKS: Record<string, ReturnType<typeof named>> = {
  o1: named("Task", [
    ["t1", "Deploy"],
    ["t2", "Deputy review"],
    ["t3", "Write docs"],
  ]),
  o2: named("Task", [["t4", "Index pages"]]),
};
const CACHED = [
  {
    id: "k1",
    name: "Cached Co",
    clients: [{ id: "kc1", name: "Cached Client" }],
    projects: [{ id: "kp1", name: "Cached Project", client: null, tasks: [] }],
    tasks: [{ id: "kt1", name: "Cached Task", project: null }],
  },
  { id: "k2", name: "Second Cached", clients: [], projects: [], tasks: [{ id: "kt2", name: "Other Task", project: null }] },
];

let server: TestServer;
let active: string | null;
let organizations: typeof ORGS;
let offline: boolean;
let overrides: Record<string, () => Reply>;
let toastSuccess: { mock: { calls: unknown[][] } };
const opOf = (r: RecordedRequest) => (r.json as { operationName: string }).operationName;
const varsOf = (r: RecordedRequest) => (r.json as { variables: Record<string, unknown> }).variables;
const sent = (op: string) => server.requests.filter((r) => opOf(r) === op).map(varsOf);
const opsSent = () => server.requests.map(opOf).filter((op) => op !== "TimerHistory" && op !== "Me");

function user() {
  const activeOrganization = ORGS.find((o) => o.id === active) ?? null;
  return { id: "u1", activeOrganizationId: active, activeOrganization, organizations, __typename: "User" };
}

function reply(req: RecordedRequest): Reply {
  const op = opOf(req);
  if (op === "Me") return { body: { data: { me: ME } } };
  if (op === "TimerHistory") return { body: { data: { getTimerHistory: { timers: [], totalCount: 0, __typename: "TimerHistoryResponse" } } } };
  if (overrides[op]) return overrides[op]();
  if (offline) return { status: 503, body: "offline" };
  const v = varsOf(req) as { organizationId?: string };
  switch (op) {
    case "GetOrganizations":
      return { body: { data: { me: user() } } };
    case "SwitchOrganization":
      active = v.organizationId!;
      return { body: { data: { switchOrganization: user() } } };
    case "ListClient":
      return { body: { data: { listClient: CLIENTS[active ?? ""] ?? [] } } };
    case "GetAllProject":
      return {
        body: { data: { getAllProject: { currentPage: 1, totalPages: 1, projects: PROJECTS[active ?? ""] ?? [], __typename: "ProjectList" } } },
      };
    case "GetAllTask":
      // Answers every task, whatever the search: the dialog narrows the answer itself.
      return { body: { data: { getAllTask: { currentPage: 1, totalPages: 1, tasks: TASKS[active ?? ""] ?? [], __typename: "TaskList" } } } };
  }
  return { body: { data: null, errors: [{ message: `unexpected ${op}` }] } };
}

beforeAll(warmUpScreens, WARM_UP_TIMEOUT);
beforeEach(async () => {
  active = "o1";
  organizations = ORGS;
  offline = false;
  overrides = {};
  localStorage.clear();
  // The toast area outlives a test; what matters is which toasts a test raised.
  toastSuccess = vi.spyOn(toast, "success");
  server = await startServer(reply);
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "log").mockImplementation(() => {});
});
afterEach(async () => {
  vi.useRealTimers();
  await server.close();
});

const CACHE_STORE = { offlineOrganizationsData: JSON.stringify(CACHED), offlineOrganizationsUserId: "u1" };

async function openDialog(options: { timer?: Partial<TimerContextValue>; store?: Record<string, unknown> } = {}): Promise<RenderedApp> {
  const app = await renderApp(server.url, { signedIn: true, timer: options.timer, store: options.store });
  fireEvent.click(await screen.findByRole("button", { name: "Clock In" }));
  expect(await screen.findByRole("dialog", { name: "Start New Timer" })).toBeInTheDocument();
  return app;
}

const picker = (name: string) => screen.getByRole("combobox", { name });
const rows = () => screen.queryAllByRole("option").map((o) => o.textContent);
const startButton = () => screen.getByRole("button", { name: /^(Start Timer|Starting\.\.\.)$/ });

// The three lists are asked for together; their requests reach the server in any order.
const listsAsked = () =>
  waitFor(() => expect([sent("ListClient"), sent("GetAllProject"), sent("GetAllTask")].map((r) => r.length)).toEqual([1, 1, 1]));

async function pick(name: string, option: string) {
  await waitFor(() => expect(picker(name)).toBeEnabled());
  fireEvent.click(picker(name));
  fireEvent.click(await screen.findByRole("option", { name: option }));
  await waitFor(() => expect(picker(name)).toHaveTextContent(option));
}

describe("organization", () => {
  it("chooses the active organization without switching, and loads the lists", async () => {
    await openDialog();
    await waitFor(() => expect(picker("Organization *")).toHaveTextContent("Acme Corp"));
    await listsAsked();
    expect(sent("GetAllTask")).toEqual([{ dto: { name: "" } }]);
    expect(sent("ListClient")).toEqual([{ dto: { search: "", status: "ACTIVE" } }]);
    expect(sent("GetAllProject")).toEqual([{ dto: { name: "" } }]);
    expect(sent("SwitchOrganization")).toEqual([]);
    expect(startButton()).toBeEnabled();
    fireEvent.click(picker("Client"));
    expect(await screen.findByRole("option", { name: "Initech" })).toBeInTheDocument();
    expect(rows()).toEqual(["Initech", "Umbrella"]);
  });

  it("switching refetches the organization and the three lists, announces it, and clears the choices", async () => {
    await openDialog();
    await listsAsked();
    await pick("Task", "Write docs");
    await pick("Client", "Umbrella");
    server.requests.length = 0;
    await pick("Organization *", "Globex");
    await waitFor(() => expect(toastSuccess.mock.calls).toEqual([["Organization switched"]]));
    expect(screen.getByText("Organization switched")).toBeInTheDocument();
    expect(opsSent()[0]).toBe("SwitchOrganization");
    expect(sent("SwitchOrganization")).toEqual([{ organizationId: "o2" }]);
    expect(opsSent().slice(1).sort()).toEqual(["GetAllProject", "GetAllTask", "GetOrganizations", "ListClient"]);
    expect(sent("ListClient")).toEqual([{ dto: { status: "ACTIVE", search: "" } }]);
    expect(picker("Task")).toHaveTextContent("What are you working on?");
    expect(picker("Client")).toHaveTextContent("Client");
    fireEvent.click(picker("Task"));
    expect(await screen.findByRole("option", { name: "Index pages" })).toBeInTheDocument();
    expect(rows()).toEqual(["Index pages"]);
  });

  it("picking the active organization again switches nothing but clears the choices", async () => {
    await openDialog();
    await listsAsked();
    await pick("Task", "Deploy");
    await pick("Organization *", "Acme Corp");
    await waitFor(() => expect(picker("Task")).toHaveTextContent("What are you working on?"));
    expect(sent("SwitchOrganization")).toEqual([]);
    expect(toastSuccess).not.toHaveBeenCalled();
  });

  it.each([
    ["the switch is refused", "SwitchOrganization"],
    ["the organizations cannot be fetched again", "GetOrganizations"],
  ])("when %s: logged, not announced, and the change goes on", async (_what, failing) => {
    await openDialog();
    await listsAsked();
    overrides[failing] = () => ({ body: { data: null, errors: [{ message: "denied" }] } });
    await pick("Organization *", "Globex");
    await waitFor(() => expect(console.error).toHaveBeenCalledWith("Failed to switch organization online, using offline data:", expect.anything()));
    expect(picker("Organization *")).toHaveTextContent("Globex");
    expect(toastSuccess).not.toHaveBeenCalled();
  });

  it("offline: offers the cached organizations and their lists, switching nothing on the server", async () => {
    offline = true;
    await openDialog({ store: CACHE_STORE });
    await waitFor(() => expect(picker("Organization *")).toHaveTextContent("Cached Co"));
    fireEvent.click(picker("Task"));
    expect(await screen.findByRole("option", { name: "Cached Task" })).toBeInTheDocument();
    fireEvent.keyDown(screen.getByPlaceholderText("Search tasks..."), { key: "Escape" });
    await pick("Organization *", "Second Cached");
    fireEvent.click(picker("Task"));
    expect(await screen.findByRole("option", { name: "Other Task" })).toBeInTheDocument();
    expect(rows()).toEqual(["Other Task"]);
    expect(sent("SwitchOrganization")).toEqual([]);
  });

  // Until the person picks one, the organization shown is the backend's active one: its answer
  // replaces a default taken from the cached list read before it, and offline the one it last
  // named is shown (kept from an earlier answer) rather than the first cached.
  const SERVER_ORGS_CACHED = JSON.stringify(ORGS.map((o) => ({ id: o.id, name: o.name, clients: [], projects: [], tasks: [] })));
  it.each<[string, boolean, Record<string, unknown>, string]>([
    ["online, the cached list read first", false, { offlineOrganizationsData: SERVER_ORGS_CACHED, offlineOrganizationsUserId: "u1" }, "Globex"],
    [
      "online, another organization kept as active",
      false,
      {
        offlineOrganizationsData: SERVER_ORGS_CACHED,
        offlineOrganizationsUserId: "u1",
        offlineActiveOrganization: '{"userId":"u1","organizationId":"o1"}',
      },
      "Globex",
    ],
    [
      "offline, the one last made active kept",
      true,
      { ...CACHE_STORE, offlineActiveOrganization: '{"userId":"u1","organizationId":"k2"}' },
      "Second Cached",
    ],
    ["offline, one kept for another user", true, { ...CACHE_STORE, offlineActiveOrganization: '{"userId":"u2","organizationId":"k2"}' }, "Cached Co"],
  ])("shows the organization the backend has active: %s", async (_what, isOffline, store, shown) => {
    active = "o2";
    offline = isOffline;
    const { host } = await openDialog({ store });
    await waitFor(() => expect(picker("Organization *")).toHaveTextContent(shown));
    if (!isOffline) {
      await listsAsked();
      await waitFor(() => expect(host.saved.offlineActiveOrganization).toBe('{"userId":"u1","organizationId":"o2"}'));
    }
    expect(picker("Organization *")).toHaveTextContent(shown);
    expect(sent("SwitchOrganization")).toEqual([]);
  });

  it("an empty server list falls back to the chosen cached organization's entries", async () => {
    organizations = [{ id: "k1", name: "Cached Co", __typename: "Organization" }];
    active = "k1";
    await openDialog({ store: CACHE_STORE });
    await waitFor(() => expect(sent("ListClient")).toHaveLength(1));
    fireEvent.click(picker("Client"));
    expect(await screen.findByRole("option", { name: "Cached Client" })).toBeInTheDocument();
  });

  // The server lists the active organization's clients, projects and tasks, and the dialog's
  // client keeps its project and task answers: none of them may be offered for another one.
  const STORED_ORGS = JSON.stringify(
    ORGS.map((o) => ({ id: o.id, name: o.name, clients: CLIENTS[o.id], projects: PROJECTS[o.id], tasks: TASKS[o.id] })),
  );
  it("offline, another organization picked: its stored lists, not the answers kept for the one listed online", async () => {
    active = "o2";
    const { timer } = await openDialog({ store: { offlineOrganizationsData: STORED_ORGS, offlineOrganizationsUserId: "u1" } });
    await listsAsked();
    await waitFor(() => expect(picker("Organization *")).toHaveTextContent("Globex"));
    fireEvent.keyDown(screen.getByRole("dialog", { name: "Start New Timer" }), { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Start New Timer" })).toBeNull());

    offline = true;
    timer.set({ isOnline: false });
    fireEvent.click(screen.getByRole("button", { name: "Clock In" }));
    await screen.findByRole("dialog", { name: "Start New Timer" });
    await pick("Organization *", "Acme Corp");
    for (const [name, listed] of [
      ["Client", ["Initech", "Umbrella"]],
      ["Project", ["Website", "Mobile app"]],
      ["Task", ["Deploy", "Deputy review", "Write docs"]],
    ] as const) {
      fireEvent.click(picker(name));
      await waitFor(() => expect(rows()).toEqual(listed));
      fireEvent.keyDown(screen.getByRole("option", { name: listed[0] }), { key: "Escape" });
      await waitFor(() => expect(screen.queryAllByRole("option")).toEqual([]));
    }
    await pick("Task", "Write docs");
    fireEvent.click(startButton());
    await waitFor(() => expect(timer.calls).toStrictEqual([["startTimer", { note: "", taskId: "t3" }, { organizationId: "o1" }]]));
    expect(sent("SwitchOrganization")).toEqual([]);
  });

  it("online, a switch the backend refused: the chosen organization's stored lists, not the active one's", async () => {
    await openDialog({ store: { offlineOrganizationsData: STORED_ORGS, offlineOrganizationsUserId: "u1" } });
    await listsAsked();
    overrides.SwitchOrganization = () => ({ body: { data: null, errors: [{ message: "denied" }] } });
    await pick("Organization *", "Globex");
    await waitFor(() => expect(console.error).toHaveBeenCalledWith("Failed to switch organization online, using offline data:", expect.anything()));
    fireEvent.click(picker("Task"));
    await waitFor(() => expect(rows()).toEqual(["Index pages"]));
  });

  it.each([
    ["the account belongs to none", false, /doesn't belong to an organization yet\. Ask an organization's admin to invite you/],
    ["offline with none cached", true, /Your organizations could not be loaded\. Check your connection/],
  ])("with no organization at all (%s) nothing can be used, and the dialog says why", async (_what, isOffline, why) => {
    organizations = [];
    active = null;
    offline = isOffline;
    await openDialog();
    await waitFor(() => expect(sent("GetOrganizations")).toHaveLength(1));
    expect(await screen.findByRole("status")).toHaveTextContent(why);
    expect(picker("Organization *")).toBeDisabled();
    for (const name of ["Client", "Project", "Task"]) expect(picker(name)).toBeDisabled();
    expect(screen.getByPlaceholderText("Add details (optional)")).toBeDisabled();
    expect(startButton()).toBeDisabled();
    expect(sent("GetAllTask")).toEqual([]);
  });

  it("says nothing about missing organizations when there is one", async () => {
    await openDialog();
    await listsAsked();
    await waitFor(() => expect(startButton()).toBeEnabled());
    expect(screen.queryByRole("status")).toBeNull();
  });
});

describe("task search", () => {
  it("filters at once, asks the server 1000 ms after the last key, and clears the applied text only 1000 ms after a pick", async () => {
    await openDialog();
    await listsAsked();
    fireEvent.click(picker("Task"));
    await screen.findByRole("option", { name: "Deploy" });
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const search = screen.getByPlaceholderText("Search tasks...");
    fireEvent.change(search, { target: { value: "de" } });
    expect(rows()).toEqual(["Deploy", "Deputy review"]);
    act(() => vi.advanceTimersByTime(999));
    fireEvent.change(search, { target: { value: "dep" } });
    act(() => vi.advanceTimersByTime(999));
    expect(vi.getTimerCount()).toBe(1);
    act(() => vi.advanceTimersByTime(1));
    expect(vi.getTimerCount()).toBe(0);
    vi.useRealTimers();
    await waitFor(() => expect(sent("GetAllTask")).toEqual([{ dto: { name: "" } }, { dto: { name: "dep" } }]));
    // The server answers every task; only those matching the applied text remain.
    await waitFor(() => expect(rows()).toEqual(["Deploy", "Deputy review"]));

    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    fireEvent.click(screen.getByRole("option", { name: "Deploy" }));
    expect(picker("Task")).toHaveTextContent("Deploy");
    fireEvent.click(picker("Task"));
    expect(screen.getByPlaceholderText("Search tasks...")).toHaveValue("");
    expect(rows()).toEqual(["Deploy", "Deputy review"]);
    act(() => vi.advanceTimersByTime(1000));
    vi.useRealTimers();
    await waitFor(() => expect(rows()).toEqual(["Deploy", "Deputy review", "Write docs"]));
  });
});

describe("submission", () => {
  it.each([
    ["a task and a note", "Write docs", "Review the docs", { note: "Review the docs", taskId: "t3" }],
    ["no task: only the note", null, "Quick call", { note: "Quick call" }],
    ["no task and an empty note", null, "", { note: "" }],
  ])("with %s", async (_what, task, note, dto) => {
    const { timer } = await openDialog();
    await listsAsked();
    await pick("Client", "Initech");
    await pick("Project", "Website");
    if (task) await pick("Task", task);
    fireEvent.change(screen.getByPlaceholderText("Add details (optional)"), { target: { value: note } });
    expect(screen.getByText(`${note.length}/200`)).toBeInTheDocument();
    fireEvent.click(startButton());
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Start New Timer" })).toBeNull());
    // The organization chosen goes with it: a timer started offline is booked there later.
    expect(timer.calls).toStrictEqual([["startTimer", dto, { organizationId: "o1" }]]);
    expect(localStorage.getItem("timer-note-storage")).toBe(JSON.stringify({ state: { note }, version: 0 }));
  });

  it("shows Starting... while the start runs; a rejection keeps the dialog open with a toast", async () => {
    let fail!: (e: Error) => void;
    await openDialog({ timer: { startTimer: () => new Promise<void>((_, reject) => (fail = reject)) } });
    await waitFor(() => expect(startButton()).toBeEnabled());
    fireEvent.change(screen.getByPlaceholderText("Add details (optional)"), { target: { value: "Kept" } });
    fireEvent.click(startButton());
    await waitFor(() => expect(startButton()).toHaveTextContent("Starting..."));
    expect(startButton()).toBeDisabled();
    act(() => fail(new Error("backend down")));
    expect(await screen.findByText("Failed to start timer. Please try again.")).toBeInTheDocument();
    expect(console.error).toHaveBeenCalledWith("Error starting timer:", expect.any(Error));
    expect(screen.getByRole("dialog", { name: "Start New Timer" })).toBeInTheDocument();
    expect(screen.getByPlaceholderText("Add details (optional)")).toHaveValue("Kept");
    expect(startButton()).toHaveTextContent("Start Timer");
    expect(localStorage.getItem("timer-note-storage")).toBeNull();
  });

  it("refuses a note over 200 characters and sends nothing", async () => {
    const { timer } = await openDialog();
    await waitFor(() => expect(startButton()).toBeEnabled());
    fireEvent.change(screen.getByPlaceholderText("Add details (optional)"), { target: { value: "x".repeat(201) } });
    expect(screen.getByText("201/200")).toBeInTheDocument();
    fireEvent.click(startButton());
    expect(await screen.findByText("Note must be 200 characters or less")).toBeInTheDocument();
    expect(timer.calls).toEqual([]);
  });

  // The field takes at most 200 characters: the webview inserts only the part of a paste that
  // fits, and the dialog says so instead of cutting silently.
  it.each([
    ["a paste that overflows an empty field", "", 0, 250, true],
    ["a paste that overflows the text already there", "x".repeat(150), 150, 60, true],
    ["a paste that replaces a selection and fits", "x".repeat(190), 100, 100, false],
    ["a paste that fills the field exactly", "x".repeat(150), 150, 50, false],
  ])("%s", async (_what, before, cursor, pasteLength, cut) => {
    await openDialog();
    await waitFor(() => expect(startButton()).toBeEnabled());
    const field = screen.getByPlaceholderText("Add details (optional)") as HTMLTextAreaElement;
    fireEvent.change(field, { target: { value: before } });
    field.setSelectionRange(cursor, before.length);
    const pasted = "p".repeat(pasteLength);
    fireEvent.paste(field, { clipboardData: { getData: () => pasted } });
    const inserted = (before.slice(0, cursor) + pasted).slice(0, 200);
    fireEvent.change(field, { target: { value: inserted } });
    expect(screen.getByText(`${inserted.length}/200`)).toBeInTheDocument();
    const notice = screen.queryByText("The pasted text was cut to 200 characters.");
    if (cut) expect(notice).toBeInTheDocument();
    else expect(notice).toBeNull();
    if (!cut) return;
    // Room made again by deleting: the notice goes.
    fireEvent.change(field, { target: { value: inserted.slice(0, 199) } });
    expect(screen.queryByText("The pasted text was cut to 200 characters.")).toBeNull();
  });

  it("Escape closes the dialog and the next opening starts empty", async () => {
    await openDialog();
    await listsAsked();
    await pick("Task", "Deploy");
    fireEvent.change(screen.getByPlaceholderText("Add details (optional)"), { target: { value: "draft" } });
    fireEvent.keyDown(screen.getByRole("dialog", { name: "Start New Timer" }), { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Start New Timer" })).toBeNull());
    fireEvent.click(screen.getByRole("button", { name: "Clock In" }));
    const dialog = await screen.findByRole("dialog", { name: "Start New Timer" });
    expect(within(dialog).getByPlaceholderText("Add details (optional)")).toHaveValue("");
    expect(picker("Task")).toHaveTextContent("What are you working on?");
    expect(screen.getByText("0/200")).toBeInTheDocument();
  });
});

describe("note typing", () => {
  const TEXT = "Call with Acme about the Q3 roadmap!";
  const noteField = () => screen.getByPlaceholderText("Add details (optional)");

  it("a key renders only the note's read-outs under it: fast typing never waits for the whole dialog", async () => {
    await openDialog();
    await listsAsked();
    await waitFor(() => expect(noteField()).toBeEnabled());
    const renders = logRenders();
    try {
      for (let i = 1; i <= 3; ++i) fireEvent.input(noteField(), { target: { value: TEXT.slice(0, i) } });
      const readOuts = ["NoteCount", "PasteCutNotice"];
      expect(renders.commits).toEqual([readOuts, readOuts, readOuts]);
    } finally {
      renders.stop();
    }
    expect(screen.getByText("3/200")).toBeInTheDocument();
  });

  it("keys 10 ms apart and Start clicked at once: the whole text is sent and kept", async () => {
    const { timer } = await openDialog();
    await waitFor(() => expect(startButton()).toBeEnabled());
    for (let i = 1; i <= TEXT.length; ++i) {
      fireEvent.input(noteField(), { target: { value: TEXT.slice(0, i) } });
      await new Promise((r) => setTimeout(r, 10));
    }
    fireEvent.click(startButton());
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Start New Timer" })).toBeNull());
    expect(timer.calls).toStrictEqual([["startTimer", { note: TEXT }, { organizationId: "o1" }]]);
    expect(localStorage.getItem("timer-note-storage")).toBe(JSON.stringify({ state: { note: TEXT }, version: 0 }));
  });

  it("keys still arriving after the click on Start land in the note and are sent with it", async () => {
    const { timer } = await openDialog();
    await waitFor(() => expect(startButton()).toBeEnabled());
    noteField().focus();
    // The keys come 10 ms apart on a clock the test holds: on the wall clock, a busy machine could
    // leave more than the settling time between two of them, and the start would rightly go
    // before the last keys were typed.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
    const cut = TEXT.length - 5;
    fireEvent.input(noteField(), { target: { value: TEXT.slice(0, cut) } });
    // The pointer overtakes the last five keys: pressing the button keeps the focus in the note.
    expect(fireEvent.mouseDown(startButton())).toBe(false);
    expect(noteField()).toHaveFocus();
    fireEvent.click(startButton());
    for (let i = cut + 1; i <= TEXT.length; ++i) {
      await vi.advanceTimersByTimeAsync(10);
      fireEvent.input(noteField(), { target: { value: TEXT.slice(0, i) } });
    }
    expect(timer.calls).toStrictEqual([]);
    await vi.advanceTimersByTimeAsync(NOTE_SETTLE_MS);
    vi.useRealTimers();
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Start New Timer" })).toBeNull());
    expect(timer.calls).toStrictEqual([["startTimer", { note: TEXT }, { organizationId: "o1" }]]);
  });

  it("a second click while the start waits for the typing to settle starts once", async () => {
    const { timer } = await openDialog();
    await waitFor(() => expect(startButton()).toBeEnabled());
    fireEvent.input(noteField(), { target: { value: "Once" } });
    fireEvent.click(startButton());
    fireEvent.click(startButton());
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Start New Timer" })).toBeNull());
    expect(timer.calls).toStrictEqual([["startTimer", { note: "Once" }, { organizationId: "o1" }]]);
  });
});
