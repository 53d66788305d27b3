// The updater plugin: whether a newer build is offered, its download with progress events,
// its install over the program, and releasing what the host holds for it.
import { invoke, listen } from "./host";

export type DownloadEvent =
  { event: "Started"; data: { contentLength?: number | null } } | { event: "Progress"; data: { chunkLength: number } } | { event: "Finished" };

interface UpdateMetadata {
  rid: number;
  available: boolean;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson: Record<string, unknown>;
}

let nextChannel = 1;

export class Update {
  readonly rid: number;
  readonly available: boolean;
  readonly currentVersion: string;
  readonly version: string;
  readonly date?: string | null;
  readonly body?: string | null;
  readonly rawJson: Record<string, unknown>;
  private bytesRid?: number;

  constructor(meta: UpdateMetadata) {
    this.rid = meta.rid;
    this.available = meta.available;
    this.currentVersion = meta.currentVersion;
    this.version = meta.version;
    this.date = meta.date;
    this.body = meta.body;
    this.rawJson = meta.rawJson;
  }

  // Downloads and verifies the update; the host keeps the bytes until install or close. The
  // host delivers the download's events before its answer, on an event of this call's own.
  async download(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    const channel = `__channel:updater-download-${nextChannel++}`;
    const unlisten = await listen<DownloadEvent>(channel, (e) => onEvent?.(e.payload));
    try {
      this.bytesRid = await invoke<number>("plugin:updater|download", { rid: this.rid, onEvent: channel });
    } finally {
      await unlisten();
    }
  }

  async install(): Promise<void> {
    if (this.bytesRid === undefined) throw new Error("Update.install called before Update.download");
    await invoke("plugin:updater|install", { rid: this.rid, bytesRid: this.bytesRid });
    this.bytesRid = undefined;
  }

  // Releases the downloaded bytes and the update; a download in progress is aborted.
  async close(): Promise<void> {
    if (this.bytesRid !== undefined) {
      const bytesRid = this.bytesRid;
      this.bytesRid = undefined;
      await invoke("plugin:resources|close", { rid: bytesRid });
    }
    await invoke("plugin:resources|close", { rid: this.rid });
  }
}

// The offered update, or null when the update endpoint offers nothing newer.
export async function checkForUpdate(): Promise<Update | null> {
  const meta = await invoke<UpdateMetadata | null>("plugin:updater|check", {});
  return meta ? new Update(meta) : null;
}
