// The whole interface below a memory router, against a real GraphQL server on loopback, with
// the recording fake host and a fake timer controller. Modules are loaded afresh per call.
import { ApolloProvider } from "@apollo/client";
import { cleanup, render, screen } from "@testing-library/react";
import { createMemoryRouter, RouterProvider } from "react-router";
import { vi } from "vitest";

import type { TimerContextValue } from "@/features/timer";

import { installFakeHost, type FakeHost } from "./fakeHost";
import type { FakeTimer } from "./fakeTimer";

export type Lib = typeof import("@/lib");

export interface RenderedApp {
  host: FakeHost;
  lib: Lib;
  timer: FakeTimer;
  router: ReturnType<typeof createMemoryRouter>;
}

export interface RenderAppOptions {
  path?: string;
  state?: unknown;
  // Starts with a stored session, so the start-up check signs in with `Me`.
  signedIn?: boolean;
  timer?: Partial<TimerContextValue>;
  store?: Record<string, unknown>;
  // Runs after the fake host and the fresh modules are in place, before the first render.
  prepare?(app: { host: FakeHost; lib: Lib }): void | Promise<void>;
}

export async function renderApp(serverUrl: string, options: RenderAppOptions = {}): Promise<RenderedApp> {
  const host = installFakeHost(options.store);
  vi.resetModules();
  const lib: Lib = await import("@/lib");
  if (options.signedIn) await lib.setAccessToken("session-token");
  await options.prepare?.({ host, lib });
  const { AuthProvider } = await import("@/features/auth");
  const { AppShell } = await import("@/app/AppShell");
  const { fakeTimer, FakeTimerProvider } = await import("./fakeTimer");
  const timer = fakeTimer(options.timer);
  const client = lib.createGraphqlClient({ uri: `${serverUrl}/graphql`, fetch: (...a) => fetch(...a) });
  const router = createMemoryRouter(
    [
      {
        path: "*",
        element: (
          <ApolloProvider client={client}>
            <AuthProvider>
              <FakeTimerProvider timer={timer}>
                <AppShell />
              </FakeTimerProvider>
            </AuthProvider>
          </ApolloProvider>
        ),
      },
    ],
    { initialEntries: [{ pathname: options.path ?? "/", state: options.state }] },
  );
  render(<RouterProvider router={router} />);
  return { host, lib, timer, router };
}

// Loads (and so transforms) the interface's modules once, before the first test of a file: on a
// busy machine the first transform alone can take most of a test's time, which is kept short so
// that a case that hangs fails soon.
export const WARM_UP_TIMEOUT = 180000;
export async function warmUp(): Promise<void> {
  await Promise.all([import("@/lib"), import("@/features/auth"), import("@/app/AppShell"), import("./fakeTimer")]);
}

// As warmUp, and the whole interface drawn once (signed out, with no backend to answer), for the
// files whose tests draw it: the first drawing costs far more than the later ones.
export async function warmUpScreens(): Promise<void> {
  await warmUp();
  await renderApp("http://127.0.0.1:9");
  await screen.findByText("Sign in to start tracking your time.", undefined, { timeout: WARM_UP_TIMEOUT });
  cleanup();
}
