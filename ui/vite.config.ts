import { defineConfig } from "vite";

// The host serves dist/ from its embedded asset table at app://localhost/.
export default defineConfig({
  clearScreen: false,
  server: { port: 1420, strictPort: true },
  build: { outDir: "dist", emptyOutDir: true, target: "es2022", modulePreload: { polyfill: false } },
});
