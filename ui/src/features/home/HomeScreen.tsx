import { RefreshCw } from "lucide-react";
import { useEffect, useState } from "react";
import { useNavigate } from "react-router";

import { Button, cn, Tooltip } from "@/components";
import { useAuth } from "@/lib";
import { SettingsBar } from "@/features/settings";
import { StartTimerDialog } from "@/features/start-timer";
import { useTimerState } from "@/features/timer";

import { ActiveTimerCard } from "./ActiveTimerCard";
import { HeaderClock } from "./HeaderClock";
import { ScreenPermissionBanner } from "./ScreenPermissionBanner";
import { useWorkLog } from "./useWorkLog";

// The route "/": the clock, the timer or the week's totals for a signed-in user, a prompt to
// sign in otherwise. Every timer action belongs to the timer controller.
export function HomeScreen() {
  const { isAuthenticated, isLoading, user } = useAuth();
  const { activeTimer, getActiveTimer } = useTimerState();
  const navigate = useNavigate();
  const [dialogOpen, setDialogOpen] = useState(false);
  const [refreshing, setRefreshing] = useState(false);
  useWorkLog();

  // The dialog belongs to the session it was opened in: one that ends (signed out, or ended at
  // the backend) closes it, and the next sign-in does not find it open.
  const signedIn = Boolean(user);
  useEffect(() => {
    if (!signedIn) setDialogOpen(false);
  }, [signedIn]);

  // A failed refresh leaves the screen as it was; its rejection is reported globally.
  const refresh = async () => {
    setRefreshing(true);
    try {
      await getActiveTimer();
    } finally {
      setRefreshing(false);
    }
  };

  const toLogin = () => navigate("/auth/login");

  return (
    <div className="flex h-full flex-col">
      <header className="flex h-12 shrink-0 items-center justify-between gap-2 border-b px-3">
        <HeaderClock />
        {!isLoading &&
          (isAuthenticated ? (
            <div className="flex shrink-0 items-center gap-1.5">
              <Tooltip label="Refresh">
                <Button variant="ghost" size="icon" className="size-8" aria-label="Refresh" disabled={refreshing} onClick={() => void refresh()}>
                  <RefreshCw className={cn(refreshing && "animate-spin")} />
                </Button>
              </Tooltip>
              {!activeTimer && (
                <Button size="sm" className="rounded-full" onClick={() => setDialogOpen(true)}>
                  Clock In
                </Button>
              )}
            </div>
          ) : (
            <Button size="sm" onClick={toLogin}>
              Login
            </Button>
          ))}
      </header>
      {!isLoading && isAuthenticated && <ScreenPermissionBanner />}
      <main className="flex min-h-0 flex-1 flex-col overflow-x-hidden overflow-y-auto">
        {isLoading ? (
          <div className="flex flex-1 items-center justify-center text-sm text-muted-foreground">Loading...</div>
        ) : isAuthenticated ? (
          <>
            <div className="p-3">
              <ActiveTimerCard />
            </div>
            <section className="mt-auto h-10 shrink-0 border-t">
              <SettingsBar />
            </section>
          </>
        ) : (
          <div className="flex flex-1 flex-col items-center justify-center gap-4 p-4 text-center">
            <p className="text-sm text-muted-foreground">Sign in to start tracking your time.</p>
            <Button onClick={toLogin}>Login</Button>
          </div>
        )}
      </main>
      {dialogOpen && isAuthenticated && <StartTimerDialog open={dialogOpen} setOpen={setDialogOpen} />}
    </div>
  );
}
