import { ApolloProvider, type ApolloClient, type NormalizedCacheObject } from "@apollo/client";
import { StrictMode } from "react";
import { BrowserRouter } from "react-router";

import { AuthProvider } from "@/features/auth";
import { TimerProvider } from "@/features/timer";
import { graphqlClient } from "@/lib";

import { AppShell } from "./AppShell";

// The providers, outermost first; each may use those above it.
export function Root({ client = graphqlClient }: { client?: ApolloClient<NormalizedCacheObject> }) {
  return (
    <StrictMode>
      <BrowserRouter>
        <ApolloProvider client={client}>
          <AuthProvider>
            <TimerProvider>
              <AppShell />
            </TimerProvider>
          </AuthProvider>
        </ApolloProvider>
      </BrowserRouter>
    </StrictMode>
  );
}
