// The page's road to error reporting: the native side attaches these reports to its own,
// suppresses duplicates and sends them. Reporting never fails and never holds up the caller.
import { invoke } from "@/platform";

import { clearAccessToken } from "./tokenStore";

export type TelemetryLevel = "warning" | "error";
export type TagValue = string | number | boolean | null | undefined;

export interface ReportOptions {
  tags?: Record<string, TagValue>;
  extra?: Record<string, unknown>;
  dedupeKey?: string | null;
}

export interface TelemetryEvent extends ReportOptions {
  level: TelemetryLevel;
  message: string;
}

export interface TelemetryUser {
  id: string;
  email?: string | null;
  username?: string | null;
  organizationId?: string | null;
}

// Runs a host command whose answer nobody needs; neither a rejection nor a missing bridge
// reaches the caller.
async function fireAndForget(cmd: string, args?: Record<string, unknown>): Promise<void> {
  try {
    await invoke(cmd, args);
  } catch {
    // reporting must never disturb the interface
  }
}

function shapeTags(tags: Record<string, TagValue> | undefined): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [key, value] of Object.entries(tags ?? {})) {
    if (value === null || value === undefined) continue;
    out[key] = String(value);
  }
  return out;
}

export function reportTelemetryEvent(event: TelemetryEvent): Promise<void> {
  const payload = {
    level: event.level,
    message: event.message,
    tags: shapeTags(event.tags),
    extra: event.extra ?? {},
    dedupeKey: event.dedupeKey ?? null,
  };
  return fireAndForget("report_sentry_event_cmd", { event: payload });
}

export const reportWarning = (message: string, options: ReportOptions = {}) => reportTelemetryEvent({ level: "warning", message, ...options });

export const reportError = (message: string, options: ReportOptions = {}) => reportTelemetryEvent({ level: "error", message, ...options });

export function describeError(value: unknown): { message: string; extra: Record<string, unknown> } {
  if (value instanceof Error) {
    return { message: value.message || value.name, extra: { name: value.name, stack: value.stack } };
  }
  if (typeof value === "string") return { message: value, extra: {} };
  let message: string | undefined;
  try {
    message = JSON.stringify(value);
  } catch {
    message = undefined;
  }
  if (message === undefined) message = String(value);
  return { message, extra: {} };
}

export function setTelemetryUser(user: TelemetryUser): Promise<void> {
  return fireAndForget("set_sentry_user_cmd", {
    user: {
      id: user.id,
      email: user.email ?? null,
      username: user.username ?? null,
      organizationId: user.organizationId ?? null,
    },
  });
}

export const clearTelemetryUser = () => fireAndForget("clear_sentry_user_cmd");

let globalHandlersInstalled = false;

export function installGlobalErrorHandlers(): void {
  if (globalHandlersInstalled || typeof window === "undefined") return;
  globalHandlersInstalled = true;

  window.addEventListener("error", (event: ErrorEvent) => {
    const d = describeError(event.error ?? event.message);
    const extra: Record<string, unknown> = { ...d.extra };
    if (event.filename) extra.source = event.filename;
    if (event.lineno) extra.line = event.lineno;
    if (event.colno) extra.column = event.colno;
    void reportError(`Uncaught error: ${d.message}`, {
      tags: { component: "webview", kind: "uncaught-error" },
      extra,
      dedupeKey: `uncaught-error:${d.message}`,
    });
  });

  window.addEventListener("unhandledrejection", (event: PromiseRejectionEvent) => {
    const d = describeError(event.reason);
    void reportError(`Unhandled rejection: ${d.message}`, {
      tags: { component: "webview", kind: "unhandled-rejection" },
      extra: d.extra,
      dedupeKey: `unhandled-rejection:${d.message}`,
    });
  });
}

// The backend refused the session: report it, forget the token and the reported user. The
// signed-in user on screen is the session provider's to change.
export async function handleSessionExpired(reason: string, extra: Record<string, unknown> = {}): Promise<void> {
  await reportWarning("Session expired", {
    tags: { component: "auth", reason },
    extra,
    dedupeKey: `auth:session-expired:${reason}`,
  });
  try {
    await clearAccessToken();
  } catch {
    // the token may already be gone, or the store unreadable: nothing more to do here
  }
  await clearTelemetryUser();
}
