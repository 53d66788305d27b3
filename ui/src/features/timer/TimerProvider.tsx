// The one place that starts, pauses, resumes and stops the work timer. Online, each action runs
// the backend's timer operation first, then the native timer command, then the screenshot
// capture; offline, the action goes into the offline queue instead of to the backend. The
// elapsed seconds tick with the shared wall-clock second; connectivity is probed every 20 s, and
// a change of connectivity or user brings a sync run that hands the queued work to the backend
// and reloads the server's timer.
import { useApolloClient } from "@apollo/client";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { toast } from "sonner";

import { useAuth } from "@/features/auth";
import {
  ACTIVE_TIMER,
  isUnreachable,
  onSecond,
  PAUSE_TIMER,
  reportError,
  reportWarning,
  RESUME_TIMER,
  START_TIMER,
  STOP_TIMER,
} from "@/lib";
import { invoke } from "@/platform";

import { NETWORK_CHECK_INTERVAL_MS, ONLINE_DATA_KEY, RECONCILE_RETRY_MS, SYNC_DELAY_MS } from "./config";
import {
  ElapsedTimeContext,
  elapsedTimeStore,
  TimerContext,
  type ActiveTimer,
  type OfflineTimerInfo,
  type ServerTimer,
  type StartTimerDto,
  type TimerState,
} from "./context";
import {
  exclusiveSyncRun,
  loadQueue,
  secondsOf,
  useOfflineTimerQueue,
  awaitsBackend,
  isOpen,
  loadTimerOffsets,
  saveTimerOffsets,
  type ReconcileResult,
} from "./offlineQueue";
import {
  backendReconcileCallbacks,
  backendSettleCallbacks,
  getErrorMessage,
  mentions,
  NO_ACTIVE,
  NO_PAUSED,
} from "./backendCalls";
import { takeUpTimer } from "./nativeTimer";
import { offlineTaskNames } from "./taskNames";
import { useSignedOutHandover } from "./signedOutHandover";
import { useCaptureControl } from "./useCaptureControl";

export { backendReconcileCallbacks, getErrorMessage } from "./backendCalls";

interface SyncRuns {
  running: boolean;
  again: boolean;
  // The next try of work the backend did not take, and whether the provider is gone.
  retry?: ReturnType<typeof setTimeout>;
  closed?: boolean;
}

export function TimerProvider({ children }: { children: ReactNode }) {
  const client = useApolloClient();
  const { user, isLoading: authLoading } = useAuth();
  const queue = useOfflineTimerQueue();

  const [isActive, setIsActive] = useState(false);
  const [isPaused, setIsPaused] = useState(false);
  // The elapsed seconds as the actions set them, each a new value even when the number is the
  // same; the store is what the read-outs show: that value, then the ticks that follow it.
  const [appliedElapsed, setAppliedElapsed] = useState({ seconds: 0 });
  const setElapsedTime = useCallback((seconds: number) => setAppliedElapsed({ seconds }), []);
  const [elapsed] = useState(() => elapsedTimeStore());
  const [activeTimer, setActiveTimerState] = useState<ActiveTimer | null>(null);
  const [startTime, setStartTime] = useState<string | null>(null);
  const [isOnline, setIsOnline] = useState(false);
  const [networkChecked, setNetworkChecked] = useState(false);
  const [isStoppingTimer, setIsStoppingTimer] = useState(false);
  const [isTogglingTimer, setIsTogglingTimer] = useState(false);

  // What the actions read between awaits; the state above is what the screens see.
  const userRef = useRef(user);
  userRef.current = user;
  const activeTimerRef = useRef<ActiveTimer | null>(null);
  const activeTimerIdRef = useRef<string | null>(null);
  const onlineRef = useRef(false);
  const togglingRef = useRef(false);
  const syncRuns = useRef<SyncRuns>({ running: false, again: false });
  // Asks for a sync run; set once the run is defined below.
  const requestSyncRef = useRef<() => Promise<void>>(async () => {});
  // Probes the connection now rather than at the next 20 s tick; set by the probe's effect.
  const probeRef = useRef<() => Promise<void>>(async () => {});
  // An action that could not reach the backend means the connection is likely gone: probed at
  // once, so that the person's next press already takes the offline road.
  const probeIfUnreachable = useCallback((e: unknown) => {
    if (isUnreachable(e)) void probeRef.current();
  }, []);
  // Seconds booked before each server timer began, shown with its own count.
  const offsetsRef = useRef<Record<string, number>>({});

  const capture = useCaptureControl(
    () => Boolean(userRef.current),
    () => userRef.current?.id,
  );
  const { startCapture, stopCapture, trackedTimerId } = capture;

  const setActiveTimer = useCallback((timer: ActiveTimer | null) => {
    activeTimerRef.current = timer;
    setActiveTimerState(timer);
  }, []);

  // The held timer with the reply's fields when both are the same timer, else the reply.
  const merged = useCallback((timer: ServerTimer): ActiveTimer => {
    const held = activeTimerRef.current;
    return held && held.id === timer.id ? { ...held, ...timer } : timer;
  }, []);

  const resetTimer = useCallback(() => {
    setIsActive(false);
    setIsPaused(false);
    activeTimerIdRef.current = null;
    setActiveTimer(null);
  }, [setActiveTimer]);

  // Every server timer applied is also kept for offline use, so that a connection lost later
  // still finds it; knowing there is none removes the kept one.
  const keepServerTimer = useCallback(
    async (timer: ServerTimer | null) => {
      try {
        if (timer) {
          // The task, project and client the held timer knows (ActiveTimer does not say) stay.
          const held = activeTimerRef.current;
          const known = held && held.id === timer.id ? { ...held, ...timer } : timer;
          const full = { ...timer, task: known.task ?? undefined, project: known.project ?? undefined, client: known.client ?? undefined };
          await queue.storeOnlineData(full as ServerTimer, { bookedSeconds: offsetsRef.current[timer.id] });
        } else {
          await queue.clearQueue(ONLINE_DATA_KEY);
          if (Object.keys(offsetsRef.current).length > 0) {
            offsetsRef.current = {};
            await saveTimerOffsets({});
          }
        }
      } catch (e) {
        console.error("Failed to keep the server timer for offline use:", e);
      }
    },
    [queue],
  );

  // Without a connection the action goes into the offline queue; so does an action on a timer
  // that exists only in the queue (started offline, not yet carried on by a server timer),
  // whatever the connection: the backend knows nothing of it. Online, a sync run follows at once.
  // Null when the action takes the backend's road; else whether the toast is the offline one.
  const queueRoad = useCallback(
    async (action: string, note: string | undefined, id?: string, taskId?: string): Promise<{ offline: boolean } | null> => {
      if (!onlineRef.current) {
        // A task chosen offline is shown by the names the start dialog offered.
        const names = action === "ACTIVE" ? await offlineTaskNames(userRef.current?.id, taskId) : undefined;
        // Pressed in the moment between noticing the connection gone and the sync run that puts
        // the kept server timer in the queue: it joins now, so the action is not lost.
        if (!(await queue.enqueue(action, note, id, taskId, names)) && action !== "ACTIVE") {
          await queue.putOnEnqueue();
          await queue.enqueue(action, note, id, taskId);
        }
        return { offline: true };
      }
      if (action === "ACTIVE" || !(await queue.queueOnlyTimer(id ?? null))) return null;
      // Handed on meanwhile (a sync run was at it): the backend's road then.
      if (!(await queue.enqueue(action, note, id))) return null;
      void requestSyncRef.current();
      return { offline: false };
    },
    [queue],
  );

  const applyTimer = useCallback(
    async (timer: ServerTimer | null) => {
      if (!timer) {
        resetTimer();
        setElapsedTime(0);
        void stopCapture();
        return;
      }
      const total = secondsOf(timer.totalSeconds) + (offsetsRef.current[timer.id] ?? 0);
      setActiveTimer(merged(timer));
      activeTimerIdRef.current = timer.id;
      setStartTime(timer.startTime ?? null);
      await takeUpTimer(timer.status);
      // The server's total is shown as it is; time since its startTime is never added.
      if (timer.status === "PAUSED") {
        setElapsedTime(total);
        setIsPaused(true);
        setIsActive(false);
        void stopCapture();
      } else if (timer.status === "ACTIVE") {
        setElapsedTime(total);
        setIsPaused(false);
        setIsActive(true);
        await startCapture(timer.id);
      } else {
        setElapsedTime(0);
        setIsPaused(false);
        setIsActive(false);
        void stopCapture();
      }
    },
    [merged, resetTimer, setActiveTimer, startCapture, stopCapture],
  );

  // The capture of a running queue entry; an entry without id would make screenshots that can
  // never be sent.
  const captureOffline = useCallback(
    async (id: string | undefined) => {
      if (id) {
        await startCapture(id);
        return;
      }
      console.warn("Offline timer has no id; skipping screenshot capture to avoid unsendable rows.");
      void reportWarning("Offline timer has no id; screenshot capture skipped", {
        tags: { component: "screenshot-capture", reason: "offline-timer-missing-id" },
        dedupeKey: "screenshot-capture:offline-timer-missing-id",
      });
    },
    [startCapture],
  );

  // Shows the user's last queued timer (or none): the offline road of getActiveTimer. `read` is
  // the queue's summary when the caller has just read it.
  const showQueued = useCallback(async (read?: OfflineTimerInfo) => {
    const info = read ?? (await queue.getLastOfflineTimerInfo());
    if (!info.status) {
      resetTimer();
      setElapsedTime(0);
      await stopCapture();
      return;
    }
    setActiveTimer(info);
    activeTimerIdRef.current = info.id ?? null;
    await takeUpTimer(info.status);
    const total = secondsOf(info.totalSeconds);
    if (info.status === "PAUSED") {
      setIsPaused(true);
      setIsActive(false);
      setElapsedTime(total);
      await stopCapture();
    } else if (info.status === "ACTIVE" || info.status === "RESUME") {
      setIsPaused(false);
      setIsActive(true);
      // An entry's total is counted up to its startTime, the moment it last started or resumed;
      // it has run since then either way (the queue counts that time when it pauses or stops).
      const since = info.startTime ? Math.max(0, Math.floor((Date.now() - Date.parse(info.startTime)) / 1000)) || 0 : 0;
      setElapsedTime(total + since);
      await captureOffline(info.id);
    } else {
      setIsPaused(false);
      setIsActive(false);
      setElapsedTime(0);
      await stopCapture();
    }
  }, [captureOffline, queue, resetTimer, setActiveTimer, stopCapture]);

  const getActiveTimer = useCallback(async () => {
    if (!userRef.current) return;
    if (!onlineRef.current || (await queue.queueOnlyTimer(activeTimerIdRef.current))) {
      if (onlineRef.current) void requestSyncRef.current();
      await showQueued();
      return;
    }
    try {
      let reply: { activeTimer?: ServerTimer | null } | undefined;
      try {
        reply = (await client.query<{ activeTimer: ServerTimer | null }>({ query: ACTIVE_TIMER, fetchPolicy: "network-only" }))
          .data;
      } catch (e) {
        // Not knowing is not "no timer": the timer on screen and the native one stay as they are.
        console.error("Failed to fetch active timer:", e);
        return;
      }
      if (!reply || reply.activeTimer === undefined) {
        console.error("Failed to fetch active timer:", new Error("The reply holds no activeTimer"));
        return;
      }
      const timer = reply.activeTimer;
      await keepServerTimer(timer);
      if (timer) {
        await applyTimer(timer);
        return;
      }
      try {
        await invoke("stop_timer");
      } catch {
        // the native timer was not running
      }
      await applyTimer(null);
    } catch (e) {
      console.error("Failed to fetch active timer:", e);
    }
  }, [applyTimer, client, keepServerTimer, queue, resetTimer, showQueued]);

  const startTimer = useCallback(
    async (dto: StartTimerDto) => {
      try {
        // One timer at a time: a second beside one running or paused, here or only in the queue,
        // would count the same time twice.
        const status = activeTimerRef.current?.status;
        const held = activeTimerIdRef.current && (status === "ACTIVE" || status === "PAUSED" || status === "RESUME");
        const queued = await queue.getLastOfflineTimerInfo();
        if (held || queued.status) {
          console.warn("Not starting a timer: one is still open", held ? activeTimerIdRef.current : queued.id);
          toast.error("A timer is already running. Stop it before starting another.");
          return;
        }
        if (await queueRoad("ACTIVE", dto.note, undefined, dto.taskId)) {
          const info = await queue.getLastOfflineTimerInfo();
          if (!info.status) throw new Error("The offline timer was not started");
          try {
            await invoke("start_timer");
          } catch (e) {
            console.error("Failed to start local timer while offline:", e);
          }
          setIsActive(true);
          setIsPaused(false);
          setElapsedTime(0);
          setActiveTimer(info);
          activeTimerIdRef.current = info.id ?? null;
          if (info.id) await startCapture(info.id);
          toast.warning("You're offline. Timer will start when connection is restored.");
          return;
        }
        const result = await client.mutate<{ startTimer: ServerTimer | null }>({ mutation: START_TIMER, variables: { dto } });
        const timer = result.data?.startTimer;
        if (!timer) throw new Error("Failed to start timer: Invalid response from server");
        activeTimerIdRef.current = timer.id;
        await keepServerTimer(timer);
        await invoke("start_timer");
        void startCapture(timer.id);
        setIsActive(true);
        setIsPaused(false);
        setElapsedTime(0);
        setActiveTimer(merged(timer));
        setStartTime(timer.startTime ?? null);
        toast.success("Timer started successfully!");
      } catch (e) {
        console.error("Failed to start timer:", e);
        probeIfUnreachable(e);
        toast.error(getErrorMessage(e, "Failed to start timer. Please try again."));
      }
    },
    [client, keepServerTimer, merged, probeIfUnreachable, queue, queueRoad, setActiveTimer, startCapture],
  );

  const stopTimer = useCallback(
    // The backend's stop takes no note; the argument is the screens' to give.
    async (note?: string) => {
      if (!activeTimerIdRef.current) {
        console.warn("No active timer to stop");
        return true;
      }
      try {
        const road = await queueRoad("STOPPED", note, activeTimerIdRef.current);
        if (road) {
          try {
            await invoke("stop_timer");
          } catch (e) {
            console.error("Failed to stop local timer while offline:", e);
          }
          resetTimer();
          await stopCapture();
          if (road.offline) toast.warning("You're offline. Timer will stop when connection is restored.");
          else toast.success("Timer stopped successfully!");
          return true;
        }
        setIsStoppingTimer(true);
        const result = await client.mutate<{ stopTimer: unknown }>({ mutation: STOP_TIMER });
        if (!result.data?.stopTimer) throw new Error("Failed to stop timer: Invalid response from server");
        void stopCapture();
        try {
          await invoke("stop_timer");
        } catch (e) {
          console.warn("invoke(stop_timer) warning:", e);
        }
        resetTimer();
        await keepServerTimer(null);
        toast.success("Timer stopped successfully!");
        return true;
      } catch (e) {
        console.error("Failed to stop timer:", e);
        probeIfUnreachable(e);
        const message = getErrorMessage(e, "");
        if (mentions(message, NO_ACTIVE)) {
          resetTimer();
          await stopCapture();
          await keepServerTimer(null);
          toast.warning("Timer was already stopped. State has been synced.");
          return true;
        }
        toast.error(message || "Failed to stop timer. Please try again.");
        return false;
      } finally {
        setIsStoppingTimer(false);
      }
    },
    [client, keepServerTimer, probeIfUnreachable, queueRoad, resetTimer, stopCapture],
  );

  // Pause and resume share one in-flight flag: a second press while one runs does nothing.
  const toggle = useCallback(async (run: () => Promise<void>) => {
    if (togglingRef.current) return;
    togglingRef.current = true;
    setIsTogglingTimer(true);
    try {
      await run();
    } finally {
      togglingRef.current = false;
      setIsTogglingTimer(false);
    }
  }, []);

  // A backend that no longer has the timer means the screen is behind: reload rather than fail.
  const toggleFailed = useCallback(
    async (verb: "pause" | "resume", error: unknown, outOfSync: readonly string[]) => {
      console.error(`Failed to ${verb} timer:`, error);
      probeIfUnreachable(error);
      const message = getErrorMessage(error, "");
      if (mentions(message, outOfSync)) {
        await getActiveTimer();
        toast.warning("Timer state was out of sync. Resynced.");
      } else {
        toast.error(message || `Failed to ${verb} timer. Please try again.`);
      }
    },
    [getActiveTimer, probeIfUnreachable],
  );

  const pauseTimer = useCallback(
    () =>
      toggle(async () => {
        try {
          if (!activeTimerIdRef.current) throw new Error("No active timer to pause");
          const road = await queueRoad("PAUSED", undefined, activeTimerIdRef.current);
          if (road) {
            try {
              await invoke("pause_timer");
            } catch (e) {
              console.error("Failed to pause local timer while offline:", e);
            }
            setIsPaused(true);
            setIsActive(false);
            await getActiveTimer();
            await stopCapture();
            if (road.offline) toast.warning("You're offline. Timer will pause when connection is restored.");
            else toast.success("Timer paused successfully!");
            return;
          }
          const result = await client.mutate<{ pauseTimer: ServerTimer | null }>({ mutation: PAUSE_TIMER });
          const timer = result.data?.pauseTimer;
          if (!timer) throw new Error("Failed to pause timer: Invalid response from server");
          await keepServerTimer(timer);
          try {
            await invoke("pause_timer");
          } catch (e) {
            console.warn("invoke(pause_timer) warning:", e);
          }
          await applyTimer(timer);
          toast.success("Timer paused successfully!");
        } catch (e) {
          await toggleFailed("pause", e, NO_ACTIVE);
        }
      }),
    [applyTimer, client, getActiveTimer, keepServerTimer, queueRoad, stopCapture, toggle, toggleFailed],
  );

  const resumeTimer = useCallback(
    () =>
      toggle(async () => {
        try {
          const id = activeTimerIdRef.current;
          if (!id) throw new Error("No paused timer to resume");
          const road = await queueRoad("RESUME", undefined, id);
          if (road) {
            try {
              await invoke("resume_timer");
            } catch (e) {
              console.error("Failed to resume local timer while offline:", e);
            }
            await startCapture(id);
            setIsPaused(false);
            setIsActive(true);
            if (road.offline) toast.warning("You're offline. Timer will resume when connection is restored.");
            else toast.success("Timer resumed successfully!");
            return;
          }
          const result = await client.mutate<{ resumeTimer: ServerTimer | null }>({ mutation: RESUME_TIMER });
          const timer = result.data?.resumeTimer;
          if (!timer) throw new Error("Failed to resume timer: Invalid response from server");
          await keepServerTimer(timer);
          await invoke("resume_timer");
          await applyTimer(timer);
          toast.success("Timer resumed successfully!");
        } catch (e) {
          await toggleFailed("resume", e, NO_PAUSED);
        }
      }),
    [applyTimer, client, keepServerTimer, queueRoad, startCapture, toggle, toggleFailed],
  );

  // The note lives in the local mirror of the timer only.
  const updateTimerNote = useCallback(
    async (note: string) => {
      const id = activeTimerIdRef.current;
      const signedIn = userRef.current;
      if (!id || !signedIn) return;
      try {
        await invoke("handle_timer_action", {
          payload: {
            id,
            userId: signedIn.id,
            action: "ACTIVE",
            note,
            startTime: activeTimerRef.current?.startTime || new Date().toISOString(),
            totalSeconds: elapsed.get(),
            isResume: true,
          },
        });
        if (activeTimerRef.current) setActiveTimer({ ...activeTimerRef.current, note });
        toast.success("Note updated!");
      } catch (e) {
        console.error("Failed to update note:", e);
        toast.error("Failed to update note.");
      }
    },
    [elapsed, setActiveTimer],
  );

  // An applied value reaches the read-outs in the same paint as the state it came with.
  useLayoutEffect(() => elapsed.set(appliedElapsed.seconds), [elapsed, appliedElapsed]);

  // Elapsed display: counted from the value it had when the timer began running, at each tick of
  // the shared second, so it changes in the same paint as the header clock. The subscription
  // ends only when the effects run after the paused state is drawn; a tick due in between must
  // not write over the paused total, so it checks the state last rendered.
  const tickingRef = useRef(false);
  tickingRef.current = isActive && !isPaused;
  useEffect(() => {
    if (!isActive || isPaused) return;
    const base = elapsed.get();
    const began = Date.now();
    return onSecond(() => {
      if (tickingRef.current) elapsed.set(base + Math.floor((Date.now() - began) / 1000));
    });
  }, [elapsed, isActive, isPaused]);

  // At sign-in (or start with a user signed in), before the first probe answers: the booked
  // seconds of server timers, and the user's queued timer, shown at once so that a timer open in
  // the queue is on screen after a restart and no second one can be started meanwhile.
  const userId = user?.id ?? null;
  useEffect(() => {
    if (!userId) return;
    let live = true;
    void (async () => {
      try {
        offsetsRef.current = await loadTimerOffsets();
        const info = await queue.getLastOfflineTimerInfo();
        if (live && info.status && !activeTimerRef.current) await showQueued(info);
      } catch (e) {
        console.error("Failed to load the queued timer:", e);
      }
    })();
    return () => {
      live = false;
    };
  }, [userId, queue, showQueued]);

  // Connectivity probe; a probe still waiting for its answer is not doubled.
  useEffect(() => {
    let mounted = true;
    let probing = false;
    const probe = async () => {
      if (probing) return;
      probing = true;
      let online = false;
      try {
        online = (await invoke<boolean>("check_network")) === true;
      } catch (e) {
        if (mounted) console.error("Network check failed:", e);
      } finally {
        probing = false;
      }
      if (!mounted) return;
      onlineRef.current = online;
      setIsOnline(online);
      setNetworkChecked(true);
    };
    probeRef.current = probe;
    void probe();
    const every = setInterval(() => void probe(), NETWORK_CHECK_INTERVAL_MS);
    return () => {
      mounted = false;
      clearInterval(every);
    };
  }, []);

  // A sign-in has just reached the backend: whether the program is online is asked again at
  // once, so that the new user's first actions do not take the offline road for up to 20 s. The
  // user restored at start comes with the first probe already.
  const authSettled = useRef(false);
  useEffect(() => {
    if (userId && authSettled.current) void probeRef.current();
  }, [userId]);
  useEffect(() => {
    if (!authLoading) authSettled.current = true;
  }, [authLoading]);

  // The pauses, resumes and stops taken offline on timers the backend knows, sent in order
  // before reconciliation may start a new timer (they act on whatever timer is open).
  const settleCallbacks = useMemo(() => backendSettleCallbacks(client), [client]);

  // How each offline timer's reconciliation went: failures reported, and a capture still working
  // for the offline id moved to the server's timer.
  const handleReconciled = useCallback(
    async (results: ReconcileResult[]) => {
      for (const r of results) {
        if (r.error !== undefined) {
          console.error(`Offline timer ${r.clientTimerId} not reconciled:`, r.error);
          void reportError("Offline timer reconciliation failed", {
            tags: { component: "offline-reconcile", reason: "remap-failed" },
            extra: { clientTimerId: r.clientTimerId, serverTimerId: r.serverTimerId, error: r.error },
            dedupeKey: "offline-reconcile:remap-failed",
          });
          continue;
        }
        console.info(`Offline timer ${r.clientTimerId} -> ${r.serverTimerId}, ${r.screenshotsRepointed} screenshot(s) repointed`);
        const held = activeTimerRef.current;
        if (r.runningTimerId && held?.id === r.clientTimerId) {
          // The server's reply names no task: the card keeps what it shows, under the new id.
          setActiveTimer({ ...held, id: r.runningTimerId });
          activeTimerIdRef.current = r.runningTimerId;
        }
        if (r.runningTimerId && r.bookedSeconds) {
          // The server timer carries on a timer whose first stretch is booked: shown whole.
          offsetsRef.current = { ...offsetsRef.current, [r.runningTimerId]: r.bookedSeconds };
          try {
            await saveTimerOffsets(offsetsRef.current);
          } catch (e) {
            console.error("Failed to keep the timer's booked seconds:", e);
          }
        }
        const target = r.runningTimerId ?? r.serverTimerId;
        if (!target || trackedTimerId() !== r.clientTimerId) continue;
        if (!(await startCapture(target))) {
          void reportError("Failed to retarget capture after reconciliation", {
            tags: { component: "offline-reconcile", reason: "retarget-failed" },
            extra: { clientTimerId: r.clientTimerId, serverTimerId: target },
            dedupeKey: "offline-reconcile:retarget-failed",
          });
        }
        // Screenshots taken between the repointing and the capture's move still carry the
        // offline id; repointing again moves them too (a second repointing of the same pair
        // finds nothing else to change).
        try {
          await invoke("remap_screenshot_timer_id_cmd", {
            clientTimerId: r.clientTimerId,
            serverTimerId: target,
            userId: userRef.current?.id,
          });
        } catch (e) {
          console.error(`Failed to repoint screenshots from ${r.clientTimerId} to ${target}:`, e);
        }
      }
    },
    [setActiveTimer, startCapture, trackedTimerId],
  );

  const reconcileCallbacks = useMemo(() => backendReconcileCallbacks(client), [client]);

  // True when, online, offline work of the user is left for the backend to take.
  const runSync = useCallback(async (): Promise<boolean> => {
    const me = userRef.current?.id;
    if (!me) return false;
    try {
      if (onlineRef.current) {
        await queue.settleServerEntries(settleCallbacks);
        await handleReconciled(await queue.reconcileOfflineTimers(reconcileCallbacks));
        await queue.processQueue();
        const left = (await loadQueue()).filter((e) => e.origin === "offline" && e.userId === me);
        // Reads the server's timer, shows it and keeps it for offline use; only a successful
        // reply of no timer forgets the kept one. An offline timer still open (running, or
        // paused with its time booked) is what the screen shows until the backend has taken it
        // over: the server's answer (no timer, as like as not) must not end it.
        if (!left.some(isOpen)) await getActiveTimer();
        return left.some(awaitsBackend);
      } else {
        // The server's last timer becomes the queue, so it can still be shown and acted on.
        await queue.putOnEnqueue();
        if (!activeTimerRef.current) await getActiveTimer();
      }
    } catch (e) {
      console.error("Processing error:", e);
      return onlineRef.current;
    }
    return false;
  }, [getActiveTimer, handleReconciled, queue, reconcileCallbacks, settleCallbacks]);

  // One run at a time: a run asked for while one works follows it, once, with what is then true.
  // Work the backend did not take is tried again later, without waiting for a change.
  const requestSync = useCallback(async () => {
    const runs = syncRuns.current;
    if (runs.running) {
      runs.again = true;
      return;
    }
    runs.running = true;
    clearTimeout(runs.retry);
    let workLeft = false;
    try {
      do {
        runs.again = false;
        workLeft = await exclusiveSyncRun(runSync);
      } while (runs.again);
    } finally {
      runs.running = false;
    }
    if (workLeft && !runs.closed) runs.retry = setTimeout(() => void requestSync(), RECONCILE_RETRY_MS);
  }, [runSync]);
  requestSyncRef.current = requestSync;
  useEffect(() => {
    const runs = syncRuns.current;
    runs.closed = false;
    return () => {
      runs.closed = true;
      clearTimeout(runs.retry);
    };
  }, []);

  useSignedOutHandover(client, isOnline, userId);
  useEffect(() => {
    if (!networkChecked || !userId) return;
    const pending = setTimeout(() => void requestSync(), SYNC_DELAY_MS);
    return () => clearTimeout(pending);
  }, [isOnline, networkChecked, userId, requestSync]);

  // Signing out ends the capture; the timer state on screen is left as it is.
  const hadUser = useRef(false);
  useEffect(() => {
    if (user) {
      hadUser.current = true;
    } else if (hadUser.current) {
      hadUser.current = false;
      void stopCapture();
    }
  }, [user, stopCapture]);

  const value = useMemo<TimerState>(
    () => ({
      isActive,
      isPaused,
      activeTimer,
      startTime,
      isOnline,
      startTimer,
      stopTimer,
      pauseTimer,
      resumeTimer,
      updateTimerNote,
      isStoppingTimer,
      isTogglingTimer,
      getActiveTimer,
    }),
    [
      isActive,
      isPaused,
      activeTimer,
      startTime,
      isOnline,
      startTimer,
      stopTimer,
      pauseTimer,
      resumeTimer,
      updateTimerNote,
      isStoppingTimer,
      isTogglingTimer,
      getActiveTimer,
    ],
  );

  return (
    <TimerContext.Provider value={value}>
      <ElapsedTimeContext.Provider value={elapsed}>{children}</ElapsedTimeContext.Provider>
    </TimerContext.Provider>
  );
}
