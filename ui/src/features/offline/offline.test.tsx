import { ApolloProvider } from "@apollo/client";
import { act, render, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import { installFakeHost, type FakeHost } from "@/test/fakeHost";
import { startServer, type Reply, type TestServer } from "@/test/httpServer";
import { WARM_UP_TIMEOUT, warmUp } from "@/test/renderApp";

type Auth = typeof import("@/features/auth");
type Offline = typeof import("@/features/offline");

const ME = { id: "u1", email: "demo@tarnu.dev", name: "Demo", activeOrganizationId: "o1", organizations: [], __typename: "User" };
const ORGS = [
  {
    id: "o1",
    name: "Tarnu",
    projects: [
      {
        id: "p1",
        name: "Site",
        client: { id: "c1", name: "Acme", __typename: "Client" },
        tasks: [{ id: "t1", name: "Build", __typename: "Task" }],
        __typename: "Project",
      },
    ],
    tasks: [
      {
        id: "t1",
        name: "Build",
        project: { id: "p1", name: "Site", client: { id: "c1", name: "Acme", __typename: "Client" }, __typename: "Project" },
        __typename: "Task",
      },
    ],
    clients: [{ id: "c1", name: "Acme", __typename: "Client" }],
    __typename: "Organization",
  },
];

let host: FakeHost;
let server: TestServer;
let graphql: Record<string, () => Reply | Promise<Reply>>;
let auth: Auth;
let offline: Offline;
let session: ReturnType<Auth["useAuth"]>;
let orgs: ReturnType<Offline["useOfflineOrganizations"]>;

// The interface's modules are transformed once, under their own ceiling, before the first test.
beforeAll(warmUp, WARM_UP_TIMEOUT);
beforeEach(async () => {
  graphql = {
    Me: () => ({ body: { data: { me: ME } } }),
    Logout: () => ({ body: { data: { logout: true } } }),
    GetOrganizationsForOffline: () => ({ body: { data: { getOrganizations: ORGS } } }),
  };
  server = await startServer((req) => {
    if (req.path.startsWith("/api/auth")) return { body: {} };
    const op = (req.json as { operationName: string }).operationName;
    return graphql[op]?.() ?? { status: 500, body: { errors: [{ message: `no ${op}` }] } };
  });
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => server.close());

// A store.json holding a session token sealed by the page itself, plus `extra`.
async function storeWithToken(extra: Record<string, unknown> = {}) {
  const h = installFakeHost();
  vi.resetModules();
  await (await import("@/lib")).setAccessToken("session-token");
  return { ...Object.fromEntries(h.store), user: ME, ...extra };
}

async function mount(store: Record<string, unknown>) {
  host = installFakeHost(store);
  vi.resetModules();
  const lib = await import("@/lib");
  auth = await import("@/features/auth");
  offline = await import("@/features/offline");
  const client = lib.createGraphqlClient({ uri: `${server.url}/graphql`, fetch: (...a) => fetch(...a) });
  function Probe() {
    session = auth.useAuth();
    orgs = offline.useOfflineOrganizations();
    return null;
  }
  render(
    <ApolloProvider client={client}>
      <auth.AuthProvider authClient={lib.createAuthClient(server.url)}>
        <Probe />
      </auth.AuthProvider>
    </ApolloProvider>,
  );
  await waitFor(() => expect(session.isLoading).toBe(false));
}

const opsSent = () => server.requests.filter((r) => r.path === "/graphql").map((r) => (r.json as { operationName: string }).operationName);
const OFFLINE_KEYS = ["offlineOrganizationsData", "offlineOrganizationsDataTimestamp", "offlineOrganizationsUserId"];

describe("fetchAndStoreData", () => {
  it("without a signed-in user sends no query and writes nothing", async () => {
    await mount({});
    await act(() => orgs.fetchAndStoreData());
    expect(opsSent()).toEqual([]);
    expect(host.callsOf("plugin:store|set")).toEqual([]);
  });

  it.each([
    ["the organizations", ORGS],
    ["an empty list", []],
  ])("stores %s as JSON text with a timestamp and the owner, each write saved", async (_what, list) => {
    graphql.GetOrganizationsForOffline = () => ({ body: { data: { getOrganizations: list } } });
    await mount(await storeWithToken());
    const before = Date.now();
    await act(() => orgs.fetchAndStoreData());
    expect(opsSent()).toContain("GetOrganizationsForOffline");
    expect(typeof host.saved.offlineOrganizationsData).toBe("string");
    expect(JSON.parse(host.saved.offlineOrganizationsData as string)).toEqual(list);
    const stamp = host.saved.offlineOrganizationsDataTimestamp as string;
    expect(stamp).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(Date.parse(stamp)).toBeGreaterThanOrEqual(before - 1);
    expect(host.saved.offlineOrganizationsUserId).toBe("u1");
    expect(host.callsOf("plugin:store|load").every((a) => JSON.stringify(a.options) === '{"autoSave":false,"defaults":{}}')).toBe(true);
    const writes = host.calls.filter((c) => /store\|(set|delete|save)/.test(c.cmd)).map((c) => c.cmd.slice(13));
    expect(writes.slice(-8)).toEqual(["delete", "save", "set", "save", "set", "save", "set", "save"]);
    expect(await orgs.loadOfflineData()).toEqual(list);
    expect(await orgs.getOfflineDataTimestamp()).toEqual(new Date(stamp));
    expect(console.log).toHaveBeenCalledWith("Offline organizations data stored successfully");
  });

  it("a failed query keeps the previous copy and sets `error`", async () => {
    graphql.GetOrganizationsForOffline = () => ({ body: { data: null, errors: [{ message: "boom" }] } });
    const previous = {
      offlineOrganizationsData: "[]",
      offlineOrganizationsDataTimestamp: "2026-01-01T00:00:00.000Z",
      offlineOrganizationsUserId: "u1",
    };
    await mount(await storeWithToken(previous));
    await act(() => orgs.fetchAndStoreData());
    expect(console.error).toHaveBeenCalledWith("Failed to fetch organizations for offline use:", expect.anything());
    expect(orgs.error).toBeTruthy();
    expect(orgs.loading).toBe(false);
    for (const [k, v] of Object.entries(previous)) expect(host.store.get(k)).toBe(v);
  });

  it("a reply that arrives after sign-out is not stored", async () => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    graphql.GetOrganizationsForOffline = async () => {
      await held;
      return { body: { data: { getOrganizations: ORGS } } };
    };
    await mount(await storeWithToken());
    let fetching!: Promise<void>;
    act(() => void (fetching = orgs.fetchAndStoreData()));
    await waitFor(() => expect(opsSent()).toContain("GetOrganizationsForOffline"));
    await act(() => session.logout());
    release();
    await act(() => fetching);
    for (const k of OFFLINE_KEYS) expect(host.store.has(k)).toBe(false);
  });
});

describe("loadOfflineData and the owner", () => {
  it.each<[string, Record<string, unknown>, unknown]>([
    ["its own copy, as JSON text", { offlineOrganizationsData: JSON.stringify(ORGS), offlineOrganizationsUserId: "u1" }, ORGS],
    ["its own copy, already parsed", { offlineOrganizationsData: ORGS, offlineOrganizationsUserId: "u1" }, ORGS],
    ["another user's copy", { offlineOrganizationsData: JSON.stringify(ORGS), offlineOrganizationsUserId: "u2" }, null],
    ["a copy with no owner", { offlineOrganizationsData: JSON.stringify(ORGS) }, null],
    ["an empty value", { offlineOrganizationsData: "", offlineOrganizationsUserId: "u1" }, null],
    ["no copy", { offlineOrganizationsUserId: "u1" }, null],
  ])("the signed-in user gets %s", async (_what, stored, expected) => {
    await mount(await storeWithToken(stored));
    expect(await orgs.loadOfflineData()).toEqual(expected);
  });

  it("nobody signed in gets nothing", async () => {
    await mount({ offlineOrganizationsData: "[]", offlineOrganizationsUserId: "u1" });
    expect(await orgs.loadOfflineData()).toBeNull();
  });

  it("text that is not JSON, or a store that cannot be read, gives null and a log line", async () => {
    await mount(await storeWithToken({ offlineOrganizationsData: "[{", offlineOrganizationsUserId: "u1" }));
    expect(await orgs.loadOfflineData()).toBeNull();
    host.refuse("plugin:store|get", "store is gone");
    expect(await orgs.loadOfflineData()).toBeNull();
    expect(await orgs.getOfflineDataTimestamp()).toBeNull();
    expect(vi.mocked(console.error).mock.calls.map((c) => c[0])).toEqual(
      expect.arrayContaining(["Failed to load offline data:", "Failed to load offline data timestamp:"]),
    );
  });

  it("timestamp: absent gives null, a number is read as its text", async () => {
    await mount(await storeWithToken());
    expect(await orgs.getOfflineDataTimestamp()).toBeNull();
    host.store.set("offlineOrganizationsDataTimestamp", 2026);
    expect((await orgs.getOfflineDataTimestamp())!.getUTCFullYear()).toBe(2026);
  });
});

describe("clearing", () => {
  const cached = { offlineOrganizationsData: "[]", offlineOrganizationsDataTimestamp: "2026-01-01T00:00:00.000Z", offlineOrganizationsUserId: "u1" };

  it("clearOfflineData deletes the copy, its timestamp and its owner from the saved file", async () => {
    await mount(await storeWithToken(cached));
    await act(() => orgs.clearOfflineData());
    for (const k of OFFLINE_KEYS) expect(k in host.saved).toBe(false);
    expect(console.log).toHaveBeenCalledWith("Offline data cleared");
    host.refuse("plugin:store|delete", "disk full");
    await act(() => orgs.clearOfflineData());
    expect(console.error).toHaveBeenCalledWith("Failed to clear offline data:", "disk full");
  });

  it("signing out clears the copy", async () => {
    await mount(await storeWithToken(cached));
    await act(() => session.logout());
    for (const k of OFFLINE_KEYS) expect(k in host.saved).toBe(false);
  });

  it("a stored session refused at start clears the copy", async () => {
    graphql.Me = () => ({ status: 401, body: { errors: [{ message: "Unauthorized" }] } });
    await mount(await storeWithToken(cached));
    expect(session.user).toBeNull();
    for (const k of OFFLINE_KEYS) expect(k in host.saved).toBe(false);
  });
});
