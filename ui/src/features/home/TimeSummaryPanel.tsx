import { NetworkStatus, useQuery } from "@apollo/client";
import { Clock, CloudOff } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";

import { useAuth } from "@/lib";
import { useTimerState } from "@/features/timer";
import { TIMER_HISTORY, TIMER_HISTORY_LIMIT } from "@/lib";

import { offlineTotal, rememberTotal, useSummaryMemory, type KnownTotal, type WorkLog } from "./summaryMemory";
import { formatDuration, historyRange, sumTimerSeconds, type HistoryRange, type HistoryRangeKind, type HistoryTimer } from "./time";

interface TimerHistoryData {
  getTimerHistory?: { timers?: HistoryTimer[] | null; totalCount?: number | null } | null;
}

// How sure a tile's figure is: the backend's own, the last known total plus the work done here
// since (the backend could not be asked), or not known at all.
export type TileState = "current" | "lastKnown" | "unavailable";

export function SummaryTile({ label, seconds, loading, state = "current" }: { label: string; seconds: number; loading: boolean; state?: TileState }) {
  return (
    <div className="flex min-w-0 flex-col items-center gap-1 rounded-lg border bg-card px-1 py-2.5" data-state={state}>
      <span className="max-w-full truncate text-xs text-muted-foreground">{label}</span>
      {loading ? (
        <span data-testid="summary-loading" className="h-5 w-12 animate-pulse rounded bg-muted" />
      ) : state === "unavailable" ? (
        <span className="text-sm font-bold text-muted-foreground" title="Not available offline" aria-label="Not available offline">
          —
        </span>
      ) : state === "lastKnown" ? (
        <span
          className="flex items-center gap-1 text-sm font-bold text-muted-foreground tabular-nums"
          title="Last known total, with the time tracked here since"
        >
          {formatDuration(seconds)}
          <CloudOff className="size-3 shrink-0" aria-label="last known" />
        </span>
      ) : (
        <span className="text-sm font-bold tabular-nums">{formatDuration(seconds)}</span>
      )}
    </div>
  );
}

interface RangeInput {
  kind: HistoryRangeKind;
  range: HistoryRange;
  userId: string | undefined;
  online: boolean;
  known: KnownTotal | undefined;
  log: WorkLog | undefined;
  memoryLoaded: boolean;
}

// One range's total. The query is asked again when its bounds change and as soon as the
// connection returns; a cached result for the same bounds shows at once while the network
// answer is awaited. A result the backend gave is remembered; without one (offline, or the
// request failed) the tile shows the last known total plus the work done here since.
function useRangeTotal({ kind, range, userId, online, known, log, memoryLoaded }: RangeInput, minute: number) {
  const { data, loading, error, networkStatus, refetch } = useQuery<TimerHistoryData>(TIMER_HISTORY, {
    variables: { dto: { ...range, limit: TIMER_HISTORY_LIMIT } },
    fetchPolicy: "cache-and-network",
    notifyOnNetworkStatusChange: true,
  });
  // When the result last changed: a running timer has gone on since.
  const [received, setReceived] = useState(() => ({ data, at: Date.now() }));
  if (received.data !== data) setReceived({ data, at: Date.now() });
  const receivedAt = received.at;
  const now = Date.now();
  void minute; // the total is recomputed at each minute tick

  // Each loss of the connection starts a new epoch: an answer from an earlier one may be outdated.
  const epoch = useRef(0);
  const [, setEpoch] = useState(0);
  const wasOnline = useRef(online);
  // Back online: ask at once rather than at the next change of the bounds; a request still
  // under way was sent without the connection, so the new one waits for it to end.
  const [refreshDue, setRefreshDue] = useState(false);
  useEffect(() => {
    if (wasOnline.current && !online) setEpoch(++epoch.current);
    if (!wasOnline.current && online) setRefreshDue(true);
    wasOnline.current = online;
  }, [online]);
  const inFlight = networkStatus < NetworkStatus.ready;
  useEffect(() => {
    if (!refreshDue || inFlight) return;
    setRefreshDue(false);
    void refetch().catch(() => undefined);
  }, [refreshDue, inFlight, refetch]);

  // The backend's last answer (an unchanged result counts: the network status says it came).
  const answered = networkStatus === NetworkStatus.ready && !error && data?.getTimerHistory != null;
  const [answer, setAnswer] = useState<{ epoch: number; at: number } | null>(null);
  useEffect(() => {
    if (answered) setAnswer({ epoch: epoch.current, at: Date.now() });
  }, [answered, data, networkStatus]);
  const fresh = answered && answer !== null && answer.epoch === epoch.current;
  // Work done here while offline reaches the backend a moment after the connection returns: an
  // answer short of the last known total plus that work is from before it was booked. The tile
  // keeps the figure it showed and asks again shortly, for a while; the backend has the last word.
  const [tries, setTries] = useState(0);
  const answeredSeconds = answer && data?.getTimerHistory ? sumTimerSeconds(data.getTimerHistory.timers, receivedAt, answer.at) : 0;
  const expected = answer && memoryLoaded ? offlineTotal(kind, range, known, log, answer.at) : null;
  const behind = fresh && tries < CATCH_UP_TRIES && expected !== null && answeredSeconds < expected - CATCH_UP_SLACK_SECONDS;
  // Each answer is judged once (and again when it falls behind or catches up), with the values of
  // the render that brought it: a later change of them is no new answer.
  const judged = useRef({ userId, kind, range, data, refetch, answeredSeconds });
  judged.current = { userId, kind, range, data, refetch, answeredSeconds };
  useEffect(() => {
    const values = judged.current;
    if (!answer || !values.userId || !values.data?.getTimerHistory) return;
    if (behind) {
      const again = setTimeout(() => {
        setTries((n) => n + 1);
        void values.refetch().catch(() => undefined);
      }, CATCH_UP_MS);
      return () => clearTimeout(again);
    }
    setTries(0);
    void rememberTotal(values.userId, values.kind, {
      startDate: values.range.startDate,
      endDate: values.range.endDate,
      seconds: values.answeredSeconds,
      at: answer.at,
    });
  }, [answer, behind]);

  if (fresh && !behind)
    return { seconds: sumTimerSeconds(data?.getTimerHistory?.timers, receivedAt, now), loading: false, state: "current" as const };
  // A request still under way: wait for it, unless the connection is known to have gone.
  if (!behind && !error && loading && !data && (online || epoch.current === 0)) return { seconds: 0, loading: true, state: "current" as const };
  if (!behind && !error && online)
    return { seconds: sumTimerSeconds(data?.getTimerHistory?.timers, receivedAt, now), loading: false, state: "current" as const };
  if (!memoryLoaded) return { seconds: 0, loading: true, state: "current" as const };
  const seconds = offlineTotal(kind, range, known, log, now);
  return seconds === null ? { seconds: 0, loading: false, state: "unavailable" as const } : { seconds, loading: false, state: "lastKnown" as const };
}

// How often, and how many times, an answer without the work just done here is asked again;
// the seconds by which the backend's count of that work may differ from the one kept here.
const CATCH_UP_MS = 3000;
const CATCH_UP_TRIES = 40;
const CATCH_UP_SLACK_SECONDS = 2;

const TILES: [HistoryRangeKind, string][] = [
  ["today", "Today"],
  ["thisWeek", "This week"],
  ["lastWeek", "Last week"],
];

export function TimeSummaryPanel() {
  const { user } = useAuth();
  const { isOnline } = useTimerState();
  const userId = user?.id;
  const memory = useSummaryMemory(userId);
  const [minute, setMinute] = useState(0);
  useEffect(() => {
    const timer = setInterval(() => setMinute((m) => m + 1), 60000);
    return () => clearInterval(timer);
  }, []);
  const ranges = useMemo(() => {
    void minute;
    const now = new Date();
    return TILES.map(([kind]) => historyRange(kind, now));
  }, [minute]);

  const input = (i: number): RangeInput => {
    const kind = TILES[i][0];
    return { kind, range: ranges[i], userId, online: isOnline, known: memory.totals[kind], log: memory.log, memoryLoaded: memory.loaded };
  };
  const totals = [useRangeTotal(input(0), minute), useRangeTotal(input(1), minute), useRangeTotal(input(2), minute)];
  const uncertain = totals.some((t) => !t.loading && t.state !== "current");

  return (
    <div className="flex flex-col items-center gap-3 py-4">
      <div className="flex size-14 items-center justify-center rounded-full bg-primary/10 text-primary">
        <Clock className="size-7" />
      </div>
      <p className="text-base font-medium">Ready to clock in?</p>
      <div className="grid w-full grid-cols-3 gap-2">
        {TILES.map(([kind, label], i) => (
          <SummaryTile key={kind} label={label} seconds={totals[i].seconds} loading={totals[i].loading} state={totals[i].state} />
        ))}
      </div>
      {uncertain && (
        <p className="flex items-center gap-1.5 text-xs text-muted-foreground">
          <CloudOff className="size-3 shrink-0" />
          Offline: last known totals, with the time tracked here since.
        </p>
      )}
    </div>
  );
}
