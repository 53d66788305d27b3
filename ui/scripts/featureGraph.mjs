// Prints which feature imports which (tests left out) and fails when the features import one
// another in a cycle: a feature's index must be loadable without the features that use it.
import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";

const root = new URL("../src/features/", import.meta.url).pathname;
const features = readdirSync(root, { withFileTypes: true })
  .filter((d) => d.isDirectory())
  .map((d) => d.name)
  .sort();

function sources(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((d) => {
    const path = join(dir, d.name);
    if (d.isDirectory()) return sources(path);
    return /\.tsx?$/.test(d.name) && !/\.test\.tsx?$/.test(d.name) ? [path] : [];
  });
}

const IMPORTED = /(?:\bfrom\s+|\bimport\s*\(?\s*)["']@\/features\/([^/"']+)/g;
const graph = new Map();
for (const feature of features) {
  const uses = new Map();
  for (const file of sources(join(root, feature))) {
    for (const [, used] of readFileSync(file, "utf8").matchAll(IMPORTED)) {
      if (used === feature) continue;
      if (!uses.has(used)) uses.set(used, relative(root, file));
    }
  }
  graph.set(feature, uses);
}

for (const [feature, uses] of graph) console.log(`${feature} -> ${[...uses.keys()].sort().join(", ") || "(none)"}`);

// Depth-first search; a feature met again while still on the path closes a cycle.
const state = new Map();
const cycles = [];
function visit(feature, path) {
  state.set(feature, "open");
  for (const used of graph.get(feature)?.keys() ?? []) {
    if (state.get(used) === "open") cycles.push([...path.slice(path.indexOf(used)), used]);
    else if (!state.has(used)) visit(used, [...path, used]);
  }
  state.set(feature, "done");
}
for (const feature of features) if (!state.has(feature)) visit(feature, [feature]);

if (cycles.length > 0) {
  for (const cycle of cycles) console.error(`import cycle between features: ${cycle.join(" -> ")}`);
  process.exit(1);
}
