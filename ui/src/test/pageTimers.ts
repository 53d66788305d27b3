// The page's timers, bound to the page's life as a browser binds them.
//
// Under jsdom the global setTimeout is Node's, not the window's: closing the window at the end of
// a test file cancels none of them. A timer the page set that fires after that finds no `window`
// and no `document`, and its uncaught ReferenceError fails the run. Libraries leave such timers
// when their components unmount: the toast area removes a closed toast 200 ms after it closes
// and does not cancel that when it unmounts; dialogs give focus back on a zero-delay timer after
// they unmount. A test that ends within that moment of a toast closing (on a loaded machine, the
// toast's own 4 s close) hands the timer to the environment's teardown.
//
// So the set-up records the page's timers. After each test, once its screens are unmounted, the
// short timers they left are let run, while the page is still there; at the end of the file the
// rest are cancelled, as a browser cancels a page's timers when it closes the page. Timers that
// Node's own modules set (its fetch) are unreferenced: those belong to the process, not to the
// page, and are left alone.
import { promisify } from "node:util";

type Handle = ReturnType<typeof setTimeout>;

interface Pending {
  due: number;
  repeats: boolean;
  finished: Promise<void>;
  finish(): void;
}

// Timers left by unmounted screens that fall due within this are waited for after each test.
const SHORT_TIMER_MS = 1000;

const real = {
  setTimeout: globalThis.setTimeout,
  clearTimeout: globalThis.clearTimeout,
  setInterval: globalThis.setInterval,
  clearInterval: globalThis.clearInterval,
};
const pending = new Map<Handle, Pending>();

function record(handle: Handle, ms: number | undefined, repeats: boolean): void {
  let finish = () => {};
  const finished = new Promise<void>((resolve) => (finish = resolve));
  // Node runs a delay it cannot keep (none, negative, beyond 2^31 - 1 ms) after 1 ms.
  const delay = Number(ms) >= 1 && Number(ms) <= 2 ** 31 - 1 ? Number(ms) : 1;
  pending.set(handle, { due: Date.now() + delay, repeats, finished, finish });
}

function forget(handle: unknown): void {
  const entry = pending.get(handle as Handle);
  if (!entry) return;
  pending.delete(handle as Handle);
  entry.finish();
}

const belongsToPage = (handle: Handle) => typeof handle.hasRef !== "function" || handle.hasRef();

type Callback = (...args: unknown[]) => void;

const trackedSetTimeout = Object.assign(
  function setTimeout(callback: Callback, ms?: number, ...args: unknown[]): Handle {
    if (typeof callback !== "function") return real.setTimeout(callback, ms, ...args); // Node rejects it
    const handle: Handle = real.setTimeout(
      (...a: unknown[]) => {
        forget(handle);
        callback(...a);
      },
      ms,
      ...args,
    );
    record(handle, ms, false);
    return handle;
  },
  { [promisify.custom]: (real.setTimeout as unknown as Record<symbol, unknown>)[promisify.custom] },
) as unknown as typeof globalThis.setTimeout;

const trackedSetInterval = function setInterval(callback: Callback, ms?: number, ...args: unknown[]): Handle {
  const handle = real.setInterval(callback, ms, ...args);
  if (typeof callback === "function") record(handle, ms, true);
  return handle;
} as unknown as typeof globalThis.setInterval;

// Either clears either kind, as in a browser.
const trackedClearTimeout = function clearTimeout(handle?: Parameters<typeof globalThis.clearTimeout>[0]): void {
  forget(handle);
  real.clearTimeout(handle);
} as typeof globalThis.clearTimeout;

const trackedClearInterval = function clearInterval(handle?: Parameters<typeof globalThis.clearInterval>[0]): void {
  forget(handle);
  real.clearInterval(handle);
} as typeof globalThis.clearInterval;

export function trackPageTimers(): void {
  globalThis.setTimeout = trackedSetTimeout;
  globalThis.setInterval = trackedSetInterval;
  globalThis.clearTimeout = trackedClearTimeout;
  globalThis.clearInterval = trackedClearInterval;
}

// Lets the page's one-shot timers that fall due soon run now. Called once the screens are
// unmounted; what those timers schedule in turn is cancelled with the page.
export async function settlePageTimers(): Promise<void> {
  const soon = Date.now() + SHORT_TIMER_MS;
  const waits = [...pending]
    .filter(([handle, entry]) => !entry.repeats && entry.due <= soon && belongsToPage(handle))
    .map(([, entry]) => entry.finished);
  await Promise.all(waits);
}

// Cancels every timer the page still has and gives the globals back.
export function closePageTimers(): void {
  for (const [handle, entry] of [...pending]) {
    if (!belongsToPage(handle)) continue;
    (entry.repeats ? real.clearInterval : real.clearTimeout)(handle);
    forget(handle);
  }
  // A test may have left fake timers installed; those are not this module's to replace.
  if (globalThis.setTimeout === trackedSetTimeout) globalThis.setTimeout = real.setTimeout;
  if (globalThis.setInterval === trackedSetInterval) globalThis.setInterval = real.setInterval;
  if (globalThis.clearTimeout === trackedClearTimeout) globalThis.clearTimeout = real.clearTimeout;
  if (globalThis.clearInterval === trackedClearInterval) globalThis.clearInterval = real.clearInterval;
}
