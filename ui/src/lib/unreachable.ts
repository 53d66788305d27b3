// A backend that cannot be reached, in the program's own words. The web engine's words for a
// failed connection ("Load failed", "Failed to fetch") tell the user neither what happened nor
// what to do, so no request of the interface lets them through.

export const UNREACHABLE_MESSAGE = "Could not reach the server. Check your connection and try again.";
const NAME = "UnreachableError";

// The failure of a request that never got an answer; the engine's own error is its `cause`.
export class UnreachableError extends TypeError {
  constructor(cause: unknown) {
    super(UNREACHABLE_MESSAGE, { cause });
    this.name = NAME;
  }
}

const named = (e: unknown, name: string) => typeof e === "object" && e !== null && (e as { name?: unknown }).name === name;

// `fetchImpl` whose failures to connect are UnreachableErrors. A request the caller aborted
// stays an abort: nobody failed to reach anything.
export function reachingFetch(fetchImpl: typeof fetch): typeof fetch {
  return async (...args) => {
    try {
      return await fetchImpl(...args);
    } catch (e) {
      if (named(e, "AbortError") || named(e, NAME)) throw e;
      throw new UnreachableError(e);
    }
  };
}

// True when `error` is, or carries as its transport failure, a request that got no answer: the
// backend was not reached. An answer with an error status is the backend's, not this.
export function isUnreachable(error: unknown): boolean {
  if (named(error, NAME)) return true;
  const transport = typeof error === "object" && error !== null ? (error as { networkError?: unknown }).networkError : undefined;
  if (!transport || typeof transport !== "object") return false;
  if (named(transport, NAME)) return true;
  // A fetch that rejected: a TypeError without the status an answer would carry.
  return transport instanceof TypeError && (transport as { statusCode?: unknown }).statusCode === undefined;
}
