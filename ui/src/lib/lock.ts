// A lock for work on the page's one event loop that spans awaits: each piece of work runs after
// everything queued before it has finished, whatever its outcome.
export function createLock() {
  let tail: Promise<unknown> = Promise.resolve();
  return function exclusive<T>(work: () => Promise<T>): Promise<T> {
    const run = tail.then(work);
    tail = run.catch(() => undefined);
    return run;
  };
}
