export { LocalDataSyncProvider, useLocalDataSync } from "./LocalDataSyncProvider";
// The app hands this to the timer's hand-over of a signed-out user's work.
export { uploadSignedOutScreenshots } from "./screenshotSync";
// A sign-out keeps the session for the hand-over while the user's screenshots wait for the backend.
export { holdsUnsentScreenshots } from "./screenshotSync";
