export { LocalDataSyncProvider, useLocalDataSync } from "./LocalDataSyncProvider";
export type { LocalDataSyncValue } from "./LocalDataSyncProvider";
export { screenshotService } from "./screenshotService";
export type { ScreenshotBatchItem, ScreenshotService } from "./screenshotService";
export {
  apiBaseUrl,
  chunkItems,
  cutText,
  newSyncResult,
  STALE_BACKLOG_MS,
  SYNC_CHUNK_MAX_BASE64_BYTES,
  SYNC_CHUNK_MAX_ITEMS,
  SYNC_INTERVAL_MS,
  syncRequestBody,
  syncScreenshotsOnce,
} from "./screenshotSync";
export type { SyncAbort, SyncResult, SyncScreenshotsOptions } from "./screenshotSync";
