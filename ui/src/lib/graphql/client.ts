// The one GraphQL client: every operation goes to the backend's endpoint with the session
// token in `x-desktop-cookie` and the webview's cookies; failures are logged, and an
// UNAUTHENTICATED error drops the stored token and then tells the session provider.
import { ApolloClient, ApolloLink, HttpLink, InMemoryCache } from "@apollo/client";
import { setContext } from "@apollo/client/link/context";
import { onError } from "@apollo/client/link/error";
import type { GraphQLFormattedError } from "graphql";

import { GRAPHQL_URL } from "../config";
import { noteSessionRefusal, sessionRefused } from "../sessionRefused";
import { handleSessionExpired } from "../telemetry";
import { getAccessToken } from "../tokenStore";
import { reachingFetch } from "../unreachable";

export const TOKEN_HEADER = "x-desktop-cookie";

function pathText(error: GraphQLFormattedError): string | undefined {
  return error.path ? error.path.join(",") : undefined;
}

export const errorLink = onError(({ graphQLErrors, networkError, operation }) => {
  // A refusal of a signed-out user's kept session says nothing about the signed-in user's.
  const keptSession = typeof operation.getContext().session === "string";
  for (const error of graphQLErrors ?? []) {
    console.error(`[GraphQL error]: Message: ${error.message}, Location: ${JSON.stringify(error.locations)}, Path: ${pathText(error)}`);
    const code = error.extensions?.code;
    if (!keptSession && typeof code === "string" && code.toUpperCase() === "UNAUTHENTICATED") {
      noteSessionRefusal();
      void handleSessionExpired("graphql-unauthenticated", { operation: pathText(error) ?? "unknown" }).then(() => {
        console.warn("Unauthenticated. Token cleared.");
        sessionRefused();
      });
    }
  }
  if (networkError) console.error(`[Network error]: ${networkError.message}`, networkError);
});

// The token is asked for on every request (the store keeps it in memory after the first read),
// so a sign-in or sign-out applies to the next request. An operation that names a `session` in
// its context (a signed-out user's work handed over) goes under that session instead.
export const authLink = setContext(async (_operation, { headers, session }) => {
  const token = typeof session === "string" && session !== "" ? session : await getAccessToken();
  if (typeof token === "string" && token !== "") return { headers: { ...headers, [TOKEN_HEADER]: token } };
  return { headers };
});

export function createGraphqlClient(options: { uri?: string; fetch?: typeof fetch; timeoutMs?: number } = {}) {
  const http = new HttpLink({
    uri: options.uri ?? GRAPHQL_URL,
    credentials: "include",
    // A request that gets no answer, or none in time, fails with the program's words, not the engine's.
    fetch: reachingFetch(options.fetch ?? ((...a) => fetch(...a)), options.timeoutMs),
  });
  return new ApolloClient({
    link: ApolloLink.from([errorLink, authLink, http]),
    cache: new InMemoryCache(),
    devtools: { enabled: false },
  });
}

export const graphqlClient = createGraphqlClient();

const NETWORK_WORDS = ["network", "fetch", "connection", "failed to fetch", "networkerror", "timeout", "econnrefused"];

// True when a failure means the backend could not be reached (or answered outside GraphQL),
// as opposed to the backend refusing the request. The session check at start-up judges by this;
// work handed to the backend asks isUnanswered, which judges by what failed, not by its words.
export function isNetworkError(error: unknown): boolean {
  if (!error) return false;
  if (typeof error === "object" && (error as { networkError?: unknown }).networkError) return true;
  const message = typeof error === "object" ? (error as { message?: unknown }).message : undefined;
  const text = (typeof message === "string" ? message : "").toLowerCase();
  return NETWORK_WORDS.some((w) => text.includes(w));
}
