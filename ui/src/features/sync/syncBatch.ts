// What a sync run sends, worked out apart from the sending: the batch sorted into what can go
// now, the requests it is cut into and their bodies, and where they go.
import { BACKEND_URL, GRAPHQL_URL } from "@/lib";

import type { ScreenshotBatchItem } from "./screenshotService";

const SYNC_CHUNK_MAX_ITEMS = 25;
const SYNC_CHUNK_MAX_BASE64_BYTES = 8 * 1024 * 1024;

// The backend's base URL without one trailing "/"; else the GraphQL endpoint without its
// "/graphql"; null when neither is set.
export function apiBaseUrl(backendUrl: string = BACKEND_URL, graphqlUrl: string = GRAPHQL_URL): string | null {
  if (backendUrl) return backendUrl.endsWith("/") ? backendUrl.slice(0, -1) : backendUrl;
  if (graphqlUrl) return graphqlUrl.endsWith("/graphql") ? graphqlUrl.slice(0, -"/graphql".length) : graphqlUrl;
  return null;
}

// What a rejected upload's reply is told as: its length in characters (a character outside the
// Basic Multilingual Plane counted once), none of its text.
export function describeReply(text: string): string {
  return `reply of ${Array.from(text).length} characters, not shown`;
}

// Groups the items, in order, into requests of at most 25 items and 8 MiB of Base64; an item
// larger than that travels alone.
export function chunkItems(items: ScreenshotBatchItem[]): ScreenshotBatchItem[][] {
  const chunks: ScreenshotBatchItem[][] = [];
  let chunk: ScreenshotBatchItem[] = [];
  let size = 0;
  for (const item of items) {
    const length = item.file_data_base64.length;
    if (chunk.length > 0 && (size + length > SYNC_CHUNK_MAX_BASE64_BYTES || chunk.length >= SYNC_CHUNK_MAX_ITEMS)) {
      chunks.push(chunk);
      chunk = [];
      size = 0;
    }
    chunk.push(item);
    size += length;
  }
  if (chunk.length > 0) chunks.push(chunk);
  return chunks;
}

const present = <T>(value: T | null | undefined): value is T => value !== null && value !== undefined;

// The request body of /api/screenshot/sync. The backend reads the keys in this order; optional
// ones are left out rather than sent as null.
export function syncRequestBody(items: ScreenshotBatchItem[]): string {
  return JSON.stringify({
    items: items.map((item) => {
      const out: Record<string, unknown> = {
        client_screenshot_id: item.id,
        image_base64: item.file_data_base64,
        file_name: item.file_name,
        mime_type: item.mime_type,
        timer_id: item.timer_id,
      };
      if (present(item.session_id)) out.session_id = item.session_id;
      out.monitor_count = item.monitor_count;
      if (present(item.capture_group_id)) out.capture_group_id = item.capture_group_id;
      if (present(item.monitor_index)) out.monitor_index = item.monitor_index;
      if (present(item.monitor_name)) out.monitor_name = item.monitor_name;
      out.open_windows = Array.isArray(item.open_windows) ? item.open_windows : [];
      out.keyboard_activity = { count: item.key_presses ?? 0 };
      out.mouse_activity = { clicks: item.mouse_clicks ?? 0, scrolls: item.mouse_scrolls ?? 0 };
      if (present(item.capture_time)) out.capture_time = item.capture_time;
      return out;
    }),
  });
}

export interface SortedBatch {
  toSend: ScreenshotBatchItem[];
  // Of a timer still held: one that became held after the batch was read is kept back too.
  waiting: ScreenshotBatchItem[];
  // With no server timer id at all: nothing can take them.
  unsendable: ScreenshotBatchItem[];
}

export function sortBatch(batch: ScreenshotBatchItem[], held: Set<string>): SortedBatch {
  const hasTimerId = (item: ScreenshotBatchItem) => typeof item.timer_id === "string" && item.timer_id !== "";
  return {
    toSend: batch.filter((item) => hasTimerId(item) && !held.has(item.timer_id as string)),
    waiting: batch.filter((item) => hasTimerId(item) && held.has(item.timer_id as string)),
    unsendable: batch.filter((item) => !hasTimerId(item)),
  };
}
