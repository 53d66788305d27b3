// The organizations (with their clients, projects and tasks) cached in store.json for the start
// dialog to offer when the backend cannot be reached. The copy belongs to the user who fetched
// it: the owner's id is kept beside it, a copy of anyone else is never handed out, and signing
// out deletes it.
import { getSecureStore } from "./tokenStore";

export const OFFLINE_ORGANIZATIONS_KEY = "offlineOrganizationsData";
export const OFFLINE_ORGANIZATIONS_TIMESTAMP_KEY = "offlineOrganizationsDataTimestamp";
export const OFFLINE_ORGANIZATIONS_OWNER_KEY = "offlineOrganizationsUserId";
// The organization the backend last named as the user's active one, with the user's id.
export const OFFLINE_ACTIVE_ORGANIZATION_KEY = "offlineActiveOrganization";

export interface OfflineNamed {
  id: string;
  name?: string | null;
  __typename?: string;
}

export interface OfflineProject extends OfflineNamed {
  client?: OfflineNamed | null;
  tasks?: OfflineNamed[] | null;
}

export interface OfflineTask extends OfflineNamed {
  project?: (OfflineNamed & { client?: OfflineNamed | null }) | null;
}

export interface OfflineOrganization extends OfflineNamed {
  projects?: OfflineProject[] | null;
  tasks?: OfflineTask[] | null;
  clients?: OfflineNamed[] | null;
}

// Every write is saved to the file at once (the store is opened without automatic saving).
// The owner is dropped first and written last, so a write that fails half-way leaves a copy
// that nobody owns rather than one credited to the wrong user.
export async function storeOfflineOrganizations(organizations: unknown, ownerId: string): Promise<void> {
  try {
    const store = await getSecureStore();
    await store.delete(OFFLINE_ORGANIZATIONS_OWNER_KEY);
    await store.set(OFFLINE_ORGANIZATIONS_KEY, JSON.stringify(organizations));
    await store.set(OFFLINE_ORGANIZATIONS_TIMESTAMP_KEY, new Date().toISOString());
    await store.set(OFFLINE_ORGANIZATIONS_OWNER_KEY, ownerId);
    console.log("Offline organizations data stored successfully");
  } catch (e) {
    console.error("Failed to store offline data:", e);
  }
}

// The cached list when `userId` owns it, else null (a copy without an owner is nobody's).
export async function loadOfflineOrganizations(userId: string | null | undefined): Promise<OfflineOrganization[] | null> {
  try {
    const store = await getSecureStore();
    const owner = await store.get(OFFLINE_ORGANIZATIONS_OWNER_KEY);
    if (!userId || owner !== userId) return null;
    const value = await store.get(OFFLINE_ORGANIZATIONS_KEY);
    if (value === undefined || value === null || value === "") return null;
    return (typeof value === "string" ? JSON.parse(value) : value) as OfflineOrganization[];
  } catch (e) {
    console.error("Failed to load offline data:", e);
    return null;
  }
}

export async function getOfflineOrganizationsTimestamp(): Promise<Date | null> {
  try {
    const store = await getSecureStore();
    const value = await store.get(OFFLINE_ORGANIZATIONS_TIMESTAMP_KEY);
    if (value === undefined || value === null) return null;
    return new Date(typeof value === "string" ? value : String(value));
  } catch (e) {
    console.error("Failed to load offline data timestamp:", e);
    return null;
  }
}

// Keeps `organizationId` as the organization the backend made active for `userId`: without the
// backend, the start dialog offers it first, as the backend would. A failure is logged: the
// dialog then offers the first cached organization.
export async function storeActiveOrganization(userId: string, organizationId: string): Promise<void> {
  try {
    const store = await getSecureStore();
    const value = JSON.stringify({ userId, organizationId });
    if ((await store.get(OFFLINE_ACTIVE_ORGANIZATION_KEY)) !== value) await store.set(OFFLINE_ACTIVE_ORGANIZATION_KEY, value);
  } catch (e) {
    console.error("Failed to keep the active organization:", e);
  }
}

// The organization last kept as active for `userId`, or null (none kept, or kept for another user).
export async function loadActiveOrganization(userId: string | null | undefined): Promise<string | null> {
  if (!userId) return null;
  try {
    const raw = await (await getSecureStore()).get(OFFLINE_ACTIVE_ORGANIZATION_KEY);
    const kept: unknown = typeof raw === "string" ? JSON.parse(raw) : raw;
    if (!kept || typeof kept !== "object") return null;
    const { userId: owner, organizationId } = kept as { userId?: unknown; organizationId?: unknown };
    return owner === userId && typeof organizationId === "string" && organizationId !== "" ? organizationId : null;
  } catch (e) {
    console.error("Failed to read the active organization:", e);
    return null;
  }
}

export async function clearOfflineOrganizations(): Promise<void> {
  try {
    const store = await getSecureStore();
    await store.delete(OFFLINE_ACTIVE_ORGANIZATION_KEY);
    await store.delete(OFFLINE_ORGANIZATIONS_KEY);
    await store.delete(OFFLINE_ORGANIZATIONS_TIMESTAMP_KEY);
    await store.delete(OFFLINE_ORGANIZATIONS_OWNER_KEY);
    console.log("Offline data cleared");
  } catch (e) {
    console.error("Failed to clear offline data:", e);
  }
}
