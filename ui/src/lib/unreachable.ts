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

// How long a request to the backend may take, its whole answer read, before it counts as not
// answered. A backend that holds a request must not hold the person's actions waiting behind it:
// a timed-out request fails as a dropped connection does, and what it carried is queued.
export const REQUEST_TIMEOUT_MS = 10_000;

const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);

// `fetchImpl` whose failures to connect, and requests not answered in full within `timeoutMs`,
// are UnreachableErrors. The answer is read whole before it is handed on, so that a body that
// stops coming is bounded too. A request the caller aborted stays an abort: nobody failed to
// reach anything.
export function reachingFetch(fetchImpl: typeof fetch, timeoutMs = REQUEST_TIMEOUT_MS): typeof fetch {
  return async (input, init = {}) => {
    const timeout = new AbortController();
    const given = init.signal;
    const abortGiven = () => timeout.abort(given?.reason);
    if (given?.aborted) abortGiven();
    else given?.addEventListener("abort", abortGiven, { once: true });
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      timeout.abort(new DOMException(`No answer within ${timeoutMs / 1000} s`, "TimeoutError"));
    }, timeoutMs);
    try {
      const response = await fetchImpl(input, { ...init, signal: timeout.signal });
      const body = NULL_BODY_STATUSES.has(response.status) ? null : await response.arrayBuffer();
      return new Response(body, { status: response.status, statusText: response.statusText, headers: response.headers });
    } catch (e) {
      if (timedOut) throw new UnreachableError(timeout.signal.reason);
      if (named(e, "AbortError") || named(e, NAME)) throw e;
      throw new UnreachableError(e);
    } finally {
      clearTimeout(timer);
      given?.removeEventListener("abort", abortGiven);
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

// The HTTP status of an answer the failure carries (Apollo's ServerError has it, on the error
// itself or as its transport failure), if any.
function statusOf(error: unknown): number | undefined {
  if (typeof error !== "object" || error === null) return undefined;
  const status = (error as { statusCode?: unknown }).statusCode;
  return typeof status === "number" ? status : undefined;
}

// True when a request's outcome is unknown for want of an answer: the backend was not reached,
// did not answer in time, or failed with a server error (5xx) before it could say. A refusal the
// backend sent, an HTTP 4xx or a GraphQL error, is its answer, whatever its words ("Database
// connection lost" is the backend speaking): sent again it would be refused again, so it
// counts as an attempt.
export function isUnanswered(error: unknown): boolean {
  if (isUnreachable(error)) return true;
  const transport = typeof error === "object" && error !== null ? (error as { networkError?: unknown }).networkError : undefined;
  const status = statusOf(error) ?? statusOf(transport);
  return status !== undefined && status >= 500 && status <= 599;
}
