// The one module that talks to the desktop host through `window.__tarnu`. The host installs
// it before the page's scripts run; its rejections are the command's error text (a string).

export interface HostEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type Unlisten = () => Promise<void>;

export interface TarnuHost {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: (e: HostEvent<T>) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __tarnu?: TarnuHost;
  }
}

function host(): TarnuHost {
  const h = typeof window === "undefined" ? undefined : window.__tarnu;
  if (!h) throw new Error("The desktop host bridge is not available");
  return h;
}

// Runs a host command. Throws at once when there is no host bridge at all.
export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return host().invoke<T>(cmd, args);
}

export function listen<T = unknown>(event: string, handler: (e: HostEvent<T>) => void): Promise<Unlisten> {
  return host().listen<T>(event, handler);
}

// ---- the key-value store plugin ----

export interface StoreFile {
  get<T = unknown>(key: string): Promise<T | undefined>;
  set(key: string, value: unknown): Promise<void>;
  delete(key: string): Promise<boolean>;
  save(): Promise<void>;
}

export interface StoreOptions {
  autoSave: boolean;
  defaults: Record<string, unknown>;
}

// Opens a store file of the application folder; the host keeps one instance per file.
export async function loadStore(path: string, options: StoreOptions): Promise<StoreFile> {
  const rid = await invoke<number>("plugin:store|load", { path, options });
  return {
    async get<T>(key: string) {
      const [value, exists] = await invoke<[T, boolean]>("plugin:store|get", { rid, key });
      return exists ? value : undefined;
    },
    async set(key, value) {
      await invoke("plugin:store|set", { rid, key, value });
    },
    delete: (key) => invoke<boolean>("plugin:store|delete", { rid, key }),
    async save() {
      await invoke("plugin:store|save", { rid });
    },
  };
}

// ---- app, opener, process ----

export const appVersion = () => invoke<string>("plugin:app|version");
export const openUrl = (url: string) => invoke<void>("plugin:opener|open_url", { url });
export const exitProcess = (code = 0) => invoke<void>("plugin:process|exit", { code });
export const relaunch = () => invoke<void>("plugin:process|restart");

// ---- the native log, mirrored into the console ----

export interface NativeLogRecord {
  level: number;
  message: string;
}

export const NATIVE_LOG_EVENT = "log://log";

export function listenNativeLog(handler: (record: NativeLogRecord) => void): Promise<Unlisten> {
  return listen<NativeLogRecord>(NATIVE_LOG_EVENT, (e) => handler(e.payload));
}
