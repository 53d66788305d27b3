import { ApolloProvider } from "@apollo/client";
import { act, render } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import { installFakeHost, type FakeHost } from "@/test/fakeHost";
import { deadUrl, startServer, type RecordedRequest, type Reply, type TestServer } from "@/test/httpServer";

import type { ScreenshotBatchItem } from "./screenshotService";
import { WARM_UP_TIMEOUT, warmUp } from "@/test/renderApp";

type Auth = typeof import("@/features/auth");
type SyncFeature = typeof import("@/features/sync");

const ME = { id: "u1", email: "demo@tarnu.dev", name: "Demo", activeOrganizationId: "o1", organizations: [], __typename: "User" };
const ITEM: ScreenshotBatchItem = {
  id: "shot-1",
  file_data_base64: "UklGRg==",
  file_name: "shot-1.webp",
  mime_type: "image/webp",
  monitor_count: 1,
  timer_id: "timer-9",
};

const ME2 = { ...ME, id: "u2", email: "second@tarnu.dev" };
let me: typeof ME;

let host: FakeHost;
let server: TestServer;
let screenshotReply: (req: RecordedRequest) => Reply | Promise<Reply>;
let online: () => unknown;
let session: ReturnType<Auth["useAuth"]>;
let sync: ReturnType<SyncFeature["useLocalDataSync"]>;

// The interface's modules are transformed once, under their own ceiling, before the first test.
beforeAll(warmUp, WARM_UP_TIMEOUT);
beforeEach(async () => {
  screenshotReply = () => ({ body: { results: [{ client_screenshot_id: "shot-1", id: "r-1", synced: true }] } });
  online = () => true;
  me = ME;
  server = await startServer((req) => {
    if (req.path === "/api/screenshot/sync") return screenshotReply(req);
    if (req.path.startsWith("/api/auth")) return { body: {} };
    const op = (req.json as { operationName: string }).operationName;
    if (op === "Me") return { body: { data: { me } } };
    if (op === "Login") return { body: { data: { login: { setCookieHeader: `token-${me.id}`, user: me, __typename: "LoginResponse" } } } };
    if (op === "GetOrganizationsForOffline") return { body: { data: { getOrganizations: [] } } };
    return { body: { data: { logout: true } } };
  });
  // Only the schedule's interval is driven by the test; everything else runs on real time.
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(async () => {
  vi.useRealTimers();
  await server.close();
});

// Waits for a condition on real time (the testing library's own polling runs on the faked
// setInterval).
async function until(check: () => boolean) {
  const deadline = Date.now() + 10_000;
  while (!check() && Date.now() < deadline) await act(() => new Promise((r) => setTimeout(r, 5)));
  expect(check()).toBe(true);
}

async function mount({ signedIn = true, apiBase = server.url }: { signedIn?: boolean; apiBase?: string } = {}) {
  const seed = installFakeHost();
  vi.resetModules();
  if (signedIn) await (await import("@/lib")).setAccessToken("session-token");
  host = installFakeHost(signedIn ? { ...Object.fromEntries(seed.store), user: ME } : {});
  host.handle("get_unsynced_screenshot_batch_cmd", () => [ITEM]);
  host.handle("check_network", () => online());
  vi.resetModules();
  const lib = await import("@/lib");
  const auth = await import("@/features/auth");
  const feature = await import("@/features/sync");
  const client = lib.createGraphqlClient({ uri: `${server.url}/graphql`, fetch: (...a) => fetch(...a) });
  function Probe() {
    session = auth.useAuth();
    sync = feature.useLocalDataSync();
    return null;
  }
  render(
    <ApolloProvider client={client}>
      <auth.AuthProvider authClient={lib.createAuthClient(server.url)}>
        <feature.LocalDataSyncProvider apiBaseUrl={apiBase}>
          <Probe />
        </feature.LocalDataSyncProvider>
      </auth.AuthProvider>
    </ApolloProvider>,
  );
  await until(() => !session.isLoading);
}

const count = (cmd: string) => host.callsOf(cmd).length;
const posts = () => server.requests.filter((r) => r.path === "/api/screenshot/sync").length;
const opsSent = () => server.requests.filter((r) => r.path === "/graphql").map((r) => (r.json as { operationName: string }).operationName);
const tick = () => act(() => vi.advanceTimersByTime(30_000));

describe("schedule", () => {
  it("at sign-in: the organizations are refreshed and a sync runs at once, without a probe", async () => {
    await mount();
    await until(() => count("cleanup_old_screenshots_cmd") === 1);
    expect(posts()).toBe(1);
    expect(host.callsOf("mark_screenshot_synced_with_remote_cmd")).toEqual([{ screenshotId: "shot-1", remoteId: "r-1" }]);
    expect(opsSent()).toContain("GetOrganizationsForOffline");
    expect(count("check_network")).toBe(0);
  });

  it("at sign-in with the network down: the first chunk ends offline with failures recorded", async () => {
    await mount({ apiBase: await deadUrl() });
    await until(() => count("record_screenshot_upload_failure_cmd") === 1);
    expect(count("check_network")).toBe(0);
    expect(count("cleanup_old_screenshots_cmd")).toBe(0);
    expect(await act(() => sync.syncAll())).toEqual({ attempted: 1, synced: 0, failed: 1, skipped: 0, errors: [], aborted: "offline" });
  });

  it("nobody signed in: nothing runs, on sign-in or on a tick", async () => {
    await mount({ signedIn: false });
    await tick();
    expect(count("get_unsynced_screenshot_batch_cmd")).toBe(0);
    expect(count("check_network")).toBe(0);
  });

  it("every 30 s: a probe, and a sync only when it says online; sign-out stops it", async () => {
    await mount();
    await until(() => count("cleanup_old_screenshots_cmd") === 1);

    for (const answer of [() => false, () => Promise.reject("no route"), () => "yes"]) {
      online = answer;
      await tick();
      // The probe and anything it would start run on promise jobs alone (the host is a fake),
      // so all of it is done before the next task.
      await act(() => new Promise((r) => setTimeout(r, 0)));
    }
    expect(count("check_network")).toBe(3);
    expect(count("get_unsynced_screenshot_batch_cmd")).toBe(1);

    online = () => true;
    await tick();
    await until(() => count("cleanup_old_screenshots_cmd") === 2);
    expect(posts()).toBe(2);

    await act(() => session.logout());
    const probes = count("check_network");
    await tick();
    await tick();
    expect(count("check_network")).toBe(probes);
  });

  it("a tick or a call while a run is in progress shares that run", async () => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const first = screenshotReply;
    screenshotReply = async (req) => {
      await held;
      return first(req);
    };
    await mount();
    await until(() => posts() === 1);
    await tick();
    const [a, b] = [sync.syncAll(), sync.syncScreenshots()];
    release();
    const [ra, rb] = await act(() => Promise.all([a, b]));
    expect(ra).toEqual({ attempted: 1, synced: 1, failed: 0, skipped: 0, errors: [] });
    expect(rb).toEqual(ra);
    expect(count("get_unsynced_screenshot_batch_cmd")).toBe(1);
    expect(posts()).toBe(1);
    expect(count("check_network")).toBe(0);

    // Once it is over, the next call runs afresh.
    await act(() => sync.syncAll());
    expect(count("get_unsynced_screenshot_batch_cmd")).toBe(2);
  });
});

describe("a change of user", () => {
  it("stops the previous user's run before the next user's runs; nothing of theirs goes under the new session", async () => {
    const batches: { userId: unknown; release?: () => void }[] = [];
    const shot = (id: string): ScreenshotBatchItem => ({ ...ITEM, id });
    await mount();
    host.handle("get_unsynced_screenshot_batch_cmd", (args) => {
      const call: (typeof batches)[number] = { userId: args.userId };
      batches.push(call);
      if (args.userId === "u2") return [shot("shot-u2")];
      // u1's batch arrives only once u2 has signed in.
      return new Promise((resolve) => (call.release = () => resolve([shot("shot-u1")])));
    });
    screenshotReply = (req) => ({
      body: {
        results: (req.json as { items: { client_screenshot_id: string }[] }).items.map((i) => ({
          client_screenshot_id: i.client_screenshot_id,
          id: `r-${i.client_screenshot_id}`,
          synced: true,
        })),
      },
    });
    await until(() => count("cleanup_old_screenshots_cmd") === 1); // the sign-in run, before the handler above
    const u1run = sync.syncAll();
    await until(() => batches.length === 1);

    await act(() => session.logout());
    me = ME2;
    await act(() => session.login(ME2.email, "secret"));
    await until(() => session.user?.id === "u2");
    // u2's run waits for u1's, which is still waiting for its batch.
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(batches.map((b) => b.userId)).toEqual(["u1"]);

    batches[0].release!();
    expect(await act(() => u1run)).toMatchObject({ attempted: 1, synced: 0, aborted: "user-changed" });
    await until(() => batches.length === 2);
    await until(() => host.callsOf("mark_screenshot_synced_with_remote_cmd").length === 2);
    expect(batches.map((b) => b.userId)).toEqual(["u1", "u2"]);
    const sent = server.requests
      .filter((r) => r.path === "/api/screenshot/sync")
      .map((r) => [
        r.headers["x-desktop-cookie"],
        (r.json as { items: { client_screenshot_id: string }[] }).items.map((i) => i.client_screenshot_id),
      ]);
    expect(sent).toEqual([
      ["session-token", ["shot-1"]],
      ["token-u2", ["shot-u2"]],
    ]);
  });
});

describe("useLocalDataSync", () => {
  it("outside a LocalDataSyncProvider throws", async () => {
    vi.resetModules();
    const feature = await import("@/features/sync");
    function Lonely() {
      feature.useLocalDataSync();
      return null;
    }
    expect(() => render(<Lonely />)).toThrow("useLocalDataSync must be used within a LocalDataSyncProvider");
  });
});
