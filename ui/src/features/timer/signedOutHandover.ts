// A user who signs out offline leaves the stop of their timer in the queue, and their session
// open at the backend. Once the connection is back, that stop (with any action queued before it)
// and then the Logout go to the backend under the user's own kept session, whoever is signed in
// by then; only then is the session forgotten. Their timers begun offline are not booked here:
// those never ran at the backend, and booking them would free their screenshots for upload under
// whoever is signed in. They wait in the queue for their user, as before.
import type { ApolloClient } from "@apollo/client";
import { useEffect } from "react";

import {
  ACTIVE_TIMER,
  dropSignedOutSession,
  isNetworkError,
  LOGOUT,
  PAUSE_TIMER,
  RESUME_TIMER,
  signedOutSessions,
  STOP_TIMER,
  type SignedOutSession,
} from "@/lib";

import { RECONCILE_RETRY_MS } from "./config";
import type { ServerTimer } from "./context";
import { exclusiveSyncRun, loadQueue, processQueue } from "./offlineQueue";

// How each queued action of a server timer is sent: the status the open timer must have (any,
// when absent), the status it leaves, and the refusals that mean it is so already.
const SENDS = {
  PAUSED: { mutation: PAUSE_TIMER, from: "ACTIVE", to: "PAUSED", done: ["no active timer", "no_active_timer"] },
  RESUME: { mutation: RESUME_TIMER, from: "PAUSED", to: "ACTIVE", done: ["no paused timer", "no_paused_timer"] },
  STOPPED: { mutation: STOP_TIMER, from: undefined, to: null, done: ["no active timer", "no_active_timer"] },
} as const;

function backendMessage(error: unknown): string {
  const errors = (error as { graphQLErrors?: readonly { message?: unknown }[] } | null)?.graphQLErrors;
  const first = Array.isArray(errors) ? errors[0]?.message : undefined;
  if (typeof first === "string") return first.toLowerCase();
  return error instanceof Error ? error.message.toLowerCase() : "";
}

// The user's queued actions on their server timer, in order, while it is still the timer they
// have open; then the queue's mirror of them, which drops them from the queue.
async function sendQueuedActions(client: ApolloClient<unknown>, kept: SignedOutSession): Promise<void> {
  const pending = (await loadQueue()).filter(
    (e) => e.origin === "server" && e.userId === kept.userId && Object.hasOwn(SENDS, e.action),
  );
  if (pending.length === 0) return;
  const context = { session: kept.token };
  const reply = await client.query<{ activeTimer: ServerTimer | null }>({ query: ACTIVE_TIMER, fetchPolicy: "no-cache", context });
  if (!reply.data || reply.data.activeTimer === undefined) throw new Error("The reply holds no activeTimer");
  let open = reply.data.activeTimer;
  for (const entry of pending) {
    if (!open || open.id !== entry.id) continue;
    const send = SENDS[entry.action as keyof typeof SENDS];
    if (send.from !== undefined && open.status !== send.from) continue;
    try {
      await client.mutate({ mutation: send.mutation, fetchPolicy: "no-cache", context });
    } catch (e) {
      const message = backendMessage(e);
      if (!send.done.some((w) => message.includes(w))) throw e;
    }
    open = send.to === null ? null : { ...open, status: send.to };
  }
  await processQueue(kept.userId);
}

// Hands over the work of every kept session. True when some must wait for the connection.
export async function handOverSignedOutWork(client: ApolloClient<unknown>): Promise<boolean> {
  let left = false;
  for (const kept of await signedOutSessions()) {
    try {
      await sendQueuedActions(client, kept);
    } catch (e) {
      if (isNetworkError(e)) {
        left = true;
        continue;
      }
      // The backend answered: the session is refused, or the action cannot be taken. Nothing
      // sent again would change that; the Logout still goes.
      console.error("Failed to send a signed-out user's queued timer action:", e);
    }
    try {
      await client.mutate({ mutation: LOGOUT, fetchPolicy: "no-cache", context: { session: kept.token } });
    } catch (e) {
      if (isNetworkError(e)) {
        left = true;
        continue;
      }
      console.error("The backend refused a signed-out user's Logout:", e);
    }
    await dropSignedOutSession(kept.sealed);
  }
  return left;
}

// Runs the hand-over whenever the connection is (back) up or the user changes, one sync run at a
// time with the controller's own, and again later while some of it waits.
export function useSignedOutHandover(client: ApolloClient<unknown>, isOnline: boolean, userId: string | null): void {
  useEffect(() => {
    if (!isOnline) return;
    let closed = false;
    let retry: ReturnType<typeof setTimeout> | undefined;
    const run = async () => {
      let left: boolean;
      try {
        left = await exclusiveSyncRun(() => handOverSignedOutWork(client));
      } catch (e) {
        console.error("Processing error:", e);
        left = true;
      }
      if (left && !closed) retry = setTimeout(() => void run(), RECONCILE_RETRY_MS);
    };
    void run();
    return () => {
      closed = true;
      clearTimeout(retry);
    };
  }, [client, isOnline, userId]);
}
