import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

// A feature is reached only through its index; lib, components and platform are below every
// feature and import none.
const otherFeatureInternals = {
  group: ["@/features/*/*", "../*", "../../*"],
  message: "Import another feature only through its index (@/features/<name>); shared code belongs in lib/.",
};
const layersAbove = {
  group: ["@/features", "@/features/*", "@/app", "@/app/*"],
  message: "lib, components and platform sit below the features and the app and import neither.",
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
    files: ["src/features/**"],
    rules: { "no-restricted-imports": ["error", { patterns: [otherFeatureInternals] }] },
  },
  {
    files: ["src/lib/**", "src/components/**", "src/platform/**"],
    rules: { "no-restricted-imports": ["error", { patterns: [layersAbove] }] },
  },
  {
    // The desktop host's bridge is the platform layer's alone; the tests' stand-in installs it.
    files: ["src/**"],
    ignores: ["src/platform/**", "src/test/**"],
    rules: {
      "no-restricted-syntax": [
        "error",
        { selector: "MemberExpression[property.name='__tarnu']", message: "Only src/platform/ touches window.__tarnu." },
      ],
    },
  },
);
