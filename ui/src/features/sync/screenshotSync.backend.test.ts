// The sync run against the development backend itself: what the client sends is what that
// backend takes, and a resent screenshot is not stored twice.
import { spawn, type ChildProcess } from "node:child_process";

import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";

import { installFakeHost, type FakeHost } from "@/test/fakeHost";
import { repoPath } from "@/test/repo";

import type { ScreenshotBatchItem } from "./screenshotService";

// A 1 x 1 PNG image.
const PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

interface Backend {
  url: string;
  email: string;
  password: string;
  process: ChildProcess;
}

// The backend as it is run for development, on a free port with an in-memory database.
function startDevBackend(): Promise<Backend> {
  const child = spawn(process.execPath, [repoPath("dev-backend/index.js")], {
    env: { ...process.env, PORT: "0", DEV_BACKEND_DB: ":memory:", DEV_BACKEND_CONTROL_PORT: "off" },
    stdio: ["ignore", "pipe", "inherit"],
  });
  return new Promise((resolve, reject) => {
    let out = "";
    let url: string | undefined;
    const early = (code: number | null) => reject(new Error(`the development backend exited with ${code}: ${out}`));
    child.once("exit", early);
    child.stdout!.setEncoding("utf8");
    child.stdout!.on("data", (d: string) => {
      out += d;
      url ??= /listening on (\S+)/.exec(out)?.[1];
      const account = /demo account: (\S+) \/ (\S+)/.exec(out);
      if (url && account) {
        child.off("exit", early);
        resolve({ url, email: account[1], password: account[2], process: child });
      }
    });
  });
}

let backend: Backend | undefined;
let host: FakeHost;
let timerId: string;

beforeAll(async () => {
  backend = await startDevBackend();
  host = installFakeHost();
  const lib = await import("@/lib");
  const client = lib.createGraphqlClient({ uri: `${backend.url}/graphql`, fetch: (...a) => fetch(...a) });
  const login = await client.mutate({ mutation: lib.LOGIN, variables: { input: { email: backend.email, password: backend.password } } });
  await lib.setAccessToken(login.data.login.setCookieHeader);
  timerId = (await client.mutate({ mutation: lib.START_TIMER, variables: { dto: { note: "sync" } } })).data.startTimer.id;
});
afterAll(async () => {
  const child = backend?.process;
  if (!child || child.exitCode !== null) return;
  const exited = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  await exited;
});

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
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { syncScreenshotsOnce } = await import("./screenshotSync");

    expect(await syncScreenshotsOnce({ baseUrl: backend!.url })).toEqual({ attempted: 2, synced: 2, failed: 0, skipped: 0, errors: [] });
    const first = host.callsOf("mark_screenshot_synced_with_remote_cmd");
    expect(first.map((m) => m.screenshotId)).toEqual([full.id, sparse.id]);
    expect(first.every((m) => typeof m.remoteId === "string" && m.remoteId !== "")).toBe(true);

    // A reply lost on the way: the same screenshots are sent again and get their first ids.
    await syncScreenshotsOnce({ baseUrl: backend!.url });
    expect(host.callsOf("mark_screenshot_synced_with_remote_cmd").slice(2)).toEqual(first);
  });
});
