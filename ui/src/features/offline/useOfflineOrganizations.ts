import { useApolloClient } from "@apollo/client";
import { useCallback, useRef, useState } from "react";

import {
  clearOfflineOrganizations,
  getOfflineOrganizationsTimestamp,
  GET_ORGANIZATIONS_FOR_OFFLINE,
  loadOfflineOrganizations,
  storeOfflineOrganizations,
  useAuth,
  type OfflineOrganization,
} from "@/lib";

interface OfflineOrganizationsData {
  getOrganizations?: OfflineOrganization[] | null;
}

export interface OfflineOrganizationsValue {
  fetchAndStoreData(): Promise<void>;
  loadOfflineData(): Promise<OfflineOrganization[] | null>;
  getOfflineDataTimestamp(): Promise<Date | null>;
  clearOfflineData(): Promise<void>;
  loading: boolean;
  error: unknown;
}

export function useOfflineOrganizations(): OfflineOrganizationsValue {
  const client = useApolloClient();
  const { user } = useAuth();
  const userId = user?.id ?? null;
  // The user signed in now, for a reply that arrives after a sign-out or a change of user.
  const currentUserId = useRef(userId);
  currentUserId.current = userId;
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<unknown>(undefined);

  const fetchAndStoreData = useCallback(async () => {
    const owner = userId;
    if (!owner) return;
    setLoading(true);
    try {
      const result = await client.query<OfflineOrganizationsData>({
        query: GET_ORGANIZATIONS_FOR_OFFLINE,
        fetchPolicy: "network-only",
      });
      setError(result.error);
      const organizations = result.data?.getOrganizations;
      // A reply for a user who has since signed out is not stored under anyone.
      if (organizations && currentUserId.current === owner) await storeOfflineOrganizations(organizations, owner);
    } catch (e) {
      setError(e);
      console.error("Failed to fetch organizations for offline use:", e);
    } finally {
      setLoading(false);
    }
  }, [client, userId]);

  const loadOfflineData = useCallback(() => loadOfflineOrganizations(userId), [userId]);

  return {
    fetchAndStoreData,
    loadOfflineData,
    getOfflineDataTimestamp: getOfflineOrganizationsTimestamp,
    clearOfflineData: clearOfflineOrganizations,
    loading,
    error,
  };
}
