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
export { checkForUpdate, Update } from "./updater";
export type { DownloadEvent } from "./updater";
export type { HostEvent, NativeLogRecord, StoreFile, StoreOptions, TarnuHost, Unlisten } from "./host";
