export {
  appVersion,
  exitProcess,
  invoke,
  listen,
  listenNativeLog,
  loadStore,
  NATIVE_LOG_EVENT,
  openUrl,
  relaunch,
} from "./host";
export type { HostEvent, NativeLogRecord, StoreFile, StoreOptions, TarnuHost, Unlisten } from "./host";
