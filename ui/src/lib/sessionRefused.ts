// The backend refused the signed-in session and the GraphQL client has dropped its token. The
// session provider listens, so that the screen does not go on showing someone signed in whom no
// request can serve any more.
type Listener = () => void;

const listeners = new Set<Listener>();
// Refusals seen so far; counted the moment the refused reply passes the GraphQL client, before
// its caller sees the failure.
let refusals = 0;

// Calls `listener` after each refusal; returns the call that stops it.
export function onSessionRefused(listener: Listener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

export function sessionRefused(): void {
  for (const listener of [...listeners]) listener();
}

// Counts a refusal as its reply arrives (the listeners hear of it once the token is dropped).
export function noteSessionRefusal(): void {
  refusals += 1;
}

// How many refusals have arrived: a caller that reads it before a request and after its failure
// knows whether the session ended on the way.
export function sessionRefusals(): number {
  return refusals;
}

const isRefusalCode = (e: unknown) => {
  const code = (e as { extensions?: { code?: unknown } } | null)?.extensions?.code;
  return typeof code === "string" && code.toUpperCase() === "UNAUTHENTICATED";
};

// Whether a failed operation was refused for want of a live session: a GraphQL error coded
// UNAUTHENTICATED, in the reply or in the body of a refused HTTP reply. Such a failure is the
// session's end, which the session provider reports; its caller has nothing of its own to say.
export function isSessionRefusal(error: unknown): boolean {
  if (!error || typeof error !== "object") return false;
  const { graphQLErrors, networkError } = error as { graphQLErrors?: unknown; networkError?: { result?: { errors?: unknown } } | null };
  if (Array.isArray(graphQLErrors) && graphQLErrors.some(isRefusalCode)) return true;
  const bodyErrors = networkError?.result?.errors;
  return Array.isArray(bodyErrors) && bodyErrors.some(isRefusalCode);
}
