// Uploads the screenshots the native side has queued: once when a user signs in, then every
// 30 seconds while the machine is online.
import { useApolloClient } from "@apollo/client";
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, type ReactNode } from "react";

import { useAuth } from "@/lib";
import { useOfflineOrganizations } from "@/features/offline";
import { invoke } from "@/platform";

import { newSyncResult, SYNC_INTERVAL_MS, syncScreenshotsOnce, type SyncResult } from "./screenshotSync";

export interface LocalDataSyncValue {
  syncSessions(): Promise<SyncResult>;
  syncScreenshots(): Promise<SyncResult>;
  syncAll(): Promise<SyncResult>;
}

const LocalDataSyncContext = createContext<LocalDataSyncValue | null>(null);

export function useLocalDataSync(): LocalDataSyncValue {
  const value = useContext(LocalDataSyncContext);
  if (!value) throw new Error("useLocalDataSync must be used within a LocalDataSyncProvider");
  return value;
}

function combine(sessions: SyncResult, screenshots: SyncResult): SyncResult {
  const result: SyncResult = {
    attempted: sessions.attempted + screenshots.attempted,
    synced: sessions.synced + screenshots.synced,
    failed: sessions.failed + screenshots.failed,
    skipped: sessions.skipped + screenshots.skipped,
    errors: [...sessions.errors, ...screenshots.errors],
  };
  const aborted = screenshots.aborted ?? sessions.aborted;
  if (aborted) result.aborted = aborted;
  return result;
}

async function isOnline(): Promise<boolean> {
  try {
    return (await invoke<boolean>("check_network")) === true;
  } catch {
    return false;
  }
}

export function LocalDataSyncProvider({
  children,
  apiBaseUrl,
}: {
  children: ReactNode;
  // The backend's API address; the build's setting when not given.
  apiBaseUrl?: string | null;
}) {
  const { user, isAuthenticated } = useAuth();
  const { fetchAndStoreData } = useOfflineOrganizations();
  const client = useApolloClient();
  const userId = isAuthenticated && user ? user.id : null;

  // The signed-in user as of the last render: a run for anyone else stops before its next request.
  const currentUser = useRef(userId);
  currentUser.current = userId;

  // The run in progress, if any, and whose it is. Two runs at once would both take the same
  // batch from the native side, post every screenshot twice and count each failure twice
  // (using up its retries twice as fast): a tick or a sign-in that finds a run going for the
  // same user shares its result. A run for another user starts only once the previous user's
  // run has ended (which it does at its next check, seeing the change).
  const running = useRef<{ userId: string; run: Promise<SyncResult> } | null>(null);

  const syncSessions = useCallback(async () => newSyncResult(), []);

  const syncScreenshots = useCallback(() => {
    const forUser = currentUser.current;
    if (!forUser) return Promise.resolve(newSyncResult());
    const previous = running.current;
    if (previous?.userId === forUser) return previous.run;
    const run: Promise<SyncResult> = (previous?.run.catch(() => undefined) ?? Promise.resolve())
      .then(() =>
        currentUser.current === forUser
          ? syncScreenshotsOnce({
              baseUrl: apiBaseUrl,
              userId: forUser,
              isCurrent: () => currentUser.current === forUser,
              client,
            })
          : newSyncResult(),
      )
      .finally(() => {
        if (running.current?.run === run) running.current = null;
      });
    running.current = { userId: forUser, run };
    return run;
  }, [apiBaseUrl, client]);

  const syncAll = useCallback(async () => {
    const [sessions, screenshots] = await Promise.all([syncSessions(), syncScreenshots()]);
    return combine(sessions, screenshots);
  }, [syncSessions, syncScreenshots]);

  // The schedule restarts only when the signed-in user changes, with the latest callbacks.
  const latest = useRef({ fetchAndStoreData, syncAll });
  latest.current = { fetchAndStoreData, syncAll };

  useEffect(() => {
    if (!userId) return;
    let stopped = false;
    latest.current.fetchAndStoreData().catch((e: unknown) => console.error("Failed to fetch offline data:", e));
    latest.current.syncAll().catch((e: unknown) => console.error("Failed to sync local data:", e));
    const interval = setInterval(() => {
      if (running.current) return;
      void (async () => {
        // A probe that answers after sign-out starts nothing.
        if (!(await isOnline()) || stopped) return;
        try {
          await latest.current.syncAll();
        } catch (e) {
          console.error("Failed to periodic sync local data:", e);
        }
      })();
    }, SYNC_INTERVAL_MS);
    return () => {
      stopped = true;
      clearInterval(interval);
    };
  }, [userId]);

  const value = useMemo(() => ({ syncSessions, syncScreenshots, syncAll }), [syncSessions, syncScreenshots, syncAll]);
  return <LocalDataSyncContext.Provider value={value}>{children}</LocalDataSyncContext.Provider>;
}
