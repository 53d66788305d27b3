// The interface's layers, read from where an import lands rather than how it is spelled:
// "@/features/auth/AuthProvider", "../auth/AuthProvider" and "./../auth/AuthProvider" from
// another feature are the same import. Shared by the lint rule (eslint.config.js) and the
// feature graph (featureGraph.mjs).
import { dirname, isAbsolute, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";

export const srcRoot = fileURLToPath(new URL("../src/", import.meta.url));

// The file or folder a specifier names, as a path relative to src/ with "/" separators, or null
// for a package (or anything outside src/).
export function resolveSpecifier(fromFile, specifier, root = srcRoot) {
  let target;
  if (specifier === "@" || specifier.startsWith("@/")) target = resolve(root, specifier.slice(2));
  else if (specifier.startsWith("./") || specifier.startsWith("../") || specifier === "." || specifier === "..")
    target = resolve(dirname(fromFile), specifier);
  else return null;
  const inSrc = relative(root, target);
  if (inSrc.startsWith("..") || isAbsolute(inSrc)) return null;
  return inSrc.split(sep).join("/");
}

// Where a path relative to src/ sits: { zone: "features", feature, entry } for a feature
// (entry: the path is the feature's folder or its index), else { zone } with the top folder
// ("app", "lib", "components", "platform", "test", ...; "" for a file at the top of src/).
export function zoneOf(inSrc) {
  const parts = inSrc.split("/").filter((part) => part !== "");
  if (parts[0] === "features" && parts.length >= 2) {
    const rest = parts.slice(2);
    const entry = rest.length === 0 || (rest.length === 1 && /^index(\.(ts|tsx|js|mjs))?$/.test(rest[0]));
    return { zone: "features", feature: parts[1], entry };
  }
  return { zone: parts.length > 1 ? parts[0] : "" };
}

// Every module specifier written in a source text: static imports and re-exports, dynamic
// import() and import types with a constant specifier.
const SPECIFIERS =
  /(?:\bimport\s+(?:type\s+)?(?:[\w*{}\s,$]+?\s+from\s+)?|\bexport\s+(?:type\s+)?(?:\*(?:\s+as\s+\w+)?|\{[^}]*\})\s+from\s+|\bimport\s*\(\s*)(["'`])([^"'`$]+)\1/g;

export function specifiersIn(text) {
  return [...text.matchAll(SPECIFIERS)].map((match) => match[2]);
}
