import { ApolloProvider } from "@apollo/client";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { createMemoryRouter, RouterProvider, type RouterState } from "react-router";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import { installFakeHost, type FakeHost } from "@/test/fakeHost";
import { startServer, type Reply, type TestServer } from "@/test/httpServer";
import { WARM_UP_TIMEOUT, warmUp } from "@/test/renderApp";

type Lib = typeof import("@/lib");

const E = {
  REQUIRED_EMAIL: "Please enter your email",
  INVALID_EMAIL: "Please enter a valid email address.",
  REQUIRED_PASSWORD: "Please enter your password",
  INVALID_PASSWORD: "Password must be at least 8 characters, with 1 uppercase letter and 1 special character.",
};
const ME = {
  id: "u1",
  email: "demo@tarnu.dev",
  name: "Demo",
  emailVerified: true,
  activeOrganizationId: null,
  department: null,
  picture: null,
  lastLoginAt: null,
  organizations: [],
  __typename: "User",
};

let host: FakeHost;
let server: TestServer;
let graphql: Record<string, () => Reply>;
let lib: Lib;
let router: ReturnType<typeof createMemoryRouter>;

// The interface's modules are transformed once, under their own ceiling, before the first test.
beforeAll(warmUp, WARM_UP_TIMEOUT);
beforeEach(async () => {
  graphql = {
    Login: () => ({ body: { data: { login: { setCookieHeader: "tok", user: null } } } }),
    Me: () => ({ body: { data: { me: ME } } }),
    TimerHistory: () => ({ body: { data: { getTimerHistory: { timers: [], totalCount: 0, __typename: "TimerHistoryResponse" } } } }),
  };
  server = await startServer((req) => {
    const op = (req.json as { operationName: string }).operationName;
    return graphql[op]();
  });
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(async () => {
  vi.useRealTimers();
  await server.close();
});

// The whole interface below the router, at `path` with the navigation `state`.
async function open(path: string, state?: unknown, prepare?: (l: Lib) => unknown) {
  host = installFakeHost();
  vi.resetModules();
  lib = await import("@/lib");
  await prepare?.(lib);
  const { AuthProvider } = await import("@/features/auth");
  const { AppShell } = await import("./AppShell");
  const { fakeTimer, FakeTimerProvider } = await import("@/test/fakeTimer");
  const client = lib.createGraphqlClient({ uri: `${server.url}/graphql`, fetch: (...a) => fetch(...a) });
  router = createMemoryRouter(
    [
      {
        path: "*",
        element: (
          <ApolloProvider client={client}>
            <AuthProvider>
              <FakeTimerProvider timer={fakeTimer()}>
                <AppShell />
              </FakeTimerProvider>
            </AuthProvider>
          </ApolloProvider>
        ),
      },
    ],
    { initialEntries: [{ pathname: path, state }] },
  );
  render(<RouterProvider router={router} />);
}

const location = (): RouterState["location"] => router.state.location;
const input = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const type = (label: string, value: string) => fireEvent.change(input(label), { target: { value } });
const alerts = () => screen.queryAllByRole("alert").map((a) => a.textContent);

describe("home", () => {
  it("signed out: the home view, not the sign-in screen", async () => {
    await open("/");
    expect(await screen.findByText("Sign in to start tracking your time.")).toBeInTheDocument();
    expect(screen.getAllByRole("button", { name: "Login" })).toHaveLength(2);
    fireEvent.click(screen.getAllByRole("button", { name: "Login" })[1]);
    expect(location().pathname).toBe("/auth/login");
  });

  it("shows only Loading... while the session check runs", async () => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    await open("/", undefined, () =>
      host.handle("plugin:store|load", async () => {
        await held;
        return 7;
      }),
    );
    expect(screen.getByText("Loading...")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Login" })).toBeNull();
    release();
    expect(await screen.findByText("Sign in to start tracking your time.")).toBeInTheDocument();
  });
});

describe("a session the backend refuses later", () => {
  // Remembered from the last run and kept while `Me` cannot be answered; then the summary's query
  // is refused UNAUTHENTICATED: signed out as at start, and told so.
  it("returns to the signed-out home with a toast", async () => {
    graphql.Me = () => ({ status: 503, body: { errors: [{ message: "Service unavailable" }] } });
    graphql.TimerHistory = () => ({ body: { data: null, errors: [{ message: "Unauthorized", extensions: { code: "UNAUTHENTICATED" } }] } });
    await open("/", undefined, async (l) => {
      await l.setAccessToken("session-token");
      await l.setStoredUser(ME);
    });
    expect(await screen.findByText("Sign in to start tracking your time.")).toBeInTheDocument();
    expect(screen.getByText("Your session has ended. Please sign in again.")).toBeInTheDocument();
    await waitFor(() => expect(Object.keys(host.saved).filter((k) => k === "accessToken" || k === "user")).toEqual([]));
  });
});

describe("login screen", () => {
  it.each([
    ["", "Abcdef1!", E.REQUIRED_EMAIL, null],
    ["demo@tarnu", "Abcdef1!", E.INVALID_EMAIL, null],
    ["de mo@tarnu.dev", "Abcdef1!", E.INVALID_EMAIL, null],
    ["demo@tarnu.dev", "", null, E.REQUIRED_PASSWORD],
    ["demo@tarnu.dev", "Abcdefg!", null, E.INVALID_PASSWORD], // no digit
    ["demo@tarnu.dev", "Abcdef_1", null, E.INVALID_PASSWORD], // an underscore is no special character
    ["demo@tarnu.dev", "abcdef!1", null, E.INVALID_PASSWORD], // no capital
    ["demo@tarnu.dev", "Abc def1", null, null], // a blank is one
  ])("email %j, password %j", async (email, password, emailError, passwordError) => {
    await open("/auth/login");
    type("Email", email || "x");
    type("Email", email);
    type("Password", password || "x");
    type("Password", password);
    await waitFor(() => expect(alerts()).toEqual([emailError, passwordError].filter(Boolean)));
  });

  it("signs in with the address trimmed and the password as typed, then goes home", async () => {
    await open("/auth/login");
    expect(screen.getByText("Enter your credentials to access your account")).toBeInTheDocument();
    expect(screen.getByText("OR CONTINUE WITH")).toBeInTheDocument();
    type("Email", "  demo@tarnu.dev ");
    type("Password", " Tarnu-demo-1");
    fireEvent.click(screen.getByRole("button", { name: "Log in" }));
    await waitFor(() => expect(location().pathname).toBe("/"));
    const login = server.requests.find((r) => (r.json as { operationName: string }).operationName === "Login")!;
    expect((login.json as { variables: unknown }).variables).toEqual({ input: { email: "demo@tarnu.dev", password: " Tarnu-demo-1" } });
    // The toast goes away on its own after a few seconds: look for it before the slower summary.
    expect(await screen.findByText("Login successful!")).toBeInTheDocument();
    expect(await screen.findByText("Ready to clock in?")).toBeInTheDocument();
  });

  it("with the backend unreachable says so in the program's words, not the engine's", async () => {
    await server.close();
    await open("/auth/login");
    type("Email", "demo@tarnu.dev");
    type("Password", "Tarnu-demo-1");
    fireEvent.click(screen.getByRole("button", { name: "Log in" }));
    expect(await screen.findByText("Login Failed")).toBeInTheDocument();
    expect(alerts()).toContain("Login FailedCould not reach the server. Check your connection and try again.");
    expect(input("Email").value).toBe("demo@tarnu.dev");
  });

  it("shows the failure in its alert and keeps the values", async () => {
    graphql.Login = () => ({ body: { data: null, errors: [{ message: "Invalid email or password" }] } });
    await open("/auth/login");
    type("Email", "demo@tarnu.dev");
    type("Password", "Wrong-pass-1");
    fireEvent.click(screen.getByRole("button", { name: "Log in" }));
    expect(await screen.findByText("Login Failed")).toBeInTheDocument();
    expect(alerts()).toContain("Login FailedInvalid email or password");
    expect(input("Email").value).toBe("demo@tarnu.dev");
    expect(location().pathname).toBe("/auth/login");
    expect(screen.queryByRole("button", { name: "Send a new code" })).toBeNull();
  });

  it("refused as not verified: offers a new code on the verification screen, which leads back with the address", async () => {
    graphql.Login = () => ({ body: { data: null, errors: [{ message: "Email not verified" }] } });
    await open("/auth/login");
    const send = vi.spyOn(lib.authClient, "sendVerificationOtp").mockResolvedValue({ data: {}, error: null });
    type("Email", " joe@example.org ");
    type("Password", "Secret-pass-1");
    fireEvent.click(screen.getByRole("button", { name: "Log in" }));
    expect(await screen.findByText("Login Failed")).toBeInTheDocument();
    // The address is edited after the refusal: the code goes to the one refused.
    type("Email", "other@example.org");
    fireEvent.click(screen.getByRole("button", { name: "Send a new code" }));
    await waitFor(() => expect(location().pathname).toBe("/auth/verify-email"));
    await waitFor(() => expect(send).toHaveBeenCalledWith({ email: "joe@example.org", type: "email-verification" }));
    expect(screen.getByText("jo***@example.org")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("link", { name: "Back to Login" }));
    await waitFor(() => expect(location().pathname).toBe("/auth/login"));
    expect(input("Email").value).toBe("joe@example.org");
    expect(input("Password").value).toBe("");
    expect(alerts()).toEqual([]);
  });

  it("shows a handed-over success message, and links to sign-up and reset", async () => {
    await open("/auth/login", { message: "Password reset successfully. You can now log in." });
    expect(alerts()).toEqual(["SuccessPassword reset successfully. You can now log in."]);
    expect(screen.getByRole("link", { name: "Sign up" })).toHaveAttribute("href", "/auth/register");
    expect(screen.getByRole("link", { name: "Forgot password?" })).toHaveAttribute("href", "/auth/forgot-password");
    fireEvent.click(screen.getByRole("button", { name: "Go back" }));
    expect(location().pathname).toBe("/");
  });
});

describe("registration screen", () => {
  it("validates with the registration rules", async () => {
    await open("/auth/register");
    expect(screen.getByText("Create an Account")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Sign Up" }));
    await waitFor(() => expect(alerts()).toEqual([E.INVALID_EMAIL, E.INVALID_PASSWORD]));
    type("Email", "jo@example.org");
    type("Password", "Secret-pass-1");
    type("Confirm Password", "Secret-pass-2");
    await waitFor(() => expect(alerts()).toEqual(["Passwords do not match"]));
    type("Confirm Password", "Secret-pass-1");
    await waitFor(() => expect(alerts()).toEqual([]));
  });

  it("registers and hands the address to verification, which sends a code", async () => {
    await open("/auth/register");
    const signUp = vi.spyOn(lib.authClient, "signUpEmail").mockResolvedValue({ data: {}, error: null });
    const send = vi.spyOn(lib.authClient, "sendVerificationOtp").mockResolvedValue({ data: {}, error: null });
    type("Email", "jo.doe@example.org");
    type("Password", " Secret-pass-1");
    type("Confirm Password", " Secret-pass-1");
    fireEvent.click(screen.getByRole("button", { name: "Sign Up" }));
    await waitFor(() => expect(location().pathname).toBe("/auth/verify-email"));
    expect(location().state).toEqual({ email: "jo.doe@example.org" });
    expect(signUp).toHaveBeenCalledWith({ email: "jo.doe@example.org", name: "jo.doe", password: " Secret-pass-1" });
    await waitFor(() => expect(send).toHaveBeenCalledWith({ email: "jo.doe@example.org", type: "email-verification" }));
    expect(send).toHaveBeenCalledTimes(1);
    expect(screen.getByText("jo***@example.org")).toBeInTheDocument();
  });

  it("shows a refused registration", async () => {
    await open("/auth/register");
    vi.spyOn(lib.authClient, "signUpEmail").mockResolvedValue({ data: null, error: { message: "User already exists", status: 422, statusText: "" } });
    type("Email", "jo@example.org");
    type("Password", "Secret-pass-1");
    type("Confirm Password", "Secret-pass-1");
    fireEvent.click(screen.getByRole("button", { name: "Sign Up" }));
    expect(await screen.findByText("Signup Failed")).toBeInTheDocument();
    expect(alerts()).toContain("Signup FailedUser already exists");
  });
});

// The address rules (their tables of cases are the schemas' tests) on the forms that take an
// address, typed key by key: signing in and registering take the same addresses, the reset screen
// its own stricter ones, and asks for no code for an address it refuses.
describe("the e-mail rules of the forms", () => {
  const forms = [
    ["/auth/login", "Log in", E.REQUIRED_PASSWORD],
    ["/auth/register", "Sign Up", E.INVALID_PASSWORD],
    ["/auth/forgot-password", "Send Code", null],
  ] as const;
  // The address, whether signing in and registering take it, whether the reset screen does.
  const addresses = [
    ["jürgen@example.de", true, false],
    ["a..b@example.com", true, false],
    ["jo.doe+x@example.org", true, true],
    ["jo@example", false, false],
  ] as const;
  it.each(forms.flatMap(([path, ...form]) => addresses.map(([address, signIn, reset]) => [path, address, signIn, reset, ...form] as const)))(
    "%s with %j",
    async (path, address, signIn, reset, button, passwordError) => {
      const ok = passwordError ? signIn : reset;
      await open(path);
      const send = vi.spyOn(lib.authClient, "sendVerificationOtp").mockResolvedValue({ data: {}, error: null });
      const user = userEvent.setup();
      await user.type(input("Email"), address);
      await user.click(screen.getByRole("button", { name: button }));
      // The submission's validation has run once the empty password's message shows (it is set
      // with the address's), or, on the reset screen, once the address's shows or the code step.
      await waitFor(() =>
        expect(
          passwordError ? alerts().includes(passwordError) : alerts().includes(E.INVALID_EMAIL) || screen.queryByText("Reset New Password") !== null,
        ).toBe(true),
      );
      expect(alerts().includes(E.INVALID_EMAIL)).toBe(!ok);
      if (!passwordError) expect(send.mock.calls).toEqual(ok ? [[{ email: address, type: "forget-password" }]] : []);
    },
  );
});

describe("password reset screen", () => {
  async function toCodeStep(send: () => Promise<unknown>) {
    await open("/auth/forgot-password");
    const spy = vi.spyOn(lib.authClient, "sendVerificationOtp").mockImplementation(send as never);
    type("Email", "  jo@example.org ");
    expect(input("Email").value).toBe("jo@example.org");
    fireEvent.click(screen.getByRole("button", { name: "Send Code" }));
    await screen.findByText("Reset New Password");
    return spy;
  }

  it("sends the code, holds the resend back, and keeps the address and the cooldown across Change email", async () => {
    const send = await toCodeStep(async () => ({ data: {}, error: null }));
    expect(send).toHaveBeenCalledWith({ email: "jo@example.org", type: "forget-password" });
    expect(screen.getByText("jo@example.org")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: /^Resend in \d+s$/ })).toBeDisabled();
    fireEvent.click(screen.getByRole("button", { name: "Change email" }));
    expect(input("Email").value).toBe("jo@example.org");
    // the address step's own button is not held back by the cooldown
    fireEvent.click(screen.getByRole("button", { name: "Send Code" }));
    await screen.findByText("Reset New Password");
    expect(send).toHaveBeenCalledTimes(2);
    expect(screen.getByRole("button", { name: /^Resend in \d+s$/ })).toBeDisabled();
  });

  it("after a failed send shows the code step with the failure and Resend at once", async () => {
    await toCodeStep(async () => ({ data: null, error: { status: 429, statusText: "" } }));
    expect(alerts()).toEqual(["Failed to send code."]);
    expect(screen.getByRole("button", { name: "Resend Code" })).toBeEnabled();
  });

  it("validates the code step and resets the password", async () => {
    await toCodeStep(async () => ({ data: {}, error: null }));
    const reset = vi.spyOn(lib.authClient, "resetPassword").mockResolvedValue({ data: {}, error: null });
    type("Verification Code", "abc");
    type("New Password", "New-pass-1");
    type("Confirm Password", "New-pass-2");
    fireEvent.click(screen.getByRole("button", { name: "Reset Password" }));
    await waitFor(() => expect(alerts()).toEqual(["Enter the 6-digit code from your email.", "Passwords do not match."]));
    type("Verification Code", "ab12cd");
    type("Confirm Password", "New-pass-1");
    fireEvent.click(screen.getByRole("button", { name: "Reset Password" }));
    await waitFor(() => expect(location().pathname).toBe("/auth/login"));
    expect(reset).toHaveBeenCalledWith({ email: "jo@example.org", otp: "ab12cd", password: "New-pass-1" });
    expect(await screen.findByText("Password reset successfully. You can now log in.")).toBeInTheDocument();
    expect(input("Email").value).toBe("jo@example.org");
    await waitFor(() => expect(document.activeElement).toBe(input("Password")));
  });

  it("shows a refused reset", async () => {
    await toCodeStep(async () => ({ data: {}, error: null }));
    vi.spyOn(lib.authClient, "resetPassword").mockResolvedValue({ data: null, error: { status: 400, statusText: "" } });
    type("Verification Code", "123456");
    type("New Password", "New-pass-1");
    type("Confirm Password", "New-pass-1");
    fireEvent.click(screen.getByRole("button", { name: "Reset Password" }));
    await waitFor(() => expect(alerts()).toEqual(["Password reset failed."]));
  });
});

// What is typed stays where it was typed, key by key.
describe("typing", () => {
  // The steps of the reset screen share no input: each keeps its own values, the code field is
  // empty at first, and going back to the address drops the code step's messages. A code typed
  // for one address is gone when the code step comes back for another; the new password stays.
  it("the reset screen's steps keep their own values across Change email, the code only for its address", async () => {
    await open("/auth/forgot-password");
    const send = vi.spyOn(lib.authClient, "sendVerificationOtp").mockResolvedValue({ data: {}, error: null });
    const reset = vi.spyOn(lib.authClient, "resetPassword").mockResolvedValue({ data: {}, error: null });
    const user = userEvent.setup();
    await user.click(input("Email"));
    await user.paste("jo@example.org");
    await user.click(screen.getByRole("button", { name: "Send Code" }));
    await screen.findByText("Reset New Password");
    expect(input("Verification Code").value).toBe("");
    await user.type(input("Verification Code"), "12");
    // Long texts are pasted: one event each, where typing costs one per key.
    await user.click(input("New Password"));
    await user.paste("New-pass-1");
    await user.click(screen.getByRole("button", { name: "Reset Password" }));
    await waitFor(() => expect(alerts()).toEqual(["Enter the 6-digit code from your email.", "Passwords do not match."]));

    await user.click(screen.getByRole("button", { name: "Change email" }));
    expect(input("Email").value).toBe("jo@example.org");
    expect(alerts()).toEqual([]);
    await user.tripleClick(input("Email"));
    await user.paste("al@example.org");
    await user.click(screen.getByRole("button", { name: "Send Code" }));
    await screen.findByText("al@example.org");
    expect(send.mock.calls).toEqual([[{ email: "jo@example.org", type: "forget-password" }], [{ email: "al@example.org", type: "forget-password" }]]);
    expect(input("Verification Code").value).toBe("");
    expect(input("New Password").value).toBe("New-pass-1");
    expect(alerts()).toEqual([]);

    await user.type(input("Verification Code"), "654321");
    await user.click(input("Confirm Password"));
    await user.paste("New-pass-1");
    await user.click(screen.getByRole("button", { name: "Reset Password" }));
    await waitFor(() => expect(location().pathname).toBe("/auth/login"));
    expect(reset.mock.calls).toEqual([[{ email: "al@example.org", otp: "654321", password: "New-pass-1" }]]);
  });

  // Every field that takes characters out while they are typed: the rest stays in the order typed
  // and the caret after the character it followed ({Home} and the arrows move it as a person does).
  it.each([
    ["/auth/forgot-password", "Email", " abc@example.com", "abc@example.com"],
    ["/auth/forgot-password", "Email", "  abc", "abc"],
    ["/auth/forgot-password", "Email", "jo@example.org  ", "jo@example.org"],
    ["/auth/verify-email", "Verification Code", "1a2-3", "123"],
    ["/auth/verify-email", "Verification Code", "12345{ArrowLeft}{ArrowLeft}{ArrowLeft}{ArrowLeft}x9", "192345"],
    ["/auth/verify-email", "Verification Code", "2345{Home}-1", "12345"],
    ["/auth/verify-email", "Verification Code", " 1 2 3 ", "123"],
  ])("%s, %s: %j gives %j", async (path, label, keys, shown) => {
    await open(path, { email: "joe@example.org" }, (l) => vi.spyOn(l.authClient, "sendVerificationOtp").mockResolvedValue({ data: {}, error: null }));
    const user = userEvent.setup();
    await user.type(input(label), keys);
    expect(input(label).value).toBe(shown);
  });
});

describe("verification screen", () => {
  it("without an address replaces itself by the registration screen", async () => {
    await open("/auth/verify-email");
    await waitFor(() => expect(location().pathname).toBe("/auth/register"));
    expect(router.state.historyAction).toBe("REPLACE");
  });

  it.each([
    ["jo@example.org", "jo@example.org"],
    ["joe@example.org", "jo***@example.org"],
    ["first.last@mail.example.org", "fi***@mail.example.org"],
  ])("shows %s as %s", async (address, shown) => {
    await open("/auth/verify-email", { email: address }, (l) =>
      vi.spyOn(l.authClient, "sendVerificationOtp").mockResolvedValue({ data: {}, error: null }),
    );
    expect(screen.getByText(shown)).toBeInTheDocument();
  });

  it("keeps digits only, submits only six, and verifies", async () => {
    await open("/auth/verify-email", { email: "joe@example.org" }, (l) =>
      vi.spyOn(l.authClient, "sendVerificationOtp").mockResolvedValue({ data: {}, error: null }),
    );
    const verify = vi.spyOn(lib.authClient, "verifyEmail").mockResolvedValue({ data: {}, error: null });
    type("Verification Code", "1a2-3");
    expect(input("Verification Code").value).toBe("123");
    expect(screen.getByRole("button", { name: "Verify Code" })).toBeDisabled();
    fireEvent.submit(input("Verification Code").form!);
    expect(await screen.findByText("Please enter the 6-digit code.")).toBeInTheDocument();
    expect(verify).not.toHaveBeenCalled();
    type("Verification Code", "123456");
    fireEvent.click(screen.getByRole("button", { name: "Verify Code" }));
    await waitFor(() => expect(location().pathname).toBe("/auth/login"));
    expect(verify).toHaveBeenCalledWith({ email: "joe@example.org", otp: "123456" });
    expect(location().state).toEqual({ message: "Email verified! You can now log in.", email: "joe@example.org" });
    expect(await screen.findByText("Email verified! You can now log in.")).toBeInTheDocument();
    expect(input("Email").value).toBe("joe@example.org");
  });

  // The non-digits of a paste go before the six-digit limit counts, wherever the caret is; past
  // the limit the last characters put in are left out, as keys typed into a full field are.
  it.each([
    ["", "378 686", "378686"],
    ["", " 378686", "378686"],
    ["", "Your code: 378-686.", "378686"],
    ["", "3786861", "378686"],
    ["12", "345 678", "123456"],
    ["12{ArrowLeft}", " 3 4 5 6 ", "134562"],
    ["123456{ArrowLeft}{ArrowLeft}", "99", "123456"],
  ])("typed %j, then a paste of %j shows %j", async (keys, pasted, shown) => {
    await open("/auth/verify-email", { email: "joe@example.org" }, (l) =>
      vi.spyOn(l.authClient, "sendVerificationOtp").mockResolvedValue({ data: {}, error: null }),
    );
    const verify = vi.spyOn(lib.authClient, "verifyEmail").mockResolvedValue({ data: {}, error: null });
    const user = userEvent.setup();
    await user.click(input("Verification Code"));
    if (keys) await user.type(input("Verification Code"), keys);
    await user.paste(pasted);
    expect(input("Verification Code").value).toBe(shown);
    // The caret stays after the last character kept of the paste: a Backspace takes that one.
    const caret = input("Verification Code").selectionStart!;
    await user.keyboard("{Backspace}");
    expect(input("Verification Code").value).toBe(shown.slice(0, caret - 1) + shown.slice(caret));
    await user.keyboard(shown[caret - 1]);
    await user.click(screen.getByRole("button", { name: "Verify Code" }));
    await waitFor(() => expect(verify.mock.calls).toEqual([[{ email: "joe@example.org", otp: shown }]]));
  });

  it("shows a refused code and a failed send", async () => {
    let send!: ReturnType<typeof vi.fn>;
    await open("/auth/verify-email", { email: "joe@example.org" }, (l) => {
      send = vi.spyOn(l.authClient, "sendVerificationOtp").mockRejectedValue(new Error("Failed to fetch")) as never;
    });
    vi.spyOn(lib.authClient, "verifyEmail").mockResolvedValue({ data: null, error: { message: "Invalid OTP", status: 400, statusText: "" } });
    await waitFor(() => expect(send).toHaveBeenCalled());
    await waitFor(() => expect(alerts()).toEqual(["Failed to fetch"]));
    expect(screen.getByRole("button", { name: "Resend Code" })).toBeEnabled();
    type("Verification Code", "654321");
    fireEvent.click(screen.getByRole("button", { name: "Verify Code" }));
    await waitFor(() => expect(alerts()).toEqual(["Invalid OTP"]));
  });
});
