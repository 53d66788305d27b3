import { ApolloProvider } from "@apollo/client";
import { act, render, waitFor } from "@testing-library/react";
import { toast } from "sonner";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import { installFakeHost, type FakeHost } from "@/test/fakeHost";
import { deadUrl, startServer, type Reply, type TestServer } from "@/test/httpServer";
import { WARM_UP_TIMEOUT, warmUp } from "@/test/renderApp";

type Auth = typeof import("@/features/auth");
type Lib = typeof import("@/lib");
type Ctx = ReturnType<Auth["useAuth"]>;

const ME = {
  id: "u1",
  email: "demo@tarnu.dev",
  name: "Demo",
  emailVerified: true,
  activeOrganizationId: "o1",
  department: null,
  picture: null,
  lastLoginAt: null,
  organizations: [{ id: "o1", name: "Tarnu", __typename: "Organization" }],
  __typename: "User",
};
const REMEMBERED = { ...ME, name: "Remembered" };

let host: FakeHost;
let server: TestServer;
let graphql: Record<string, () => Reply>;
let auth: Auth;
let lib: Lib;
let ctx: Ctx;

// The interface's modules are transformed once, under their own ceiling, before the first test.
beforeAll(warmUp, WARM_UP_TIMEOUT);
beforeEach(async () => {
  graphql = { Me: () => ({ body: { data: { me: ME } } }), Logout: () => ({ body: { data: { logout: true } } }) };
  server = await startServer((req) => {
    if (req.path.startsWith("/api/auth")) return { body: {} };
    const op = (req.json as { operationName: string }).operationName;
    return graphql[op]?.() ?? { status: 500, body: { errors: [{ message: `no ${op}` }] } };
  });
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => server.close());

async function mount(store: Record<string, unknown>, { url = server.url, prepare }: { url?: string; prepare?: (h: FakeHost) => void } = {}) {
  host = installFakeHost(store);
  prepare?.(host);
  vi.resetModules();
  lib = await import("@/lib");
  auth = await import("@/features/auth");
  const client = lib.createGraphqlClient({ uri: `${url}/graphql`, fetch: (...a) => fetch(...a) });
  const authClient = lib.createAuthClient(url);
  function Probe() {
    ctx = auth.useAuth();
    return null;
  }
  render(
    <ApolloProvider client={client}>
      <auth.AuthProvider authClient={authClient}>
        <Probe />
      </auth.AuthProvider>
    </ApolloProvider>,
  );
  await waitFor(() => expect(ctx.isLoading).toBe(false));
}

// A store holding a session token sealed by the page itself.
async function storeWithToken(extra: Record<string, unknown> = {}) {
  const h = installFakeHost();
  vi.resetModules();
  const l = await import("@/lib");
  await l.setAccessToken("session-token");
  return { ...Object.fromEntries(h.store), ...extra };
}

const reports = () => host.callsOf("report_sentry_event_cmd").map((a) => (a.event as { message: string }).message);
const opsSent = () => server.requests.filter((r) => r.path === "/graphql").map((r) => (r.json as { operationName: string }).operationName);

describe("start-up check", () => {
  it("confirms a stored session: the backend's user, stored, reported and mirrored", async () => {
    await mount(await storeWithToken({ user: REMEMBERED }));
    expect(ctx.user).toEqual(ME);
    expect(ctx.isAuthenticated).toBe(true);
    expect(server.requests[0].headers["x-desktop-cookie"]).toBe("session-token");
    await waitFor(() => expect(host.saved.user).toEqual(ME));
    expect(host.callsOf("set_sentry_user_cmd").at(-1)).toEqual({
      user: { id: "u1", email: "demo@tarnu.dev", username: "Demo", organizationId: "o1" },
    });
    await waitFor(() => expect(host.callsOf("mirror_signed_in_user")).toHaveLength(1));
    expect(host.callsOf("mirror_signed_in_user")[0]).toEqual({
      user: { id: "u1", email: "demo@tarnu.dev", name: "Demo", activeOrganizationId: "o1", organizations: [{ id: "o1", name: "Tarnu" }] },
    });
  });

  it("with a stored user but no token: signed out at once, no backend call", async () => {
    await mount({ user: REMEMBERED });
    expect(ctx.user).toBeNull();
    expect(server.requests).toHaveLength(0);
  });

  it("with a token, no stored user and no backend: the user stays unknown", async () => {
    await mount(await storeWithToken(), { url: await deadUrl() });
    expect(ctx.user).toBeUndefined();
    expect(ctx.isAuthenticated).toBe(false);
    expect(host.store.has("accessToken")).toBe(true);
  });

  it("with a token, a stored user and no backend: the remembered user stays signed in", async () => {
    await mount(await storeWithToken({ user: REMEMBERED }), { url: await deadUrl() });
    expect(ctx.user).toEqual(REMEMBERED);
    expect(ctx.isAuthenticated).toBe(true);
    expect(reports()).toEqual([]);
  });

  it("`me` null: signed out, stored and reported user cleared, the token kept", async () => {
    graphql.Me = () => ({ body: { data: { me: null } } });
    await mount(await storeWithToken({ user: REMEMBERED }));
    expect(ctx.user).toBeNull();
    await waitFor(() => expect(host.saved.user).toBeUndefined());
    expect(host.callsOf("clear_sentry_user_cmd").length).toBeGreaterThan(0);
    expect(host.store.has("accessToken")).toBe(true);
  });

  it("a refusal without network error reports both warnings and clears the session", async () => {
    graphql.Me = () => ({ body: { data: null, errors: [{ message: "Unauthorized" }] } });
    await mount(await storeWithToken({ user: REMEMBERED }));
    expect(ctx.user).toBeNull();
    await waitFor(() => expect(reports()).toEqual(["Session rejected; signing out", "Stored session rejected on startup"]));
    expect(host.callsOf("report_sentry_event_cmd")[1].event).toMatchObject({
      tags: { component: "auth", reason: "startup-unauthorized" },
      extra: { error: "unauthorized" },
    });
    expect(host.store.has("accessToken")).toBe(false);
    expect(host.store.has("user")).toBe(false);
  });

  // Refused in words that name no refusal the start-up check looks for: the session is dropped
  // all the same, token and all, or every start would send the dead token again.
  it("a refusal in other words signs out and drops the token", async () => {
    graphql.Me = () => ({ body: { data: null, errors: [{ message: "Session expired" }] } });
    await mount(await storeWithToken({ user: REMEMBERED }));
    expect(ctx.user).toBeNull();
    await waitFor(() => expect(reports()).toEqual(["Session rejected; signing out"]));
    await waitFor(() => expect(host.store.has("accessToken")).toBe(false));
    expect(host.store.has("user")).toBe(false);
  });

  it("an HTTP 401 signs out, although it is a network error", async () => {
    graphql.Me = () => ({ status: 401, body: { errors: [{ message: "Unauthorized" }] } });
    await mount(await storeWithToken({ user: REMEMBERED }));
    expect(ctx.user).toBeNull();
    expect(reports()).toEqual(["Stored session rejected on startup"]);
    expect(host.store.has("accessToken")).toBe(false);
    expect(host.store.has("user")).toBe(false);
  });

  it("a mirror that fails is reported and signs nobody out", async () => {
    await mount(await storeWithToken({ user: REMEMBERED }), {
      prepare: (h) => h.refuse("mirror_signed_in_user", "The local database is not available"),
    });
    expect(ctx.user).toEqual(ME);
    expect(ctx.isAuthenticated).toBe(true);
    await waitFor(() => expect(reports()).toEqual(["Signed-in user not mirrored locally"]));
    expect(host.callsOf("report_sentry_event_cmd")[0].event).toMatchObject({
      tags: { component: "auth", reason: "mirror-failed" },
      extra: { error: "The local database is not available" },
    });
    expect(host.store.has("accessToken")).toBe(true);
  });
});

describe("login", () => {
  beforeEach(() => {
    graphql.Login = () => ({
      body: {
        data: {
          login: {
            setCookieHeader: "new-token",
            user: { ...ME, organizations: undefined, department: undefined, picture: undefined, lastLoginAt: undefined },
            __typename: "LoginResponse",
          },
        },
      },
    });
  });

  it("trims the address only, stores the token sealed, fetches the user and says so", async () => {
    const success = vi.spyOn(toast, "success");
    await mount({});
    await act(() => ctx.login("  demo@tarnu.dev \t", " Tarnu-demo-1 "));
    const login = server.requests.find((r) => (r.json as { operationName: string }).operationName === "Login")!;
    expect((login.json as { variables: unknown }).variables).toEqual({ input: { email: "demo@tarnu.dev", password: " Tarnu-demo-1 " } });
    expect(ctx.user).toEqual(ME);
    expect(ctx.isAuthenticated).toBe(true);
    expect(success).toHaveBeenCalledWith("Login successful!");
    expect(typeof host.saved.accessToken).toBe("string");
    expect(host.saved.accessToken).not.toContain("new-token");
    expect(await lib.decryptToken(host.saved.accessToken as string)).toBe("new-token");
    expect(server.requests.at(-1)!.headers["x-desktop-cookie"]).toBe("new-token");
    await waitFor(() => expect(host.callsOf("mirror_signed_in_user")).toHaveLength(1));
  });

  it("signs in with the sign-in reply's user when `Me` cannot be fetched", async () => {
    await mount({});
    graphql.Me = () => ({ status: 503, body: "unavailable" });
    await act(() => ctx.login("demo@tarnu.dev", "Tarnu-demo-1"));
    expect(ctx.isAuthenticated).toBe(true);
    expect(ctx.user).toMatchObject({ id: "u1", email: "demo@tarnu.dev" });
    await waitFor(() => expect(host.callsOf("mirror_signed_in_user")[0]).toMatchObject({ user: { id: "u1", organizations: null } }));
  });

  it.each<[string, () => Reply, string]>([
    ["no session token", () => ({ body: { data: { login: { setCookieHeader: "", user: null } } } }), "Login failed: no session token returned."],
    ["a refusal", () => ({ body: { data: null, errors: [{ message: "Invalid email or password" }] } }), "Invalid email or password"],
  ])("fails on %s with the text shown", async (_what, loginReply, text) => {
    const failure = vi.spyOn(toast, "error");
    await mount({});
    graphql.Login = loginReply;
    let error: unknown;
    await act(() => ctx.login("demo@tarnu.dev", "x").catch((e: unknown) => void (error = e)));
    expect((error as Error).message).toBe(text);
    expect(failure).toHaveBeenCalledWith(text);
    expect(ctx.user).toBeNull();
    expect(ctx.isLoading).toBe(false);
    expect(host.store.has("accessToken")).toBe(false);
  });

  it("fails, and keeps nobody signed in, when the token cannot be saved", async () => {
    await mount({});
    host.refuse("plugin:store|save", "Failed to save store: disk full");
    let error: unknown;
    await act(() => ctx.login("demo@tarnu.dev", "Tarnu-demo-1").catch((e: unknown) => void (error = e)));
    expect(error).toBeInstanceOf(Error);
    expect(ctx.user).toBeNull();
    expect(opsSent()).toEqual(["Login"]);
  });
});

describe("register and logout", () => {
  it("registers with the name taken from the address, and shows the backend's refusal", async () => {
    await mount({});
    const success = vi.spyOn(toast, "success");
    await act(() => ctx.register("@example.org", "Secret-pass-1"));
    expect(server.requests[0].json).toEqual({ email: "@example.org", name: "@example.org", password: "Secret-pass-1" });
    await act(() => ctx.register("jo@example.org", "Secret-pass-1"));
    expect((server.requests[1].json as { name: string }).name).toBe("jo");
    expect(success).toHaveBeenCalledWith("Registration successful! Please check your email for verification.");
    expect(ctx.user).toBeNull();
  });

  it.each([
    [{ message: "User already exists" }, "User already exists", "User already exists"],
    [{}, "Registration failed.", ""],
  ])("a refused registration %o shows %s", async (body, shown, thrown) => {
    await server.close();
    server = await startServer(() => ({ status: 422, body }));
    await mount({});
    const failure = vi.spyOn(toast, "error");
    let error: unknown;
    await act(() => ctx.register("jo@example.org", "Secret-pass-1").catch((e: unknown) => void (error = e)));
    expect(failure).toHaveBeenCalledWith(shown);
    expect((error as Error).message).toBe(thrown);
  });

  it("signs out while offline: native stops tried, everything local cleared", async () => {
    const success = vi.spyOn(toast, "success");
    const store = await storeWithToken({ user: REMEMBERED });
    await mount(store, { url: await deadUrl() });
    expect(ctx.isAuthenticated).toBe(true);
    host.refuse("stop_timer", "Timer is already stopped.");
    await act(() => ctx.logout());
    expect(console.error).toHaveBeenCalledWith("GraphQL logout failed, continuing client-side.", expect.anything());
    expect(host.calls.map((c) => c.cmd).filter((c) => c.startsWith("stop_"))).toEqual(["stop_screenshot_capture", "stop_timer"]);
    expect(host.store.has("accessToken")).toBe(false);
    expect(host.store.has("user")).toBe(false);
    expect(ctx.user).toBeNull();
    expect(host.callsOf("clear_sentry_user_cmd").length).toBeGreaterThan(0);
    expect(success).toHaveBeenCalledWith("You have been logged out.");
    // The Logout that could not go is kept for later, with the session it needs, sealed.
    const kept = host.store.get("signedOutSessions") as { userId: string; session: string }[];
    expect(kept).toEqual([{ userId: REMEMBERED.id, session: expect.any(String) }]);
    expect(kept[0].session).not.toContain("session-token");
  });

  it("a Logout the backend answered, even with a refusal, keeps nothing", async () => {
    graphql.Logout = () => ({ body: { data: null, errors: [{ message: "Internal error" }] } });
    await mount(await storeWithToken({ user: REMEMBERED }));
    await waitFor(() => expect(ctx.isAuthenticated).toBe(true));
    await act(() => ctx.logout());
    expect(host.store.has("signedOutSessions")).toBe(false);
    expect(host.store.has("accessToken")).toBe(false);
  });
});

describe("useAuth", () => {
  it("outside an AuthProvider throws", async () => {
    vi.resetModules();
    auth = await import("@/features/auth");
    function Lonely() {
      auth.useAuth();
      return null;
    }
    expect(() => render(<Lonely />)).toThrow("useAuth must be used within an AuthProvider");
  });
});
