// Prints which feature imports which (tests left out) and fails when the features import one
// another in a cycle: a feature's index must be loadable without the features that use it.
// An import counts wherever it lands, whether written "@/features/auth" or "../auth".
import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";

import { resolveSpecifier, specifiersIn, srcRoot, zoneOf } from "./importZones.mjs";

function sources(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((d) => {
    const path = join(dir, d.name);
    if (d.isDirectory()) return sources(path);
    return /\.tsx?$/.test(d.name) && !/\.test\.tsx?$/.test(d.name) ? [path] : [];
  });
}

// feature -> (feature it imports -> the first file, relative to features/, that does).
export function featureGraph(root = srcRoot) {
  const featuresDir = join(root, "features");
  const features = readdirSync(featuresDir, { withFileTypes: true })
    .filter((d) => d.isDirectory())
    .map((d) => d.name)
    .sort();
  const graph = new Map();
  for (const feature of features) {
    const uses = new Map();
    for (const file of sources(join(featuresDir, feature))) {
      for (const specifier of specifiersIn(readFileSync(file, "utf8"))) {
        const target = resolveSpecifier(file, specifier, root);
        if (target === null) continue;
        const { zone, feature: used } = zoneOf(target);
        if (zone !== "features" || used === feature) continue;
        if (!uses.has(used)) uses.set(used, relative(featuresDir, file));
      }
    }
    graph.set(feature, uses);
  }
  return graph;
}

// Depth-first search; a feature met again while still on the path closes a cycle.
export function cyclesIn(graph) {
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
  for (const feature of graph.keys()) if (!state.has(feature)) visit(feature, [feature]);
  return cycles;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const graph = featureGraph();
  for (const [feature, uses] of graph) console.log(`${feature} -> ${[...uses.keys()].sort().join(", ") || "(none)"}`);
  const cycles = cyclesIn(graph);
  if (cycles.length > 0) {
    for (const cycle of cycles) console.error(`import cycle between features: ${cycle.join(" -> ")}`);
    process.exit(1);
  }
}
