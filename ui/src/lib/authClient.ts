// The client of the backend's authentication API: account creation, the server side of a
// sign-out, and the e-mailed one-time codes. Plain JSON POSTs with the webview's cookies.
import { BACKEND_URL } from "./config";
import { reachingFetch } from "./unreachable";

export interface AuthError {
  message?: string;
  code?: string;
  status: number;
  statusText: string;
  [field: string]: unknown;
}

export interface AuthReply<T = unknown> {
  data: T | null;
  error: AuthError | null;
}

export type OtpType = "forget-password" | "email-verification";

export interface AuthClient {
  signUpEmail(body: { email: string; name: string; password: string }): Promise<AuthReply>;
  signOut(): Promise<AuthReply>;
  sendVerificationOtp(body: { email: string; type: OtpType }): Promise<AuthReply>;
  resetPassword(body: { email: string; otp: string; password: string }): Promise<AuthReply>;
  verifyEmail(body: { email: string; otp: string }): Promise<AuthReply>;
}

// {base}/api/auth for a base URL of scheme and host; a base URL that already names a path is
// taken as the API's address as it stands.
export function authApiBase(baseUrl: string): string {
  let url: URL;
  try {
    url = new URL(baseUrl);
  } catch {
    throw new Error(`The backend URL must be an absolute http or https URL: ${baseUrl}`);
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") {
    throw new Error(`The backend URL must be an absolute http or https URL: ${baseUrl}`);
  }
  if (url.pathname.replace(/\/+/g, "") !== "") return baseUrl;
  return `${baseUrl.replace(/\/+$/, "")}/api/auth`;
}

async function readJson(response: Response): Promise<unknown> {
  const text = await response.text();
  if (text === "") return null;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export function createAuthClient(baseUrl: string, anyFetch: typeof fetch = (...a) => fetch(...a)): AuthClient {
  // A request that gets no answer fails with the program's words, not the engine's.
  const fetchImpl = reachingFetch(anyFetch);
  let base: string | undefined;
  let baseError: unknown;
  try {
    base = authApiBase(baseUrl);
  } catch (e) {
    baseError = e;
  }

  async function post(path: string, body: unknown): Promise<AuthReply> {
    if (base === undefined) throw baseError;
    const response = await fetchImpl(`${base}${path}`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(body),
      credentials: "include",
    });
    const json = await readJson(response);
    if (response.ok) return { data: json === undefined ? null : json, error: null };
    const fields = json !== null && typeof json === "object" && !Array.isArray(json) ? (json as Record<string, unknown>) : {};
    return { data: null, error: { ...fields, status: response.status, statusText: response.statusText } };
  }

  return {
    signUpEmail: ({ email, name, password }) => post("/sign-up/email", { email, name, password }),
    signOut: () => post("/sign-out", {}),
    sendVerificationOtp: ({ email, type }) => post("/email-otp/send-verification-otp", { email, type }),
    resetPassword: ({ email, otp, password }) => post("/email-otp/reset-password", { email, otp, password }),
    verifyEmail: ({ email, otp }) => post("/email-otp/verify-email", { email, otp }),
  };
}

export const authClient: AuthClient = createAuthClient(BACKEND_URL);
