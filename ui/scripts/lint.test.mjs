// @vitest-environment node
// The boundary lint, run with the project's own configuration on small sources placed where a
// file of each layer would sit: each way round a layer must be refused, and the ordinary
// imports must pass. The feature graph is read from a small tree of its own.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { ESLint } from "eslint";
import { afterAll, describe, expect, it } from "vitest";

import { cyclesIn, featureGraph } from "./featureGraph.mjs";

const uiDir = fileURLToPath(new URL("..", import.meta.url));
const eslint = new ESLint({ cwd: uiDir });

async function rulesBroken(filePath, code) {
  const [result] = await eslint.lintText(code, { filePath: join(uiDir, filePath) });
  return result.messages.map((m) => m.ruleId ?? m.message);
}

const ZONES = "tarnu/zones";
const BRIDGE = "no-restricted-syntax";

describe("the boundary lint refuses", () => {
  it.each([
    [
      "a feature's inside by a relative path that starts with ./",
      "src/features/timer/a.ts",
      `import { AuthProvider } from "./../auth/AuthProvider";\nvoid AuthProvider;`,
      ZONES,
    ],
    [
      "a feature's inside by the alias",
      "src/features/timer/a.ts",
      `import { AuthProvider } from "@/features/auth/AuthProvider";\nvoid AuthProvider;`,
      ZONES,
    ],
    ["a feature's inside re-exported", "src/features/timer/a.ts", `export * from "./../auth/AuthProvider";`, ZONES],
    ["a feature's inside by a dynamic import", "src/features/timer/a.ts", `export const m = import("@/features/auth/AuthProvider");`, ZONES],
    ["a feature's inside by a dynamic import with a template", "src/app/a.ts", "export const m = import(`../features/auth/AuthProvider`);", ZONES],
    ["a feature's inside as an import type", "src/features/home/a.ts", `export type A = typeof import("@/features/auth/AuthProvider");`, ZONES],
    ["a feature's inside from the app", "src/app/a.tsx", `import { AuthProvider } from "../features/auth/AuthProvider";\nvoid AuthProvider;`, ZONES],
    ["lib importing a feature by a relative path", "src/lib/a.ts", `import { useTimer } from "../features/timer";\nvoid useTimer;`, ZONES],
    [
      "lib importing a feature from a subfolder",
      "src/lib/graphql/a.ts",
      `import { useTimer } from "../../features/timer/index";\nvoid useTimer;`,
      ZONES,
    ],
    [
      "components importing a feature's inside",
      "src/components/A.tsx",
      `import { AuthProvider } from "../features/auth/AuthProvider";\nvoid AuthProvider;`,
      ZONES,
    ],
    ["platform importing the app", "src/platform/a.ts", `import { AppShell } from "../app/AppShell";\nvoid AppShell;`, ZONES],
    ["platform importing a feature dynamically", "src/platform/a.ts", `export const m = import("@/features/auth");`, ZONES],
    [
      "a dynamic import of a computed path",
      "src/app/a.ts",
      `const name = "auth";\nexport const m = import(\`../features/\${name}/AuthProvider\`);`,
      ZONES,
    ],
    ["a dynamic import of a path held in a variable", "src/lib/a.ts", `const path = "../features/timer";\nexport const m = import(path);`, ZONES],
    ["a glob of modules", "src/features/timer/a.ts", `export const all = import.meta.glob("../auth/*.tsx");`, ZONES],
    ["an eager glob of modules", "src/app/a.ts", `export const all = import.meta.glob("../features/*/index.ts", { eager: true });`, ZONES],
    ["a glob reached by a computed key", "src/lib/a.ts", `export const all = import.meta["glob"]("../features/*/*.ts");`, ZONES],
    ["the bridge by a computed key", "src/features/timer/a.ts", `export const t = window["__tarnu"];`, BRIDGE],
    ["the bridge by a template key", "src/lib/a.ts", "export const t = window[`__tarnu`];", BRIDGE],
    ["the bridge by destructuring", "src/app/a.ts", `export const { __tarnu } = window as never;`, BRIDGE],
    ["the bridge by its plain name", "src/components/a.ts", `export const t = (window as never as { __tarnu: unknown }).__tarnu;`, BRIDGE],
  ])("%s", async (_name, filePath, code, rule) => {
    expect(await rulesBroken(filePath, code)).toContain(rule);
  });
});

describe("the boundary lint lets pass", () => {
  it.each([
    ["another feature through its index", "src/features/timer/a.ts", `import { useAuth } from "@/features/auth";\nvoid useAuth;`],
    ["another feature's index dynamically", "src/features/timer/a.ts", `export const m = import("@/features/auth/index");`],
    ["the feature's own inside", "src/features/auth/a.ts", `import { AuthProvider } from "./AuthProvider";\nvoid AuthProvider;`],
    ["a feature's index from the app", "src/app/a.ts", `import { useAuth } from "../features/auth";\nvoid useAuth;`],
    ["lib within lib by a relative path", "src/lib/graphql/a.ts", `import { GRAPHQL_URL } from "../config";\nvoid GRAPHQL_URL;`],
    ["the bridge in platform", "src/platform/a.ts", `export const t = window["__tarnu"];`],
    ["the build's settings on import.meta", "src/lib/a.ts", `export const mode = import.meta.env.MODE;`],
  ])("%s", async (_name, filePath, code) => {
    expect(await rulesBroken(filePath, code)).toEqual([]);
  });
});

describe("the feature graph", () => {
  const root = mkdtempSync(join(tmpdir(), "feature-graph-"));
  afterAll(() => rmSync(root, { recursive: true, force: true }));
  function write(path, text) {
    mkdirSync(dirname(join(root, path)), { recursive: true });
    writeFileSync(join(root, path), text);
  }

  it("follows relative specifiers and finds the cycle they close", () => {
    write("features/a/index.ts", `export { b } from "./../b";\n`);
    write("features/b/index.ts", `export const b = 1;\nexport const a = () => import("../a/index");\n`);
    write("features/b/b.test.ts", `import "@/features/c";\n`);
    write("features/c/index.ts", `import type { X } from "@/features/a";\nimport "react";\nexport type { X };\n`);
    const graph = featureGraph(root);
    expect(Object.fromEntries([...graph].map(([feature, uses]) => [feature, [...uses.keys()].sort()]))).toEqual({
      a: ["b"],
      b: ["a"],
      c: ["a"],
    });
    expect(cyclesIn(graph)).toEqual([["a", "b", "a"]]);
  });
});
