import { useQuery } from "@apollo/client";
import { Clock } from "lucide-react";
import { useEffect, useMemo, useState } from "react";

import { TIMER_HISTORY, TIMER_HISTORY_LIMIT } from "@/lib";

import { formatDuration, historyRange, sumTimerSeconds, type HistoryRange, type HistoryRangeKind, type HistoryTimer } from "./time";

interface TimerHistoryData {
  getTimerHistory?: { timers?: HistoryTimer[] | null; totalCount?: number | null } | null;
}

export function SummaryTile({ label, seconds, loading }: { label: string; seconds: number; loading: boolean }) {
  return (
    <div className="flex min-w-0 flex-col items-center gap-1 rounded-lg border bg-card px-1 py-2.5">
      <span className="max-w-full truncate text-xs text-muted-foreground">{label}</span>
      {loading ? (
        <span data-testid="summary-loading" className="h-5 w-12 animate-pulse rounded bg-muted" />
      ) : (
        <span className="text-sm font-bold tabular-nums">{formatDuration(seconds)}</span>
      )}
    </div>
  );
}

// One range's total. The query is asked again only when its bounds change; a cached result
// for the same bounds shows at once while the network answer is awaited.
function useRangeTotal(range: HistoryRange, minute: number) {
  const { data, loading } = useQuery<TimerHistoryData>(TIMER_HISTORY, {
    variables: { dto: { ...range, limit: TIMER_HISTORY_LIMIT } },
    fetchPolicy: "cache-and-network",
  });
  // When the result last changed: a running timer has gone on since.
  const receivedAt = useMemo(() => Date.now(), [data]);
  const seconds = sumTimerSeconds(data?.getTimerHistory?.timers, receivedAt, Date.now());
  void minute; // the total is recomputed at each minute tick
  return { seconds, loading: loading && !data };
}

const TILES: [HistoryRangeKind, string][] = [
  ["today", "Today"],
  ["thisWeek", "This week"],
  ["lastWeek", "Last week"],
];

export function TimeSummaryPanel() {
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

  const totals = [useRangeTotal(ranges[0], minute), useRangeTotal(ranges[1], minute), useRangeTotal(ranges[2], minute)];

  return (
    <div className="flex flex-col items-center gap-3 py-4">
      <div className="flex size-14 items-center justify-center rounded-full bg-primary/10 text-primary">
        <Clock className="size-7" />
      </div>
      <p className="text-base font-medium">Ready to clock in?</p>
      <div className="grid w-full grid-cols-3 gap-2">
        {TILES.map(([kind, label], i) => (
          <SummaryTile key={kind} label={label} seconds={totals[i].seconds} loading={totals[i].loading} />
        ))}
      </div>
    </div>
  );
}
