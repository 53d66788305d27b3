export { runUpdateInstall, UPDATE_TOAST_ID } from "./runUpdateInstall";
export { UpdateNotifier } from "./UpdateNotifier";
export { UpdateProgressToast } from "./UpdateProgressToast";
