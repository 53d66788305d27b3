// Which components render, commit by commit, as React's developer tools learn it: through the
// global hook React looks for when react-dom loads, so the test setup imports this module before
// anything that loads react-dom. A component rendered in a commit when its fiber was worked on
// in that commit (it is not the object the previous commit left) and its function ran. A commit
// with passive effects to run has React post a scheduler task for them (in a browser, a
// MessageChannel message).

interface Fiber {
  tag: number;
  type: unknown;
  flags: number;
  subtreeFlags: number;
  child: Fiber | null;
  sibling: Fiber | null;
}
interface FiberRoot {
  current: Fiber;
}

// Function, class, forward-ref, memo and simple memo components.
const COMPONENT_TAGS = new Set([0, 1, 11, 14, 15]);
// Set on a fiber whose component function ran in the render being committed.
const PERFORMED_WORK = 1;
// The flags of work left for the passive-effect phase (passive effects, deletions, visibility).
const PASSIVE_MASK = 0x2810;

const roots = new Set<FiberRoot>();
let recording: { commits: string[][]; passive: boolean[]; last: Map<FiberRoot, Set<Fiber>> } | null = null;

function fibersOf(root: FiberRoot): Set<Fiber> {
  const all = new Set<Fiber>();
  const stack: Fiber[] = [root.current];
  while (stack.length > 0) {
    const fiber = stack.pop()!;
    all.add(fiber);
    if (fiber.sibling) stack.push(fiber.sibling);
    if (fiber.child) stack.push(fiber.child);
  }
  return all;
}

function nameOf(fiber: Fiber): string {
  const type = fiber.type as { displayName?: string; name?: string; render?: { name?: string }; type?: { name?: string } } | null;
  return type?.displayName || type?.name || type?.render?.name || type?.type?.name || "Anonymous";
}

function onCommitFiberRoot(_renderer: number, root: FiberRoot) {
  roots.add(root);
  if (!recording) return;
  const before = recording.last.get(root) ?? new Set<Fiber>();
  const now = fibersOf(root);
  const rendered: string[] = [];
  for (const fiber of now) {
    if (COMPONENT_TAGS.has(fiber.tag) && !before.has(fiber) && (fiber.flags & PERFORMED_WORK) !== 0) rendered.push(nameOf(fiber));
  }
  recording.last.set(root, now);
  recording.commits.push(rendered.sort());
  recording.passive.push(((root.current.flags | root.current.subtreeFlags) & PASSIVE_MASK) !== 0);
}

const scope = globalThis as { __REACT_DEVTOOLS_GLOBAL_HOOK__?: unknown };
scope.__REACT_DEVTOOLS_GLOBAL_HOOK__ ??= {
  isDisabled: false,
  supportsFiber: true,
  renderers: new Map(),
  inject: () => 1,
  onCommitFiberRoot,
  onCommitFiberUnmount() {},
  onPostCommitFiberRoot() {},
  setStrictMode() {},
};

export interface RenderLog {
  // The components rendered in each commit since the log began, by name, sorted.
  commits: string[][];
  // For each commit, whether it left passive effects to run.
  passive: boolean[];
  stop(): void;
}

// Starts logging the commits of every mounted root.
export function logRenders(): RenderLog {
  const last = new Map<FiberRoot, Set<Fiber>>();
  for (const root of roots) last.set(root, fibersOf(root));
  const log = { commits: [] as string[][], passive: [] as boolean[], last };
  recording = log;
  return {
    commits: log.commits,
    passive: log.passive,
    stop() {
      if (recording === log) recording = null;
    },
  };
}
