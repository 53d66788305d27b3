// The offline timer queue in store.json: the timer actions taken without a connection
// (`timerQueue`), and the server's last known timer (`OnlineData`), which becomes the queue when
// the connection drops so that the timer on screen can still be acted on offline.
import { useCallback, useMemo, useRef } from "react";

import { useAuth } from "@/features/auth";
import { getSecureStore } from "@/lib";
import { invoke } from "@/platform";

import { ONLINE_DATA_KEY, TIMER_QUEUE_KEY } from "./config";
import type { OfflineTimerInfo, ServerTimer, TimerStatus } from "./context";

export interface OfflineTimerEntry {
  id: string;
  action: TimerStatus | string;
  startTime: string;
  attempts: number;
  totalSeconds: number;
  note?: string | null;
  origin: "offline" | "server";
  serverId?: string;
}

// Mirror attempts after which an entry is given up.
export const MAX_QUEUE_ATTEMPTS = 3;

const EMPTY_INFO: OfflineTimerInfo = { totalSeconds: 0, status: "", note: "" };

// The number value of a count of seconds; anything that is not a number counts as 0.
export function secondsOf(value: unknown): number {
  const n = typeof value === "number" ? value : typeof value === "string" && value.trim() !== "" ? Number(value) : NaN;
  return Number.isFinite(n) ? n : 0;
}

export async function loadQueue(): Promise<OfflineTimerEntry[]> {
  try {
    const store = await getSecureStore();
    const raw = await store.get(TIMER_QUEUE_KEY);
    if (raw === undefined || raw === null || raw === "") return [];
    const parsed: unknown = typeof raw === "string" ? JSON.parse(raw) : raw;
    if (!Array.isArray(parsed)) throw new Error("the stored timer queue is not a list");
    return parsed as OfflineTimerEntry[];
  } catch (e) {
    console.error("Failed to load timer queue:", e);
    return [];
  }
}

export async function saveQueue(queue: OfflineTimerEntry[]): Promise<void> {
  const store = await getSecureStore();
  await store.set(TIMER_QUEUE_KEY, JSON.stringify(queue));
}

// Keeps the server's timer as an entry, ready to become the queue when the connection drops.
export async function storeOnlineData(timer: ServerTimer | null | undefined): Promise<void> {
  if (!timer) {
    console.warn("storeOnlineData called with no payload");
    return;
  }
  const entry: OfflineTimerEntry = {
    id: timer.id,
    action: timer.status ?? "",
    startTime: timer.startTime ?? "",
    attempts: 0,
    totalSeconds: secondsOf(timer.totalSeconds),
    note: timer.note,
    origin: "server",
  };
  const store = await getSecureStore();
  await store.set(ONLINE_DATA_KEY, JSON.stringify(entry));
}

export async function clearQueue(key: string): Promise<void> {
  const store = await getSecureStore();
  await store.delete(key);
}

// Makes the stored server timer the whole queue.
export async function putOnEnqueue(): Promise<void> {
  const store = await getSecureStore();
  const raw = await store.get(ONLINE_DATA_KEY);
  if (raw === undefined || raw === null) {
    console.warn("No OnlineData found to enqueue.");
    return;
  }
  let entry: Partial<OfflineTimerEntry>;
  if (typeof raw === "string") {
    try {
      entry = JSON.parse(raw) as Partial<OfflineTimerEntry>;
    } catch (e) {
      console.error("Failed to parse stored OnlineData:", e);
      return;
    }
  } else if (typeof raw === "object") {
    entry = raw as Partial<OfflineTimerEntry>;
  } else {
    console.warn("Invalid stored value format");
    return;
  }
  if (!entry || !entry.id || !entry.action || !entry.startTime || typeof entry.attempts !== "number") {
    console.warn("Stored OnlineData is missing required fields.");
    return;
  }
  await saveQueue([{ ...(entry as OfflineTimerEntry), startTime: new Date().toISOString() }]);
  await store.delete(ONLINE_DATA_KEY);
}

// The queue's last timer, unless it is stopped.
export async function getLastOfflineTimerInfo(): Promise<OfflineTimerInfo> {
  const queue = await loadQueue();
  const last = queue.at(-1);
  if (!last || last.action === "STOPPED") return { ...EMPTY_INFO };
  return {
    id: last.id,
    totalSeconds: last.totalSeconds ?? 0,
    startTime: last.startTime,
    status: last.action,
    note: last.note ?? "",
  };
}

// Mirrors each queued entry into the local timers table and keeps only the failures that may
// still be retried.
export async function processQueue(userId: string | undefined): Promise<void> {
  try {
    const queue = await loadQueue();
    if (queue.length === 0) return;
    const kept: OfflineTimerEntry[] = [];
    for (const entry of queue) {
      try {
        await invoke("handle_timer_action", {
          payload: {
            id: entry.id,
            userId,
            action: entry.action,
            note: entry.note ?? undefined,
            startTime: entry.startTime,
            totalSeconds: entry.totalSeconds,
            isResume: entry.action === "RESUME",
          },
        });
      } catch (e) {
        console.error(`Failed to execute action ${entry.action}:`, e);
        const attempts = (entry.attempts ?? 0) + 1;
        if (attempts >= MAX_QUEUE_ATTEMPTS) {
          console.warn(`Action failed after 3 attempts, removing: ${entry.action}`);
        } else {
          kept.push({ ...entry, attempts });
        }
      }
    }
    await saveQueue(kept);
  } catch (e) {
    console.error("Error during queue processing:", e);
  }
}

export interface OfflineTimerQueue {
  storeOnlineData(timer: ServerTimer | null | undefined): Promise<void>;
  putOnEnqueue(): Promise<void>;
  clearQueue(key: string): Promise<void>;
  getLastOfflineTimerInfo(): Promise<OfflineTimerInfo>;
  processQueue(): Promise<void>;
}

// The queue as the controller uses it: the mirror runs for the signed-in user.
export function useOfflineTimerQueue(): OfflineTimerQueue {
  const { user } = useAuth();
  const userId = useRef<string | undefined>(undefined);
  userId.current = user?.id;
  const mirror = useCallback(() => processQueue(userId.current), []);
  return useMemo(
    () => ({ storeOnlineData, putOnEnqueue, clearQueue, getLastOfflineTimerInfo, processQueue: mirror }),
    [mirror],
  );
}
