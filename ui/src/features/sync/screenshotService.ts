// The native side's upload queue of captured screenshots.
import { invoke } from "@/platform";

// One upload-ready screenshot as the native batch command hands it out, with its image file
// as Base64 text.
export interface ScreenshotBatchItem {
  id: string;
  file_data_base64: string;
  file_name: string;
  mime_type: string;
  monitor_count: number;
  capture_group_id?: string | null;
  monitor_index?: number | null;
  monitor_name?: string | null;
  open_windows?: string[] | null;
  session_id?: string | null;
  timer_id?: string | null;
  capture_time?: string | null;
  key_presses?: number | null;
  mouse_clicks?: number | null;
  mouse_scrolls?: number | null;
}

// A timer of unsent screenshots that have no user yet, with the span of their capture times
// (UTC ISO-8601; null where none can be read).
export interface UnownedScreenshotTimer {
  timer_id: string;
  first_capture: string | null;
  last_capture: string | null;
}

export interface ScreenshotService {
  // The next upload-ready screenshots of `userId`, passing over those of the held timers. With
  // `offeredIds`, for a caller that sends each screenshot once on a schedule of its own: the
  // back-off of earlier failures holds none back, and those offered already are passed over.
  getUnsyncedScreenshotBatch(userId: string, heldTimerIds: string[], offeredIds?: string[]): Promise<ScreenshotBatchItem[]>;
  // How many of the user's screenshots are still to be sent, waiting out a back-off or not.
  countUnsyncedScreenshots(userId: string): Promise<number>;
  // The timers of the unsent screenshots that have no user yet.
  getUnownedScreenshotTimers(): Promise<UnownedScreenshotTimer[]>;
  // Gives the user the screenshots without a user whose timer is theirs; the number claimed.
  claimUnownedScreenshots(userId: string, timerIds: string[]): Promise<number>;
  // Marks the screenshot uploaded and deletes its image file.
  markScreenshotSyncedWithRemote(screenshotId: string, remoteId: string | null): Promise<void>;
  // Counts one more failed attempt; the queue offers the screenshot again after a back-off.
  recordScreenshotUploadFailure(screenshotId: string): Promise<void>;
  cleanupSyncedScreenshotFiles(): Promise<unknown>;
}

// Async throughout, so that a missing host bridge is a rejection like any refused command.
export const screenshotService: ScreenshotService = {
  async getUnsyncedScreenshotBatch(userId, heldTimerIds, offeredIds) {
    const once = offeredIds ? { pastBackoff: true, offeredIds } : {};
    return (await invoke<ScreenshotBatchItem[] | null>("get_unsynced_screenshot_batch_cmd", { userId, heldTimerIds, ...once })) ?? [];
  },
  async countUnsyncedScreenshots(userId) {
    return Number(await invoke<number>("count_unsynced_screenshots_cmd", { userId })) || 0;
  },
  async getUnownedScreenshotTimers() {
    return (await invoke<UnownedScreenshotTimer[] | null>("get_unowned_screenshot_timers_cmd")) ?? [];
  },
  async claimUnownedScreenshots(userId, timerIds) {
    return Number(await invoke<number>("claim_unowned_screenshots_cmd", { userId, timerIds })) || 0;
  },
  async markScreenshotSyncedWithRemote(screenshotId, remoteId) {
    await invoke("mark_screenshot_synced_with_remote_cmd", { screenshotId, remoteId });
  },
  async recordScreenshotUploadFailure(screenshotId) {
    await invoke("record_screenshot_upload_failure_cmd", { screenshotId });
  },
  async cleanupSyncedScreenshotFiles() {
    return invoke("cleanup_old_screenshots_cmd");
  },
};
