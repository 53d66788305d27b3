import { ApolloProvider, type ApolloClient, type NormalizedCacheObject } from "@apollo/client";
import { StrictMode, useCallback } from "react";
import { BrowserRouter } from "react-router";

import { AuthProvider } from "@/features/auth";
import type { UploadSignedOutScreenshots } from "@/features/offline-queue";
import { LocalDataSyncProvider, uploadSignedOutScreenshots } from "@/features/sync";
import { TimerProvider } from "@/features/timer";
import { graphqlClient } from "@/lib";

import { AppShell } from "./AppShell";

// The providers, outermost first; each may use those above it.
export function Root({ client = graphqlClient }: { client?: ApolloClient<NormalizedCacheObject> }) {
  // The hand-over of a signed-out user's queued work sends their screenshots through the sync.
  const uploadScreenshots = useCallback<UploadSignedOutScreenshots>((session) => uploadSignedOutScreenshots(session, { client }), [client]);
  return (
    <StrictMode>
      <BrowserRouter>
        <ApolloProvider client={client}>
          <AuthProvider>
            <LocalDataSyncProvider>
              <TimerProvider uploadSignedOutScreenshots={uploadScreenshots}>
                <AppShell />
              </TimerProvider>
            </LocalDataSyncProvider>
          </AuthProvider>
        </ApolloProvider>
      </BrowserRouter>
    </StrictMode>
  );
}
