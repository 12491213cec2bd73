import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// The build's output is embedded into wrenbox-desktop as exactly five files:
// the page, one script, one stylesheet, the sidebar image and the wordmark
// font. Nothing may be inlined or split into further chunks.
export default defineConfig({
  plugins: [react()],
  publicDir: false,
  base: "/",
  server: { host: "127.0.0.1", port: 1430, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: { codeSplitting: false },
    },
  },
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "node",
  },
});
