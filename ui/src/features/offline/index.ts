export { useNoteStore } from "./noteStore";
export { useOfflineOrganizations } from "./useOfflineOrganizations";
