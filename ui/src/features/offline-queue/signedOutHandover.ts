// A user who signs out with work queued for the backend (offline, or online while the backend
// does not take it) leaves the stop of their timer in the queue, and their session open at the
// backend. As soon as the backend takes requests, that stop (with the actions queued before
// it, and any stretch worked offline on a paused timer), the user's screenshots and then the
// Logout go to the backend under the user's own kept session, whoever is signed in by then; only
// then is the session forgotten. Their timers begun offline are not booked here:
// those never ran at the backend, and booking them would free their screenshots for upload under
// whoever is signed in. They wait in the queue for their user, as before.
import type { ApolloClient } from "@apollo/client";
import { useEffect } from "react";

import { dropSignedOutSession, isUnanswered, LOGOUT, signedOutSessions, type SignedOutSession } from "@/lib";

import { backendSettleCallbacks } from "./backendCalls";
import { retryDelayMs } from "./config";
import { exclusiveSyncRun, processQueue, settleServerEntries } from "./offlineQueue";

// Sends the screenshots of a signed-out user under their kept session; true when some must wait
// for the backend. Given by the app, as the upload is the screenshot sync's.
export type UploadSignedOutScreenshots = (session: { userId: string; token: string }) => Promise<boolean>;

// The user's queued actions on their server timers, sent in order under their kept session as
// the signed-in user's are under theirs; then the queue's mirror of them, which drops them from
// the queue.
async function sendQueuedActions(client: ApolloClient<unknown>, kept: SignedOutSession): Promise<void> {
  await settleServerEntries(backendSettleCallbacks(client, kept.token), kept.userId);
  await processQueue(kept.userId);
}

// Hands over the work of every kept session. True when some must wait for the connection.
export async function handOverSignedOutWork(client: ApolloClient<unknown>, uploadScreenshots?: UploadSignedOutScreenshots): Promise<boolean> {
  let left = false;
  for (const kept of await signedOutSessions()) {
    try {
      await sendQueuedActions(client, kept);
      // The screenshots of that work (a stretch booked just now frees its own) go before the
      // Logout ends the session they can be sent under.
      if (uploadScreenshots && (await uploadScreenshots(kept))) {
        left = true;
        continue;
      }
    } catch (e) {
      if (isUnanswered(e)) {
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
      if (isUnanswered(e)) {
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
// time with the controller's own, and again while some of it waits: within seconds at first, as
// the controller's own work, then less and less often.
export function useSignedOutHandover(
  client: ApolloClient<unknown>,
  isOnline: boolean,
  userId: string | null,
  uploadScreenshots?: UploadSignedOutScreenshots,
): void {
  useEffect(() => {
    if (!isOnline) return;
    let closed = false;
    let retry: ReturnType<typeof setTimeout> | undefined;
    let tries = 0;
    const run = async () => {
      let left: boolean;
      try {
        left = await exclusiveSyncRun(() => handOverSignedOutWork(client, uploadScreenshots));
      } catch (e) {
        console.error("Processing error:", e);
        left = true;
      }
      if (left && !closed) retry = setTimeout(() => void run(), retryDelayMs(tries++));
    };
    void run();
    return () => {
      closed = true;
      clearTimeout(retry);
    };
  }, [client, isOnline, userId, uploadScreenshots]);
}
