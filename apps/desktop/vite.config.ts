/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";

// The host sends the stylesheet as text/css with no charset and the start document declares none, so a browser
// may decode the stylesheet as windows-1252. Keep the emitted CSS pure ASCII: the minifier turns escapes such as
// "\2212" back into the raw character, so they are escaped again here.
function asciiCss(): Plugin {
  return {
    name: "tarnel-ascii-css",
    apply: "build",
    generateBundle(_options, bundle) {
      for (const file of Object.values(bundle)) {
        if (file.type !== "asset" || !file.fileName.endsWith(".css")) continue;
        const text = typeof file.source === "string" ? file.source : new TextDecoder().decode(file.source);
        file.source = text.replace(/[^\x00-\x7f]/gu, (ch) => `\\${ch.codePointAt(0)!.toString(16)} `);
      }
    },
  };
}

export default defineConfig({
  plugins: [react(), asciiCss()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: true,
    // The host serves only the bundle and the stylesheet; no inline polyfill script may appear under its policy.
    modulePreload: { polyfill: false },
  },
  test: {
    projects: [
      {
        extends: true,
        test: {
          name: "unit",
          environment: "jsdom",
          include: ["tests/unit/**/*.test.{ts,tsx}"],
          setupFiles: ["tests/unit/setup.ts"],
        },
      },
      {
        extends: true,
        test: {
          name: "browser",
          environment: "node",
          include: ["tests/browser/**/*.test.ts"],
          testTimeout: 60_000,
          hookTimeout: 60_000,
          fileParallelism: false,
        },
      },
    ],
  },
});
