// The signed-in session as every part of the interface reads it. The auth feature's provider
// is its only writer; the timer, the sync and the screens only read it, so the context lives
// here rather than in that feature.
import { createContext, useContext } from "react";

import type { MeUser } from "./graphql";

// The signed-in user: the backend's `me` object (or, when that could not be fetched right
// after a sign-in, the user of the sign-in reply).
export type AuthUser = MeUser;

export interface AuthContextValue {
  // undefined until the start-up check decides; null when nobody is signed in.
  user: AuthUser | null | undefined;
  isLoading: boolean;
  isAuthenticated: boolean;
  login(email: string, password: string): Promise<void>;
  register(email: string, password: string): Promise<void>;
  // `keepSession`: the backend cannot be reached now, so work queued for this user (the stop of
  // their timer) is still to be sent under their session; it is kept, sealed, for that and the
  // Logout. A Logout that fails for want of a connection keeps it too.
  // `keepSession`: offline, the session is kept for the work the user leaves queued;
  // `beforeKeep` stores that work's last step first (it runs whenever the session is kept).
  logout(options?: { keepSession?: boolean; beforeKeep?: () => Promise<void> }): Promise<void>;
}

export const AuthContext = createContext<AuthContextValue | null>(null);

export function useAuth(): AuthContextValue {
  const value = useContext(AuthContext);
  if (!value) throw new Error("useAuth must be used within an AuthProvider");
  return value;
}
