export { appVersion, invoke, listen, listenNativeLog, loadStore, openUrl, relaunch } from "./host";
export { checkForUpdate, Update } from "./updater";
export type { HostEvent, NativeLogRecord, StoreFile, TarnuHost, Unlisten } from "./host";
