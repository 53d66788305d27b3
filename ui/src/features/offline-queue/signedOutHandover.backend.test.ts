// The hand-over of a signed-out user's work against the development backend, behind a proxy that
// can fail the screenshot uploads: the stretch worked offline on their paused timer is booked, its
// screenshots go up under their kept session and only then the Logout ends that session.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import { uploadSignedOutScreenshots } from "@/features/sync";
import { startDevBackend, stopDevBackend, type DevBackend, DEV_BACKEND_START_TIMEOUT } from "@/test/devBackend";
import { installFakeHost, type FakeHost } from "@/test/fakeHost";
import { deadUrl, startServer, type RecordedRequest, type Reply, type TestServer } from "@/test/httpServer";

// A 1 x 1 PNG image.
const PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
// More than one batch of the native side (25).
const SHOTS = 30;

let backend: DevBackend | undefined;
let proxy: TestServer;
// What the proxy answers uploads with instead of the backend; null: the backend's answer.
let uploadAnswer: Reply | null = null;
// Every request through the proxy, in order: the GraphQL operation's name or "upload", and the
// session it went under.
let log: { op: string; session: unknown; ids?: string[] }[] = [];

async function forward(req: RecordedRequest): Promise<Reply> {
  const json = req.json as { operationName?: string; items?: { client_screenshot_id: string }[] } | undefined;
  const upload = req.path === "/api/screenshot/sync";
  log.push({
    op: upload ? "upload" : (json?.operationName ?? req.path),
    session: req.headers["x-desktop-cookie"],
    ...(upload ? { ids: json?.items?.map((i) => i.client_screenshot_id) } : {}),
  });
  if (upload && uploadAnswer) return uploadAnswer;
  const headers: Record<string, string> = {};
  for (const [k, v] of Object.entries(req.headers))
    if (typeof v === "string" && !["host", "content-length", "connection"].includes(k)) headers[k] = v;
  const reply = await fetch(`${backend!.url}${req.path}`, { method: req.method, headers, body: req.method === "GET" ? undefined : req.body });
  return { status: reply.status, headers: { "content-type": reply.headers.get("content-type") ?? "application/json" }, body: await reply.text() };
}

beforeAll(async () => {
  backend = await startDevBackend();
  proxy = await startServer(forward);
}, DEV_BACKEND_START_TIMEOUT);
afterAll(async () => {
  await proxy?.close();
  await stopDevBackend(backend);
});

let host: FakeHost;
let lib: typeof import("@/lib");
let client: ReturnType<(typeof import("@/lib"))["createGraphqlClient"]>;
let userId: string;
// The session kept at sign-out, and the one of whoever is signed in now (the same account).
let kept: string;
let signedIn: string;
// The user's screenshots as the native side keeps them: id -> synced; and those waiting out the
// back-off of a failed upload, which only a batch past the back-off offers.
let shots: Map<string, boolean>;
let waiting: Set<string>;
let timerId: string;

const login = async () =>
  (await client.mutate({ mutation: lib.LOGIN, variables: { input: { email: backend!.email, password: backend!.password } } })).data.login
    .setCookieHeader as string;

beforeEach(async () => {
  log = [];
  uploadAnswer = null;
  host = installFakeHost();
  lib = await import("@/lib");
  client = lib.createGraphqlClient({ uri: `${proxy.url}/graphql`, fetch: (...a) => fetch(...a) });
  kept = await login();
  signedIn = await login();
  await lib.setAccessToken(signedIn);
  userId = (await client.query({ query: lib.ME, fetchPolicy: "network-only" })).data.me.id;
  // A timer paused at the backend, resumed offline for a stretch and stopped at sign-out.
  const open = (await client.query({ query: lib.ACTIVE_TIMER, fetchPolicy: "network-only" })).data.activeTimer;
  if (open) await client.mutate({ mutation: lib.STOP_TIMER });
  timerId = (await client.mutate({ mutation: lib.START_TIMER, variables: { dto: { note: "kept" } } })).data.startTimer.id;
  await client.mutate({ mutation: lib.PAUSE_TIMER });
  const at = (secondsAgo: number) => new Date(Date.now() - secondsAgo * 1000).toISOString();
  host.store.set(
    "timerQueue",
    JSON.stringify([
      {
        id: timerId,
        action: "STOPPED",
        startTime: at(2),
        attempts: 0,
        totalSeconds: 0,
        origin: "server",
        userId,
        serverStatus: "PAUSED",
        actions: [
          { action: "RESUME", at: at(25) },
          { action: "STOPPED", at: at(2) },
        ],
      },
    ]),
  );
  await lib.keepSignedOutSession(userId, kept);
  log = [];

  shots = new Map(Array.from({ length: SHOTS }, () => [crypto.randomUUID(), false]));
  waiting = new Set();
  host.handle("get_unsynced_screenshot_batch_cmd", (a) => {
    const offered = new Set((a.offeredIds as string[] | undefined) ?? []);
    return a.userId !== userId
      ? []
      : [...shots]
          .filter(([id, synced]) => !synced && (a.pastBackoff === true ? !offered.has(id) : !waiting.has(id)))
          .slice(0, 25)
          .map(([id]) => ({
            id,
            file_data_base64: PNG,
            file_name: `${id}.png`,
            mime_type: "image/png",
            monitor_count: 1,
            timer_id: timerId,
            capture_time: at(10),
          }));
  });
  host.handle("record_screenshot_upload_failure_cmd", (a) => void waiting.add(a.screenshotId as string));
  host.handle("mark_screenshot_synced_with_remote_cmd", (a) => {
    expect(a.remoteId).toEqual(expect.any(String));
    shots.set(a.screenshotId as string, true);
  });
  host.handle("claim_unowned_screenshots_cmd", () => 0);
  host.handle("get_unowned_screenshot_timers_cmd", () => []);
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

const handOver = async (base: string = proxy.url) => {
  const { handOverSignedOutWork } = await import("./signedOutHandover");
  return handOverSignedOutWork(client, (session) => uploadSignedOutScreenshots(session, { client, baseUrl: base }));
};
const uploads = () => log.filter((l) => l.op === "upload");
const keptSessions = async () => (await lib.signedOutSessions()).map((s) => s.userId);
const unsent = () => [...shots].filter(([, synced]) => !synced).length;

describe("a signed-out user's screenshots in the hand-over of their work", () => {
  it("go under the kept session, after the stretch is booked and before the Logout, each once", async () => {
    // A third of them failed while the user was signed in and wait out their back-off.
    for (const id of [...shots.keys()].slice(0, 10)) waiting.add(id);
    expect(await handOver()).toBe(false);

    const ops = log.map((l) => l.op);
    expect(ops.indexOf("CreateTimerEntry")).toBeGreaterThanOrEqual(0);
    expect(ops.indexOf("CreateTimerEntry")).toBeLessThan(ops.indexOf("upload"));
    expect(ops.at(-1)).toBe("Logout");
    expect(ops.lastIndexOf("upload")).toBeLessThan(ops.indexOf("Logout"));
    // Never under the session of whoever is signed in now.
    expect(new Set(log.map((l) => l.session))).toEqual(new Set([kept]));
    const sent = uploads().flatMap((u) => u.ids ?? []);
    expect(sent.sort()).toEqual([...shots.keys()].sort());
    expect(unsent()).toBe(0);
    expect(host.callsOf("record_screenshot_upload_failure_cmd")).toEqual([]);
    expect(await keptSessions()).toEqual([]);
    expect(uploads().map((u) => u.ids?.length)).toEqual([25, 5]);
  });

  it.each([
    ["the backend answering 503", () => ((uploadAnswer = { status: 503, body: "unavailable" }), proxy.url)],
    ["no connection to the upload", () => deadUrl()],
  ])("%s: the session is kept, no attempt counted, and a later hand-over sends them before the Logout", async (_what, failing) => {
    expect(await handOver(await failing())).toBe(true);
    expect(log.map((l) => l.op)).not.toContain("Logout");
    expect(await keptSessions()).toEqual([userId]);
    expect(unsent()).toBe(SHOTS);
    expect(host.callsOf("record_screenshot_upload_failure_cmd")).toEqual([]);

    uploadAnswer = null;
    log = [];
    expect(await handOver()).toBe(false);
    expect(log.map((l) => l.op)).toEqual(["upload", "upload", "Logout"]);
    expect(new Set(log.map((l) => l.session))).toEqual(new Set([kept]));
    expect(unsent()).toBe(0);
    expect(await keptSessions()).toEqual([]);
  });

  it("screenshots the backend refuses count their attempts, each once, and do not keep the session", async () => {
    uploadAnswer = { status: 422, body: "unprocessable" };
    expect(await handOver()).toBe(false);
    expect(log.map((l) => l.op).slice(-3)).toEqual(["upload", "upload", "Logout"]);
    const failed = host.callsOf("record_screenshot_upload_failure_cmd").map((a) => a.screenshotId as string);
    expect(failed.sort()).toEqual([...shots.keys()].sort());
    expect(await keptSessions()).toEqual([]);
  });
});
