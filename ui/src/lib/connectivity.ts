// Whether the backend can be reached, as the host's probe says. It is asked every 20 s; at once
// after a sign-in, so that the new user's first presses do not take the offline road for up to
// 20 s; and at once after an action that could not reach the backend, so that the next press
// already takes the offline one.
import { useCallback, useEffect, useRef, useState, type RefObject } from "react";

import { invoke } from "@/platform";

import { isUnreachable } from "./unreachable";

// How often connectivity is probed.
export const NETWORK_CHECK_INTERVAL_MS = 20_000;

export interface Connectivity {
  isOnline: boolean;
  // Whether a probe has answered yet; until then `isOnline` is only the assumption "offline".
  checked: boolean;
  // The last answer, for code that reads it between awaits.
  onlineRef: RefObject<boolean>;
  // Probes now; a probe still waiting for its answer is not doubled.
  probe(): Promise<void>;
  // Probes now when `error` says the backend could not be reached.
  probeIfUnreachable(error: unknown): void;
}

// `userId` and `authLoading` are the session's: a user who appears once the start-up check has
// settled has just signed in. The user restored at start comes with the first probe already.
export function useConnectivity(userId: string | null, authLoading: boolean): Connectivity {
  const [isOnline, setIsOnline] = useState(false);
  const [checked, setChecked] = useState(false);
  const onlineRef = useRef(false);
  // Set by the probe's effect, which owns the probe's life.
  const probeRef = useRef<() => Promise<void>>(async () => {});
  const probe = useCallback(() => probeRef.current(), []);
  const probeIfUnreachable = useCallback((e: unknown) => {
    if (isUnreachable(e)) void probeRef.current();
  }, []);

  useEffect(() => {
    let mounted = true;
    let probing = false;
    const run = async () => {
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
      setChecked(true);
    };
    probeRef.current = run;
    void run();
    const every = setInterval(() => void run(), NETWORK_CHECK_INTERVAL_MS);
    return () => {
      mounted = false;
      clearInterval(every);
    };
  }, []);

  const authSettled = useRef(false);
  useEffect(() => {
    if (userId && authSettled.current) void probeRef.current();
  }, [userId]);
  useEffect(() => {
    if (!authLoading) authSettled.current = true;
  }, [authLoading]);

  return { isOnline, checked, onlineRef, probe, probeIfUnreachable };
}
