// The backend refused the signed-in session and the GraphQL client has dropped its token. The
// session provider listens, so that the screen does not go on showing someone signed in whom no
// request can serve any more.
type Listener = () => void;

const listeners = new Set<Listener>();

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
