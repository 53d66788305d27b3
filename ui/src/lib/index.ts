export * from "./graphql";
export { authApiBase, authClient, createAuthClient } from "./authClient";
export type { AuthClient, AuthError, AuthReply, OtpType } from "./authClient";
export { BACKEND_URL, CAPTURE_MAX_INTERVAL_SECONDS, CAPTURE_MIN_INTERVAL_SECONDS, GRAPHQL_URL } from "./config";
export { dropSignedOutSession, keepSignedOutSession, SIGNED_OUT_SESSIONS_KEY, signedOutSessions } from "./signedOutSessions";
export type { SignedOutSession } from "./signedOutSessions";
export { createLock } from "./lock";
export { currentSecond, onSecond, useSecond } from "./secondClock";
export {
  clearTelemetryUser,
  describeError,
  handleSessionExpired,
  installGlobalErrorHandlers,
  reportError,
  reportTelemetryEvent,
  reportWarning,
  setTelemetryUser,
} from "./telemetry";
export type { ReportOptions, TelemetryEvent, TelemetryUser } from "./telemetry";
export {
  clearAccessToken,
  clearStoredUser,
  decryptToken,
  encryptToken,
  getAccessToken,
  getOrCreateTokenKey,
  getSecureStore,
  getStoredUser,
  setAccessToken,
  setStoredUser,
} from "./tokenStore";
export { isUnreachable, reachingFetch, UNREACHABLE_MESSAGE, UnreachableError } from "./unreachable";
export { AuthContext, useAuth } from "./session";
export type { AuthContextValue, AuthUser } from "./session";
export {
  clearOfflineOrganizations,
  getOfflineOrganizationsTimestamp,
  loadOfflineOrganizations,
  storeOfflineOrganizations,
} from "./offlineOrganizations";
export type { OfflineNamed, OfflineOrganization, OfflineProject, OfflineTask } from "./offlineOrganizations";
export { NETWORK_CHECK_INTERVAL_MS, useConnectivity } from "./connectivity";
export type { Connectivity } from "./connectivity";
