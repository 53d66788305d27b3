/// <reference types="vitest/config" />
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

// The backend addresses and the capture intervals are build settings of the program: CMake
// writes them into a small JSON file and names it in TARNU_UI_SETTINGS; without one (vite dev
// server, tests) the local development backend and the usual intervals are assumed.
interface UiSettings {
  backendUrl: string;
  graphqlUrl: string;
  captureMinIntervalSecs: string;
  captureMaxIntervalSecs: string;
}

function uiSettings(): UiSettings {
  const fallback = { backendUrl: "http://localhost:4000", captureMinIntervalSecs: "120", captureMaxIntervalSecs: "600" };
  const file = process.env.TARNU_UI_SETTINGS;
  const read: Partial<UiSettings> = file ? JSON.parse(readFileSync(file, "utf8")) : {};
  const backendUrl = read.backendUrl || fallback.backendUrl;
  const graphqlUrl = read.graphqlUrl || `${backendUrl.replace(/\/+$/, "")}/graphql`;
  return {
    backendUrl,
    graphqlUrl,
    captureMinIntervalSecs: read.captureMinIntervalSecs || fallback.captureMinIntervalSecs,
    captureMaxIntervalSecs: read.captureMaxIntervalSecs || fallback.captureMaxIntervalSecs,
  };
}

const settings = uiSettings();

// The host serves dist/ from its embedded asset table at app://localhost/.
export default defineConfig({
  clearScreen: false,
  plugins: [react(), tailwindcss()],
  resolve: { alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) } },
  define: {
    __TARNU_BACKEND_URL__: JSON.stringify(settings.backendUrl),
    __TARNU_GRAPHQL_URL__: JSON.stringify(settings.graphqlUrl),
    __TARNU_CAPTURE_MIN_INTERVAL_SECS__: JSON.stringify(settings.captureMinIntervalSecs),
    __TARNU_CAPTURE_MAX_INTERVAL_SECS__: JSON.stringify(settings.captureMaxIntervalSecs),
  },
  server: { port: 1420, strictPort: true },
  // One module holds the whole interface; it is served from memory, so its size is no concern.
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 2048,
  },
  test: {
    environment: "jsdom",
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
    // Ceilings for a machine busy with other builds (each screen test loads the app afresh), low
    // enough that a case which hangs fails in seconds rather than holding the run for minutes.
    testTimeout: 15000,
    hookTimeout: 15000,
    // Test fixtures shared with the native tests and the backend's schema live outside ui/.
    env: { TARNU_REPO_ROOT: fileURLToPath(new URL("..", import.meta.url)) },
  },
});
