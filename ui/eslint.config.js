import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

import { relative } from "node:path";

import { resolveSpecifier, srcRoot, zoneOf } from "./scripts/importZones.mjs";

// The layers of src/, judged on where an import lands, however it is spelled (an alias, a
// relative path, a dynamic import() or an import type): a feature is reached from outside only
// through its index; lib, components and platform are below every feature and the app and
// import neither. An import whose path is not written out (import() of a computed path,
// Vite's import.meta.glob) is refused: where it lands is known only when it runs.
const BELOW_FEATURES = new Set(["lib", "components", "platform"]);
const zonesRule = {
  meta: {
    type: "problem",
    schema: [],
    messages: {
      featureInternals: "Import another feature only through its index (@/features/{{feature}}); shared code belongs in lib/.",
      layerAbove: "lib, components and platform sit below the features and the app and import neither.",
      unreadPath: "Name the module by a written-out path, so that the layer check can see where it lands.",
    },
  },
  create(context) {
    const file = context.filename;
    const from = zoneOf(relative(srcRoot, file).split("\\").join("/"));
    function check(node, source) {
      const specifier =
        source?.type === "Literal" && typeof source.value === "string"
          ? source.value
          : source?.type === "TemplateLiteral" && source.expressions.length === 0
            ? source.quasis[0].value.cooked
            : null;
      if (specifier === null) {
        if (node.type === "ImportExpression") context.report({ node, messageId: "unreadPath" });
        return;
      }
      const target = resolveSpecifier(file, specifier);
      if (target === null) return;
      const to = zoneOf(target);
      if (BELOW_FEATURES.has(from.zone) && (to.zone === "features" || to.zone === "app")) {
        context.report({ node, messageId: "layerAbove" });
      } else if (to.zone === "features" && !to.entry && !(from.zone === "features" && from.feature === to.feature)) {
        context.report({ node, messageId: "featureInternals", data: { feature: to.feature } });
      }
    }
    return {
      ImportDeclaration: (node) => check(node, node.source),
      ExportNamedDeclaration: (node) => node.source && check(node, node.source),
      ExportAllDeclaration: (node) => check(node, node.source),
      ImportExpression: (node) => check(node, node.source),
      TSImportType: (node) => check(node, node.source),
      // import.meta.glob("../features/*/*.ts") and its kin, however the member is written.
      MemberExpression: (node) => {
        const { object, property } = node;
        if (object.type !== "MetaProperty" || object.meta.name !== "import" || object.property.name !== "meta") return;
        const name = node.computed ? (property.type === "Literal" ? property.value : null) : property.name;
        if (name === null || (typeof name === "string" && name.startsWith("glob"))) context.report({ node, messageId: "unreadPath" });
      },
    };
  },
};

export default tseslint.config(
  { ignores: ["dist/", "node_modules/"] },
  {
    files: ["**/*.{js,mjs,ts,tsx}"],
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_", caughtErrors: "none" }],
    },
  },
  {
    files: ["src/**/*.{js,mjs,ts,tsx}"],
    plugins: { tarnu: { rules: { zones: zonesRule } } },
    rules: { "tarnu/zones": "error" },
  },
  {
    // Outside its own folder a feature names what it uses by the alias, never by "../".
    files: ["src/features/**"],
    rules: {
      "no-restricted-imports": [
        "error",
        { patterns: [{ group: ["../*", "../../*"], message: "Outside the feature's folder, import by the alias (@/...)." }] },
      ],
    },
  },
  {
    // The desktop host's bridge is the platform layer's alone; the tests' stand-in installs it.
    files: ["src/**"],
    ignores: ["src/platform/**", "src/test/**"],
    rules: {
      // The name itself, so that window["__tarnu"], a template key or destructuring do not slip by.
      "no-restricted-syntax": [
        "error",
        ...["Identifier[name='__tarnu']", "Literal[value='__tarnu']", "TemplateElement[value.cooked='__tarnu']"].map((selector) => ({
          selector,
          message: "Only src/platform/ touches window.__tarnu.",
        })),
      ],
    },
  },
);
