// The sync run against the development backend itself: what the client sends is what that
// backend takes, and a resent screenshot is not stored twice.
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";

import { signedInClient, startDevBackend, stopDevBackend, type DevBackend, DEV_BACKEND_START_TIMEOUT } from "@/test/devBackend";
import { installFakeHost, type FakeHost } from "@/test/fakeHost";
import { startServer } from "@/test/httpServer";

import type { ScreenshotBatchItem } from "./screenshotService";

// A 1 x 1 PNG image.
const PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

let backend: DevBackend | undefined;
let host: FakeHost;
let timerId: string;
let client: ReturnType<(typeof import("@/lib"))["createGraphqlClient"]>;

beforeAll(async () => {
  backend = await startDevBackend();
  host = installFakeHost();
  const lib = await import("@/lib");
  client = await signedInClient(backend);
  timerId = (await client.mutate({ mutation: lib.START_TIMER, variables: { dto: { note: "sync" } } })).data.startTimer.id;
}, DEV_BACKEND_START_TIMEOUT);
afterAll(() => stopDevBackend(backend));

describe("against the development backend", () => {
  it("accepts every item in the form the native batch hands out, once", async () => {
    const full: ScreenshotBatchItem = {
      id: crypto.randomUUID(),
      file_data_base64: PNG,
      file_name: "a.png",
      mime_type: "image/png",
      monitor_count: 2,
      capture_group_id: crypto.randomUUID(),
      monitor_index: 1,
      monitor_name: "HDMI-1",
      open_windows: ["Editor — main.ts"],
      session_id: crypto.randomUUID(),
      timer_id: timerId,
      capture_time: new Date().toISOString(),
      key_presses: 7,
      mouse_clicks: 2,
      mouse_scrolls: 0,
    };
    const sparse: ScreenshotBatchItem = {
      ...full,
      id: crypto.randomUUID(),
      capture_group_id: null,
      monitor_index: null,
      monitor_name: null,
      open_windows: [],
      session_id: null,
      capture_time: null,
    };
    host.handle("get_unsynced_screenshot_batch_cmd", () => [full, sparse]);
    host.handle("claim_unowned_screenshots_cmd", () => 0);
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { syncScreenshotsOnce } = await import("./screenshotSync");

    expect(await syncScreenshotsOnce({ baseUrl: backend!.url, userId: "dev-user", sessionUserId: async () => "dev-user" })).toEqual({
      attempted: 2,
      synced: 2,
      failed: 0,
      skipped: 0,
      errors: [],
    });
    const first = host.callsOf("mark_screenshot_synced_with_remote_cmd");
    expect(first.map((m) => m.screenshotId)).toEqual([full.id, sparse.id]);
    expect(first.every((m) => typeof m.remoteId === "string" && m.remoteId !== "")).toBe(true);

    // A reply lost on the way: the same screenshots are sent again and get their first ids.
    await syncScreenshotsOnce({ baseUrl: backend!.url, userId: "dev-user", sessionUserId: async () => "dev-user" });
    expect(host.callsOf("mark_screenshot_synced_with_remote_cmd").slice(2)).toEqual(first);
  });

  it("takes the history question as sent, and its answer claims the user's timer and no other", async () => {
    const captured = new Date().toISOString();
    host.handle("get_unowned_screenshot_timers_cmd", () => [
      { timer_id: timerId, first_capture: captured, last_capture: captured },
      { timer_id: "not-this-users-timer", first_capture: captured, last_capture: captured },
    ]);
    host.handle("get_unsynced_screenshot_batch_cmd", () => []);
    const { syncScreenshotsOnce } = await import("./screenshotSync");
    await syncScreenshotsOnce({
      baseUrl: backend!.url,
      userId: "dev-user",
      sessionUserId: async () => "dev-user",
      ownTimerIds: async () => [],
      client,
    });
    expect(host.callsOf("claim_unowned_screenshots_cmd").at(-1)).toEqual({ userId: "dev-user", timerIds: [timerId] });
  });
});

// The same person signed in again before the hand-over of their earlier session's work was done:
// the run for the signed-in session and the hand-over's under the kept one work on the same
// screenshots at once.
it("runs for one user under two sessions at once send each screenshot once", async () => {
  const lib = await import("@/lib");
  const kept = (await client.mutate({ mutation: lib.LOGIN, variables: { input: { email: backend!.email, password: backend!.password } } })).data.login
    .setCookieHeader as string;
  const signedIn = await lib.getAccessToken();
  const posts: { session: unknown; ids: string[] }[] = [];
  const proxy = await startServer(async (req) => {
    posts.push({
      session: req.headers["x-desktop-cookie"],
      ids: (req.json as { items: { client_screenshot_id: string }[] }).items.map((i) => i.client_screenshot_id),
    });
    const reply = await fetch(`${backend!.url}${req.path}`, {
      method: "POST",
      headers: { "content-type": "application/json", "x-client-type": "desktop", "x-desktop-cookie": String(req.headers["x-desktop-cookie"]) },
      body: req.body,
    });
    return { status: reply.status, headers: { "content-type": "application/json" }, body: await reply.text() };
  });
  try {
    const synced = new Set<string>();
    const all = Array.from({ length: 30 }, () => crypto.randomUUID());
    host.handle("get_unsynced_screenshot_batch_cmd", () =>
      all
        .filter((id) => !synced.has(id))
        .slice(0, 25)
        .map((id) => ({ id, file_data_base64: PNG, file_name: "a.png", mime_type: "image/png", monitor_count: 1, timer_id: timerId })),
    );
    host.handle("mark_screenshot_synced_with_remote_cmd", (a) => void synced.add(a.screenshotId as string));
    host.handle("get_unowned_screenshot_timers_cmd", () => []);
    const { syncScreenshotsOnce, uploadSignedOutScreenshots } = await import("./screenshotSync");
    const own = { baseUrl: proxy.url, userId: "dev-user", sessionUserId: async () => "dev-user", ownTimerIds: async () => [] };
    await Promise.all([
      syncScreenshotsOnce(own),
      uploadSignedOutScreenshots({ userId: "dev-user", token: kept }, { baseUrl: proxy.url, client }),
      syncScreenshotsOnce(own),
    ]);
    const sent = posts.flatMap((p) => p.ids);
    expect(sent).toHaveLength(new Set(sent).size);
    expect(new Set(sent)).toEqual(new Set(all));
    expect(posts.every((p) => p.session === signedIn || p.session === kept)).toBe(true);
  } finally {
    await proxy.close();
  }
});
