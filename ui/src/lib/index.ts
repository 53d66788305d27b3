export * from "./graphql";
export { authClient, createAuthClient } from "./authClient";
export type { AuthClient } from "./authClient";
export { BACKEND_URL, CAPTURE_MAX_INTERVAL_SECONDS, CAPTURE_MIN_INTERVAL_SECONDS, GRAPHQL_URL } from "./config";
export { useConnectivity } from "./connectivity";
export { createLock } from "./lock";
export {
  clearOfflineOrganizations,
  getOfflineOrganizationsTimestamp,
  loadActiveOrganization,
  loadOfflineOrganizations,
  storeActiveOrganization,
  storeOfflineOrganizations,
} from "./offlineOrganizations";
export type { OfflineNamed, OfflineOrganization } from "./offlineOrganizations";
export { currentSecond, onSecond } from "./secondClock";
export { AuthContext, useAuth } from "./session";
export { isSessionRefusal, onSessionRefused, sessionRefusals } from "./sessionRefused";
export type { AuthContextValue, AuthUser } from "./session";
export { dropSignedOutSession, keepSignedOutSession, signedOutSessions } from "./signedOutSessions";
export type { SignedOutSession } from "./signedOutSessions";
export { clearTelemetryUser, describeError, installGlobalErrorHandlers, reportError, reportWarning, setTelemetryUser } from "./telemetry";
export {
  clearAccessToken,
  clearStoredUser,
  decryptToken,
  getAccessToken,
  getSecureStore,
  getStoredUser,
  setAccessToken,
  setStoredUser,
} from "./tokenStore";
export { isUnanswered, isUnreachable, reachingFetch, REQUEST_TIMEOUT_MS, UNREACHABLE_MESSAGE } from "./unreachable";
