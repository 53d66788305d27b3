// A recording stand-in for the desktop host's `window.__tarnu`: it answers the store, event
// and app plugin commands like the host does, records every call, and lets a test answer or
// refuse any command and emit events.
import type { HostEvent, TarnuHost } from "@/platform";

export interface HostCall {
  cmd: string;
  args: Record<string, unknown>;
}

type Handler = (args: Record<string, unknown>) => unknown;

// The version the stand-in host reports. The interface has no version of its own: it shows the
// host's, so any value does; the real pair is checked end to end against the build.
export const FAKE_HOST_VERSION = "0.9.0";

export interface FakeHost extends TarnuHost {
  calls: HostCall[];
  // store.json as the host holds it in memory, and what was last saved to the file.
  store: Map<string, unknown>;
  saved: Record<string, unknown>;
  handle(cmd: string, handler: Handler): void;
  // Refuses `cmd` with the error text, as the host does (a string, not an Error).
  refuse(cmd: string, text: string): void;
  emit(event: string, payload: unknown): void;
  callsOf(cmd: string): Record<string, unknown>[];
}

export function installFakeHost(initialStore: Record<string, unknown> = {}): FakeHost {
  const calls: HostCall[] = [];
  const store = new Map<string, unknown>(Object.entries(initialStore));
  const listeners = new Map<number, { event: string; fn: (e: HostEvent<unknown>) => void }>();
  let nextListener = 1;
  const handlers = new Map<string, Handler>();
  const STORE_RID = 7;

  const fake: FakeHost = {
    calls,
    store,
    saved: { ...initialStore },
    handle(cmd, handler) {
      handlers.set(cmd, handler);
    },
    refuse(cmd, text) {
      handlers.set(cmd, () => {
        throw text;
      });
    },
    emit(event, payload) {
      for (const [id, l] of listeners) if (l.event === event) l.fn({ event, id, payload });
    },
    callsOf(cmd) {
      return calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
    async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
      calls.push({ cmd, args: structuredClone(args) });
      const handler = handlers.get(cmd) ?? defaults[cmd];
      if (!handler) return null as T;
      return (await handler(args)) as T;
    },
    async listen<T>(event: string, fn: (e: HostEvent<T>) => void) {
      const id = nextListener++;
      await fake.invoke("plugin:event|listen", { event, handler: id });
      listeners.set(id, { event, fn: fn as (e: HostEvent<unknown>) => void });
      return async () => {
        listeners.delete(id);
      };
    },
  };

  const defaults: Record<string, Handler> = {
    "plugin:store|load": () => STORE_RID,
    "plugin:store|get": ({ key }) => {
      const k = key as string;
      return store.has(k) ? [structuredClone(store.get(k)), true] : [null, false];
    },
    "plugin:store|set": ({ key, value }) => {
      store.set(key as string, structuredClone(value));
      return null;
    },
    "plugin:store|delete": ({ key }) => store.delete(key as string),
    "plugin:store|save": () => {
      fake.saved = Object.fromEntries(store);
      return null;
    },
    "plugin:app|version": () => FAKE_HOST_VERSION,
  };

  Object.defineProperty(window, "__tarnu", { value: fake, configurable: true, writable: true });
  return fake;
}

export function removeFakeHost(): void {
  Object.defineProperty(window, "__tarnu", { value: undefined, configurable: true, writable: true });
}
