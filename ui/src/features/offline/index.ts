export { NOTE_STORAGE_KEY, useNoteStore } from "./noteStore";
export type { NoteState } from "./noteStore";
export {
  clearOfflineOrganizations,
  getOfflineOrganizationsTimestamp,
  loadOfflineOrganizations,
  OFFLINE_ORGANIZATIONS_KEY,
  OFFLINE_ORGANIZATIONS_OWNER_KEY,
  OFFLINE_ORGANIZATIONS_TIMESTAMP_KEY,
  storeOfflineOrganizations,
} from "./organizationsStore";
export type { OfflineNamed, OfflineOrganization, OfflineProject, OfflineTask } from "./organizationsStore";
export { useOfflineOrganizations } from "./useOfflineOrganizations";
export type { OfflineOrganizationsValue } from "./useOfflineOrganizations";
