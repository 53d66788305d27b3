export { LocalDataSyncProvider, useLocalDataSync } from "./LocalDataSyncProvider";
