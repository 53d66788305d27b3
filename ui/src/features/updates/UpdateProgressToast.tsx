import { Button } from "@/components";

const MB = 1_048_576;

export const toMb = (bytes: number) => (bytes / MB).toFixed(1);

// The rounded percentage of an announced, non-zero length; null when there is none.
export function percentOf(downloaded: number, total: number | null): number | null {
  if (!total) return null;
  return Math.min(100, Math.round((downloaded / total) * 100));
}

export interface UpdateProgressToastProps {
  version: string;
  downloaded: number;
  total: number | null;
  onCancel: () => void;
}

export function UpdateProgressToast({ version, downloaded, total, onCancel }: UpdateProgressToastProps) {
  const percent = percentOf(downloaded, total);
  return (
    <div className="w-[var(--width,300px)] rounded-lg border bg-background p-3 shadow-lg">
      <div className="flex items-center justify-between gap-2 text-sm font-medium">
        <span>{`Downloading v${version}…`}</span>
        <Button size="sm" variant="ghost" className="h-6 px-2 text-xs" onClick={onCancel}>
          Cancel
        </Button>
      </div>
      <div className="mt-2 h-1.5 w-full overflow-hidden rounded-full bg-muted" role="progressbar" aria-valuenow={percent ?? undefined}>
        {percent === null ? (
          <div data-testid="update-progress-fill" className="h-full w-full animate-pulse bg-primary/60" />
        ) : (
          <div data-testid="update-progress-fill" className="h-full bg-primary transition-[width] duration-200" style={{ width: `${percent}%` }} />
        )}
      </div>
      <div className="mt-1 text-xs text-muted-foreground">
        {percent === null ? `${toMb(downloaded)} MB downloaded` : `${percent}% — ${toMb(downloaded)} / ${toMb(total ?? 0)} MB`}
      </div>
    </div>
  );
}
