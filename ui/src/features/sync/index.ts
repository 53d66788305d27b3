export { LocalDataSyncProvider, useLocalDataSync } from "./LocalDataSyncProvider";
// The app hands this to the timer's hand-over of a signed-out user's work.
export { uploadSignedOutScreenshots } from "./screenshotSync";
