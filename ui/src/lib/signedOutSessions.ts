// Sessions of users who signed out while the backend could not be reached or had not yet taken
// their queued work. A sign-out stops the user's timer, and then that stop waits in the queue; the stop and the Logout can reach the
// backend only under that user's own session, so the session is kept here (sealed like the access
// token, under its own key) until both have gone through, whoever is signed in by then. It is
// never used for anything else, and never logged.
import { createLock } from "./lock";
import { decryptToken, encryptToken, getSecureStore } from "./tokenStore";

export const SIGNED_OUT_SESSIONS_KEY = "signedOutSessions";

interface StoredSession {
  userId: string;
  // The session token sealed as the access token is.
  session: string;
}

export interface SignedOutSession {
  userId: string;
  token: string;
  // What the store holds for it: names it when it is dropped.
  sealed: string;
}

async function stored(): Promise<StoredSession[]> {
  const store = await getSecureStore();
  const raw = await store.get(SIGNED_OUT_SESSIONS_KEY);
  if (!Array.isArray(raw)) return [];
  return raw.filter(
    (e): e is StoredSession =>
      typeof e === "object" && e !== null && typeof e.userId === "string" && typeof e.session === "string" && e.session !== "",
  );
}

async function save(list: StoredSession[]): Promise<void> {
  const store = await getSecureStore();
  if (list.length === 0) await store.delete(SIGNED_OUT_SESSIONS_KEY);
  else await store.set(SIGNED_OUT_SESSIONS_KEY, list);
}

// One change of the list at a time: a sign-out and a hand-over may overlap.
const exclusive = createLock();

// Keeps `token` for `userId`; resolves once it is in the file, sealed.
export function keepSignedOutSession(userId: string, token: string): Promise<void> {
  return exclusive(async () => {
    const session = await encryptToken(token);
    await save([...(await stored()), { userId, session }]);
  });
}

export async function signedOutSessions(): Promise<SignedOutSession[]> {
  const list = await stored();
  const out: SignedOutSession[] = [];
  for (const e of list) out.push({ userId: e.userId, token: await decryptToken(e.session), sealed: e.session });
  return out;
}

export function dropSignedOutSession(sealed: string): Promise<void> {
  return exclusive(async () => save((await stored()).filter((e) => e.session !== sealed)));
}
