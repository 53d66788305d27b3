import { useApolloClient } from "@apollo/client";
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { toast } from "sonner";

import {
  AuthContext,
  authClient as defaultAuthClient,
  clearAccessToken,
  clearOfflineOrganizations,
  clearStoredUser,
  clearTelemetryUser,
  getAccessToken,
  getStoredUser,
  isNetworkError,
  keepSignedOutSession,
  LOGIN,
  LOGOUT,
  ME,
  onSessionRefused,
  reportWarning,
  setAccessToken,
  setStoredUser,
  setTelemetryUser,
  type AuthClient,
  type AuthContextValue,
  type AuthUser,
  type LoginData,
  type LoginUser,
  type LoginVariables,
  type MeData,
} from "@/lib";
import { invoke } from "@/platform";

import { errorMessage } from "./errorMessage";

function telemetryUserOf(user: AuthUser) {
  return {
    id: user.id,
    email: user.email ?? null,
    username: user.name ?? null,
    organizationId: user.activeOrganizationId ?? null,
  };
}

// The offline timer mirror resolves every timer action through the user's local `users` and
// `team_members` rows; they are refreshed each time the signed-in user is learned.
async function mirrorSignedInUser(user: AuthUser): Promise<void> {
  try {
    await invoke("mirror_signed_in_user", {
      user: {
        id: user.id,
        email: user.email ?? null,
        name: user.name ?? null,
        activeOrganizationId: user.activeOrganizationId ?? null,
        organizations: user.organizations ? user.organizations.map((o) => ({ id: o.id, name: o.name ?? null })) : null,
      },
    });
  } catch (e) {
    const message = e instanceof Error ? e.message : String(e);
    console.error("Failed to mirror the signed-in user locally:", e);
    void reportWarning("Signed-in user not mirrored locally", {
      tags: { component: "auth", reason: "mirror-failed" },
      extra: { error: message },
      dedupeKey: "auth:mirror-failed",
    });
  }
}

type MeOutcome = { kind: "user"; user: AuthUser } | { kind: "none" } | { kind: "failed"; error: unknown };

const SESSION_ENDED = "Your session has ended. Please sign in again.";

// The part of the start-up check's failure messages that means "this session is refused".
const REFUSED_WORDS = ["401", "unauthorized", "forbidden"];

export function AuthProvider({ children, authClient = defaultAuthClient }: { children: ReactNode; authClient?: AuthClient }) {
  const client = useApolloClient();
  const [user, setUser] = useState<AuthUser | null | undefined>(undefined);
  const [isLoading, setIsLoading] = useState(true);
  const startupRan = useRef(false);
  const userRef = useRef(user);
  userRef.current = user;
  const loadingRef = useRef(isLoading);
  loadingRef.current = isLoading;

  const applyUser = useCallback((u: AuthUser) => {
    setUser(u);
    void setStoredUser(u).catch((e) => console.error("Failed to store the signed-in user:", e));
    void setTelemetryUser(telemetryUserOf(u));
    void mirrorSignedInUser(u);
  }, []);

  // Forgets the signed-in session here: the user on screen, the stored user, the cached
  // organizations, the reported user and, with `token`, the stored session token. The work the
  // user queued offline stays for them. Each stored part is tried even when one before it failed;
  // a failure is logged, and the promise rejects with the first one once all were tried.
  const dropSession = useCallback(async ({ token }: { token: boolean }) => {
    setUser(null);
    const parts: [string, () => Promise<void>][] = [
      ["user", clearStoredUser],
      ["organizations", clearOfflineOrganizations],
    ];
    if (token) parts.unshift(["token", clearAccessToken]);
    void clearTelemetryUser();
    let failure: { error: unknown } | undefined;
    for (const [what, clear] of parts) {
      try {
        await clear();
      } catch (error) {
        console.error(`Failed to clear the stored ${what}:`, error);
        failure ??= { error };
      }
    }
    if (failure) throw failure.error;
  }, []);

  // Runs `Me` and applies its outcome to the session.
  const fetchMe = useCallback(async (): Promise<MeOutcome> => {
    let outcome: MeOutcome;
    try {
      const result = await client.query<MeData>({ query: ME, fetchPolicy: "network-only" });
      outcome = result.data?.me ? { kind: "user", user: result.data.me } : { kind: "none" };
    } catch (error) {
      outcome = { kind: "failed", error };
    }
    if (outcome.kind === "user") {
      applyUser(outcome.user);
    } else if (outcome.kind === "none") {
      // Nobody is signed in with this token; it is kept.
      void dropSession({ token: false }).catch(() => {}); // its failures are logged
    } else if (!isNetworkError(outcome.error)) {
      console.error("Auth error in getMe query:", outcome.error);
      void reportWarning("Session rejected; signing out", {
        tags: { component: "auth", reason: "getme-rejected" },
        extra: { error: errorMessage(outcome.error) },
      });
      void dropSession({ token: true }).catch(() => {}); // its failures are logged
    }
    return outcome;
  }, [client, applyUser, dropSession]);

  useEffect(() => {
    if (startupRan.current) return;
    startupRan.current = true;
    void (async () => {
      try {
        const token = await getAccessToken();
        const stored = await getStoredUser<AuthUser>();
        if (token && stored) {
          setUser(stored);
          void setTelemetryUser(telemetryUserOf(stored));
        }
        if (!token) {
          setUser(null);
          return;
        }
        const outcome = await fetchMe();
        if (outcome.kind === "failed") {
          const lower = errorMessage(outcome.error).toLowerCase();
          if (REFUSED_WORDS.some((w) => lower.includes(w))) {
            void reportWarning("Stored session rejected on startup", {
              tags: { component: "auth", reason: "startup-unauthorized" },
              extra: { error: lower },
            });
            await dropSession({ token: true });
          }
        }
      } catch (e) {
        // The store itself could not be read: nobody can be signed in from it.
        console.error("Session check at start failed:", e);
        setUser((u) => (u === undefined ? null : u));
      } finally {
        setIsLoading(false);
      }
    })();
  }, [fetchMe, dropSession]);

  // The backend refused the session of the user shown (its token is already dropped): back to the
  // signed-out state, as a session refused at start leaves the program, and say so. While the
  // start-up check or a sign-in runs, its own handling of `Me` decides instead.
  useEffect(
    () =>
      onSessionRefused(() => {
        if (loadingRef.current || !userRef.current) return;
        userRef.current = null;
        void dropSession({ token: true }).catch(() => {}); // its failures are logged
        toast.error(SESSION_ENDED);
      }),
    [dropSession],
  );

  const login = useCallback(
    async (email: string, password: string) => {
      setIsLoading(true);
      try {
        const result = await client.mutate<LoginData, LoginVariables>({
          mutation: LOGIN,
          // Only the address is trimmed: a password is sent exactly as it was typed.
          variables: { input: { email: email.trim(), password } },
          fetchPolicy: "network-only",
        });
        const token = result.data?.login?.setCookieHeader;
        if (!token) throw new Error("Login failed: no session token returned.");
        await setAccessToken(token);

        const outcome = await fetchMe();
        if (outcome.kind === "failed" && isNetworkError(outcome.error)) {
          // The sign-in went through but the profile could not be fetched: sign in with the
          // user the sign-in reply named, rather than stay on a signed-out screen.
          const replyUser: LoginUser | null | undefined = result.data?.login?.user;
          if (!replyUser) throw new Error("Login failed.");
          applyUser(replyUser);
        } else if (outcome.kind === "failed") {
          // The backend refused the session it had just issued; it is already dropped.
          throw outcome.error instanceof Error ? outcome.error : new Error("Login failed.");
        } else if (outcome.kind === "none") {
          throw new Error("Login failed.");
        }
        toast.success("Login successful!");
      } catch (e) {
        const message = e instanceof Error ? e.message || "Login failed." : "Login failed.";
        toast.error(message);
        throw new Error(message);
      } finally {
        setIsLoading(false);
      }
    },
    [client, fetchMe, applyUser],
  );

  const register = useCallback(
    async (email: string, password: string) => {
      const local = email.split("@")[0];
      const reply = await authClient.signUpEmail({ email, name: local || email, password });
      if (reply.error) {
        toast.error(reply.error.message || "Registration failed.");
        throw new Error(reply.error.message ?? "");
      }
      toast.success("Registration successful! Please check your email for verification.");
    },
    [authClient],
  );

  const logout = useCallback(
    async (options: { keepSession?: boolean; beforeKeep?: () => Promise<void> } = {}) => {
      const leaving = userRef.current?.id;
      let keep = options.keepSession === true;
      if (!keep) {
        try {
          await client.mutate({ mutation: LOGOUT, fetchPolicy: "network-only" });
        } catch (e) {
          console.error("GraphQL logout failed, continuing client-side.", e);
          keep = isNetworkError(e);
        }
      }
      if (keep && leaving) {
        try {
          // What the kept session is to carry is stored before it: a kill between the two then
          // leaves a stop with no session rather than a session with no stop.
          await options.beforeKeep?.();
          const token = await getAccessToken();
          if (token) await keepSignedOutSession(leaving, token);
        } catch (e) {
          // Its queued work then waits for the user to sign in here again.
          console.error("Failed to keep the signed-out session for its queued work:", e);
        }
      }
      try {
        await invoke("stop_screenshot_capture");
      } catch {
        // nothing is being captured
      }
      try {
        await invoke("stop_timer");
      } catch {
        // no timer is running
      }
      // A kept session is ended by its own Logout once its work has gone through.
      if (!keep) {
        try {
          await authClient.signOut();
        } catch {
          // the server-side session ends on its own when it cannot be reached
        }
      }
      await clearAccessToken();
      await clearStoredUser();
      // The cached organizations are the signed-out user's; the next user fetches their own.
      await clearOfflineOrganizations();
      setUser(null);
      void clearTelemetryUser();
      await client.clearStore();
      toast.success("You have been logged out.");
    },
    [client, authClient],
  );

  const value = useMemo<AuthContextValue>(
    () => ({ user, isLoading, isAuthenticated: Boolean(user) && !isLoading, login, register, logout }),
    [user, isLoading, login, register, logout],
  );

  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}
