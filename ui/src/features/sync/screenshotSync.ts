// One sync run of the screenshot upload queue: take the native side's next batch, post it to
// the backend in chunks and report each screenshot's outcome back to the native side.
import type { ApolloClient } from "@apollo/client";

import {
  createLock,
  describeError,
  getAccessToken,
  getStoredUser,
  graphqlClient,
  reachingFetch,
  reportError,
  reportWarning,
  TIMER_HISTORY,
  TIMER_HISTORY_LIMIT,
} from "@/lib";
import { timerIdsOfUser, unreconciledTimerIds } from "@/features/offline-queue";

import { screenshotService, type ScreenshotBatchItem, type ScreenshotService, type UnownedScreenshotTimer } from "./screenshotService";
import { apiBaseUrl, chunkItems, describeReply, sortBatch, syncRequestBody, type SortedBatch } from "./syncBatch";

type SyncAbort = "no-token" | "no-api-url" | "offline" | "auth" | "user-changed";

export interface SyncResult {
  attempted: number;
  synced: number;
  failed: number;
  skipped: number;
  errors: string[];
  aborted?: SyncAbort;
  // Some screenshots could not be taken for now: the request got no answer (no connection, or
  // none in time) or the backend failed with a server error. Worth trying again soon.
  unavailable?: true;
}

export const SYNC_INTERVAL_MS = 30_000;
const STALE_BACKLOG_MS = 2 * 60 * 60 * 1000;

const MINUTE_MS = 60 * 1000;
const HOUR_MS = 60 * MINUTE_MS;
const DAY_MS = 24 * HOUR_MS;
// How long before its first screenshot a timer may have been started.
const TIMER_LEAD_MS = 7 * DAY_MS;
const COMPONENT = "screenshot-sync";

export const newSyncResult = (): SyncResult => ({ attempted: 0, synced: 0, failed: 0, skipped: 0, errors: [] });

// The period of timer history that holds the timers of these screenshots: from a week before
// the earliest capture (a timer starts before its screenshots) to a minute after the latest;
// null when no capture time can be read.
function historyPeriod(timers: UnownedScreenshotTimer[]): { startDate: string; endDate: string } | null {
  let first: number | undefined;
  let last: number | undefined;
  for (const timer of timers) {
    const from = Date.parse(timer.first_capture ?? "");
    const to = Date.parse(timer.last_capture ?? "");
    if (!Number.isNaN(from) && (first === undefined || from < first)) first = from;
    if (!Number.isNaN(to) && (last === undefined || to > last)) last = to;
  }
  if (first === undefined || last === undefined) return null;
  return { startDate: new Date(first - TIMER_LEAD_MS).toISOString(), endDate: new Date(last + MINUTE_MS).toISOString() };
}

// The ids of the timers the backend's history holds for the period, asked under `session` and
// past the cache, so the answer is that session's user's and nobody else's.
async function timerHistoryIds(client: ApolloClient<unknown>, period: { startDate: string; endDate: string }, session: string): Promise<Set<string>> {
  const reply = await client.query<{ getTimerHistory: { timers: { id?: unknown }[] } | null }>({
    query: TIMER_HISTORY,
    variables: { dto: { ...period, limit: TIMER_HISTORY_LIMIT } },
    fetchPolicy: "no-cache",
    context: { session },
  });
  const timers = reply.data?.getTimerHistory?.timers;
  if (!Array.isArray(timers)) throw new Error("The reply holds no timer history");
  return new Set(timers.map((t) => t?.id).filter((id): id is string => typeof id === "string" && id !== ""));
}

interface ReplyResult {
  client_screenshot_id?: unknown;
  id?: unknown;
  synced?: unknown;
  error?: unknown;
}

// The results of a 2xx reply; a reply that is not JSON or has no list of results has none.
async function readResults(response: Response): Promise<ReplyResult[]> {
  try {
    const json: unknown = JSON.parse(await response.text());
    const results = (json as { results?: unknown } | null)?.results;
    return Array.isArray(results) ? results.filter((r): r is ReplyResult => typeof r === "object" && r !== null) : [];
  } catch {
    return [];
  }
}

interface SyncScreenshotsOptions {
  // The user the run works for: only their screenshots are offered, and only under their session.
  userId: string;
  // False once that user is no longer the signed-in one; the run then stops before sending more.
  isCurrent?: () => boolean;
  // The user the stored session token belongs to.
  sessionUserId?: () => Promise<string | null>;
  // Timers the interface knows as the user's (their offline queue's), for claiming screenshots
  // that were stored without a user.
  ownTimerIds?: (userId: string) => Promise<string[]>;
  // The client the backend's timer history is asked through, about screenshots stored without
  // a user whose timer the interface does not know.
  client?: ApolloClient<unknown>;
  service?: ScreenshotService;
  getToken?: () => Promise<string | null>;
  baseUrl?: string | null;
  now?: () => number;
  // Ids of timers started offline that the backend does not know yet.
  pendingTimerIds?: () => Promise<Set<string>>;
  // False: a request that got no answer or a server error counts no failed attempt against its
  // screenshots, for a caller that tries again on its own schedule and must find them offered
  // then. Screenshots the backend refuses count as always.
  countUnavailable?: boolean;
  // For a caller that offers each screenshot once, on that schedule: the screenshots offered so
  // far, to which the run adds its own. The back-off of earlier failures holds none back.
  offered?: Set<string>;
}

// Failed attempts of several screenshots are recorded together; a failure to record one is
// not a failure of the run (the screenshot is simply offered again sooner).
async function recordFailures(service: ScreenshotService, ids: string[]): Promise<void> {
  await Promise.all(ids.map((id) => service.recordScreenshotUploadFailure(id).catch(() => undefined)));
}

function reportStaleBacklog(batch: ScreenshotBatchItem[], now: number): void {
  let oldest: number | undefined;
  for (const item of batch) {
    if (!item.capture_time) continue;
    const at = Date.parse(item.capture_time);
    if (Number.isNaN(at)) continue;
    if (oldest === undefined || at < oldest) oldest = at;
  }
  if (oldest === undefined) return;
  const age = Math.max(0, now - oldest);
  if (age <= STALE_BACKLOG_MS) return;
  void reportWarning("Screenshot upload backlog is not draining", {
    tags: { component: COMPONENT, reason: "stale-backlog" },
    extra: { queued: batch.length, oldestAgeHours: Math.round((age / HOUR_MS) * 10) / 10 },
    dedupeKey: `${COMPONENT}:stale-backlog`,
  });
}

async function storedSessionUserId(): Promise<string | null> {
  const user = await getStoredUser<{ id?: unknown }>();
  return typeof user?.id === "string" ? user.id : null;
}

// What one run works with, and what it has come to so far.
interface SyncRun {
  userId: string;
  options: SyncScreenshotsOptions;
  service: ScreenshotService;
  isCurrent: () => boolean;
  now: () => number;
  result: SyncResult;
  // The session token only when it is this user's; undefined once another user is signed in.
  ownToken: () => Promise<string | null | undefined>;
}

function newSyncRun(options: SyncScreenshotsOptions): SyncRun {
  const getToken = options.getToken ?? getAccessToken;
  const isCurrent = options.isCurrent ?? (() => true);
  const sessionUserId = options.sessionUserId ?? storedSessionUserId;
  const { userId } = options;
  return {
    userId,
    options,
    service: options.service ?? screenshotService,
    isCurrent,
    now: options.now ?? Date.now,
    result: newSyncResult(),
    // The token is read before the user it belongs to, so a token read while another user
    // signs in never passes (sign-in stores the token before the user, sign-out clears the
    // token before the user).
    ownToken: async () => {
      const token = await getToken();
      if (!isCurrent() || (token && (await sessionUserId()) !== userId) || !isCurrent()) return undefined;
      return token;
    },
  };
}

function userChanged(run: SyncRun): SyncResult {
  console.info("Screenshot sync stopped: the signed-in user changed");
  run.result.aborted = "user-changed";
  return run.result;
}

// Screenshots stored without a user become the run's user's where their timer is theirs: a
// timer of their offline queue, or one the backend's history names as theirs. A failure here
// is only logged; the run goes on.
async function claimEarlierScreenshots(run: SyncRun): Promise<void> {
  try {
    const own = await (run.options.ownTimerIds ?? timerIdsOfUser)(run.userId);
    const fromHistory = await timersInOwnHistory(run, own);
    const claimed = await run.service.claimUnownedScreenshots(run.userId, [...own, ...fromHistory]);
    if (claimed > 0) console.info(`Claimed ${claimed} earlier screenshot(s) for the signed-in user`);
  } catch (e) {
    console.warn("Failed to claim earlier screenshots:", e);
  }
}

// The timers of unowned screenshots, not among `known`, that the backend's history holds for
// the run's user: asked once, and only when there are such timers. Only ids the backend returns
// under this user's own session are given, so another user's timer is never claimed; a failed
// question gives none.
async function timersInOwnHistory(run: SyncRun, known: string[]): Promise<string[]> {
  let unowned: UnownedScreenshotTimer[];
  try {
    unowned = await run.service.getUnownedScreenshotTimers();
  } catch (e) {
    console.warn("Failed to list earlier screenshots without a user:", e);
    return [];
  }
  const knownIds = new Set(known);
  const unknown = unowned.filter((t) => typeof t?.timer_id === "string" && t.timer_id !== "" && !knownIds.has(t.timer_id));
  const period = historyPeriod(unknown);
  if (!period) return [];
  const token = await run.ownToken();
  if (!token) return [];
  try {
    const held = await timerHistoryIds(run.options.client ?? graphqlClient, period, token);
    return unknown.map((t) => t.timer_id).filter((id) => held.has(id));
  } catch (e) {
    console.warn("Failed to ask the backend which earlier screenshots are the signed-in user's:", e);
    return [];
  }
}

// The user's next batch, and the timers started offline that reconciliation has not yet
// repointed. Their screenshots wait, with their attempts untouched, until it has: sending them
// now could only fail and use up their retries. The native batch passes over them, so however
// many wait, the screenshots behind them are offered.
async function nextBatch(run: SyncRun): Promise<{ batch: ScreenshotBatchItem[]; held: Set<string> }> {
  const held = await (run.options.pendingTimerIds ?? unreconciledTimerIds)();
  const { offered } = run.options;
  const batch = await run.service.getUnsyncedScreenshotBatch(run.userId, [...held], offered && [...offered]);
  for (const item of batch) offered?.add(item.id);
  return { batch, held };
}

// Counts what is kept back and what is to be sent; a screenshot that can never be sent counts
// a failed attempt. The screenshots to send.
async function setAside(run: SyncRun, sorted: SortedBatch, queued: number): Promise<ScreenshotBatchItem[]> {
  const { toSend, waiting, unsendable } = sorted;
  run.result.skipped = unsendable.length + waiting.length;
  if (waiting.length > 0) console.info(`Holding ${waiting.length} screenshot(s) until their offline timer is reconciled`);
  run.result.attempted = toSend.length;
  if (unsendable.length > 0) {
    console.warn(`Skipping ${unsendable.length} screenshot(s) with no server timer_id`);
    void reportWarning("Screenshots queued with no server timer_id", {
      tags: { component: COMPONENT, reason: "missing-timer-id" },
      extra: { skipped: unsendable.length, queued },
      dedupeKey: `${COMPONENT}:missing-timer-id`,
    });
    await recordFailures(
      run.service,
      unsendable.map((item) => item.id),
    );
  }
  return toSend;
}

// Where the screenshots go; null, with the run's end noted, when there is no session of the
// user's or no backend to send to.
async function uploadBase(run: SyncRun, pending: number): Promise<string | null> {
  const token = await run.ownToken();
  if (token === undefined) {
    userChanged(run);
    return null;
  }
  if (!token) {
    console.warn("No access token, skipping screenshot sync");
    void reportWarning("Screenshot sync aborted: no access token", {
      tags: { component: COMPONENT, reason: "no-token" },
      extra: { pending },
      dedupeKey: `${COMPONENT}:no-token`,
    });
    run.result.aborted = "no-token";
    return null;
  }
  const base = run.options.baseUrl === undefined ? apiBaseUrl() : run.options.baseUrl;
  if (!base) {
    console.warn("No API base URL, skipping screenshot sync");
    void reportError("Screenshot sync aborted: no API base URL configured", {
      tags: { component: COMPONENT, reason: "no-api-url" },
      extra: { pending },
      dedupeKey: `${COMPONENT}:no-api-url`,
    });
    run.result.aborted = "no-api-url";
    return null;
  }
  return base;
}

// What the backend made of one request.
type ChunkAnswer =
  | { kind: "unreachable"; error: unknown }
  | { kind: "expired" }
  | { kind: "rejected"; status: number; text: string }
  | { kind: "accepted"; results: ReplyResult[] };

// A batch of images may take a while on a slow link, but a backend that never answers must not
// hold the upload, and the screenshots behind it, for good.
export const UPLOAD_TIMEOUT_MS = 120_000;

export async function postChunk(base: string, token: string, chunk: ScreenshotBatchItem[]): Promise<ChunkAnswer> {
  let response: Response;
  try {
    response = await reachingFetch((...a) => fetch(...a), UPLOAD_TIMEOUT_MS)(`${base}/api/screenshot/sync`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "x-client-type": "desktop", "x-desktop-cookie": token },
      // The session travels in its own header; the webview's cookies are not the backend's business here.
      credentials: "omit",
      body: syncRequestBody(chunk),
    });
  } catch (error) {
    return { kind: "unreachable", error };
  }
  if (response.status === 401) return { kind: "expired" };
  if (!response.ok) {
    let text: string;
    try {
      text = await response.text();
    } catch {
      text = response.statusText;
    }
    return { kind: "rejected", status: response.status, text };
  }
  return { kind: "accepted", results: await readResults(response) };
}

// Counts the answer against the chunk's screenshots; false when the run ends with it.
async function takeAnswer(run: SyncRun, chunk: ScreenshotBatchItem[], answer: ChunkAnswer, pending: number): Promise<boolean> {
  const { result, service } = run;
  const ids = chunk.map((item) => item.id);
  switch (answer.kind) {
    case "unreachable":
      console.error("Screenshot sync network error:", answer.error);
      result.aborted = "offline";
      result.unavailable = true;
      result.failed += chunk.length;
      if (run.options.countUnavailable !== false) await recordFailures(service, ids);
      return false;
    case "expired":
      // The session is over: the screenshots are not at fault, so no attempt is counted
      // against them; they wait for the next sign-in.
      void reportWarning("Screenshot sync rejected with 401", {
        tags: { component: COMPONENT, reason: "auth" },
        extra: { pending },
        dedupeKey: `${COMPONENT}:auth`,
      });
      result.aborted = "auth";
      result.failed += chunk.length;
      result.errors.push("Authentication expired (401)");
      return false;
    case "rejected": {
      const { status, text } = answer;
      // The reply is described, not copied: an upload goes with the session, and what answers
      // it (a proxy's page, an echo) may quote it back.
      console.error(`Screenshot sync failed ${status}: ${describeReply(text)}`);
      void reportError(`Screenshot sync batch failed (${status})`, {
        tags: { component: COMPONENT, reason: "batch-rejected", status },
        extra: { body: describeReply(text), batchSize: chunk.length },
        dedupeKey: `${COMPONENT}:batch-rejected:${status}`,
      });
      result.failed += chunk.length;
      result.errors.push(`Batch failed (${status})`);
      if (status >= 500) result.unavailable = true;
      if (status < 500 || run.options.countUnavailable !== false) await recordFailures(service, ids);
      return true;
    }
    case "accepted":
      await applyResults(run, chunk, answer.results);
      return true;
  }
}

// Only results naming a screenshot of the chunk are applied: marking anything else synced
// would delete the image file of a screenshot the backend never received.
async function applyResults(run: SyncRun, chunk: ScreenshotBatchItem[], results: ReplyResult[]): Promise<void> {
  const { result, service } = run;
  const sent = new Set(chunk.map((item) => item.id));
  for (const r of results) {
    const id = r.client_screenshot_id;
    if (typeof id !== "string" || !sent.has(id)) continue;
    if (r.synced === true) {
      const remoteId = r.id === undefined || r.id === null ? null : String(r.id);
      try {
        await service.markScreenshotSyncedWithRemote(id, remoteId);
        result.synced += 1;
      } catch (e) {
        console.error(`Failed to mark screenshot ${id} synced:`, e);
        result.failed += 1;
        result.errors.push(`Local mark-synced failed for ${id}`);
      }
    } else {
      await service.recordScreenshotUploadFailure(id).catch(() => undefined);
      result.failed += 1;
      if (typeof r.error === "string") result.errors.push(r.error);
    }
  }
}

// Sends one chunk under the user's session, checked again before every request: a user change
// during the run ends it here, and nothing of this user's goes out under the next one's
// session. False when the run ends with this chunk.
async function sendChunk(run: SyncRun, base: string, chunk: ScreenshotBatchItem[], pending: number): Promise<boolean> {
  const token = await run.ownToken();
  if (token === undefined) {
    userChanged(run);
    return false;
  }
  if (!token) {
    run.result.aborted = "no-token";
    return false;
  }
  return takeAnswer(run, chunk, await postChunk(base, token, chunk), pending);
}

function runFailed(run: SyncRun, e: unknown): SyncResult {
  console.error("Failed to sync screenshots:", e);
  const described = describeError(e);
  void reportError(`Screenshot sync threw: ${described.message}`, {
    tags: { component: COMPONENT, reason: "unexpected" },
    extra: described.extra,
    dedupeKey: `${COMPONENT}:unexpected:${described.message}`,
  });
  run.result.errors.push(e instanceof Error ? e.message : String(e));
  return run.result;
}

// One run per user at a time, whoever starts it: the signed-in user's schedule and the hand-over
// of a signed-out user's work may both work for the same user (one who signed in again before the
// hand-over was done). Two runs at once would take the same batch and post every screenshot twice.
const runsByUser = new Map<string, ReturnType<typeof createLock>>();

export function syncScreenshotsOnce(options: SyncScreenshotsOptions): Promise<SyncResult> {
  let exclusive = runsByUser.get(options.userId);
  if (!exclusive) {
    exclusive = createLock();
    runsByUser.set(options.userId, exclusive);
  }
  return exclusive(() => runOnce(options));
}

async function runOnce(options: SyncScreenshotsOptions): Promise<SyncResult> {
  const run = newSyncRun(options);
  try {
    if (!run.userId) return run.result;
    await claimEarlierScreenshots(run);
    if (!run.isCurrent()) return userChanged(run);
    const { batch, held } = await nextBatch(run);
    if (batch.length === 0) return run.result;
    reportStaleBacklog(batch, run.now());
    const toSend = await setAside(run, sortBatch(batch, held), batch.length);
    if (toSend.length === 0) return run.result;
    const base = await uploadBase(run, toSend.length);
    if (base === null) return run.result;
    for (const chunk of chunkItems(toSend)) {
      if (!(await sendChunk(run, base, chunk, toSend.length))) return run.result;
    }
    run.service.cleanupSyncedScreenshotFiles().catch((e: unknown) => console.warn("Failed to cleanup synced screenshot files:", e));
    return run.result;
  } catch (e) {
    return runFailed(run, e);
  }
}

// The screenshots of a user who signed out while work of theirs waited for the backend, sent
// under their kept session (and only theirs: the batch holds that user's screenshots alone), batch
// after batch until each has been offered once, whatever back-off the signed-in uploads left
// them in. True when some must wait for the backend: it could not be reached, did not answer in
// time, or failed; those count no failed attempt here, since the hand-over tries again on its
// own schedule, and are offered again then. Screenshots it refuses follow their attempt rules
// and wait for the user's next sign-in, so that they never hold the session.
export async function uploadSignedOutScreenshots(
  session: { userId: string; token: string },
  options: Pick<SyncScreenshotsOptions, "client" | "service" | "baseUrl"> = {},
): Promise<boolean> {
  const offered = new Set<string>();
  for (;;) {
    const before = offered.size;
    const result = await syncScreenshotsOnce({
      ...options,
      userId: session.userId,
      getToken: async () => session.token,
      sessionUserId: async () => session.userId,
      countUnavailable: false,
      offered,
    });
    if (result.unavailable) return true;
    if (result.aborted || offered.size === before) return false;
  }
}

// Whether the user has screenshots the backend has not taken yet; so it is assumed when the
// queue cannot be read.
export async function holdsUnsentScreenshots(userId: string, service: ScreenshotService = screenshotService): Promise<boolean> {
  try {
    return (await service.countUnsyncedScreenshots(userId)) > 0;
  } catch (e) {
    console.error("Failed to count the unsent screenshots:", e);
    return true;
  }
}
