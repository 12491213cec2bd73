import { defineConfig } from "@playwright/test";

// Browser tests drive Debian's Chromium against the built front-end, which a
// loopback server started in the global set-up serves; the page runs on its
// browser demo backend.
export default defineConfig({
  testDir: "tests/browser",
  outputDir: "test-results/playwright",
  globalSetup: "./tests/browser/globalSetup.ts",
  fullyParallel: true,
  workers: 2,
  retries: 0,
  // Generous bounds on waiting, never on speed: on a machine loaded by builds beside
  // the tests a page and its first answers can take many seconds (tests of 23 s were
  // seen at load 50), and each check waits only as long as its condition takes.
  timeout: 120_000,
  expect: { timeout: 30_000 },
  reporter: [["list"], ["json", { outputFile: "test-results/playwright-report.json" }]],
  use: {
    headless: true,
    viewport: { width: 1400, height: 900 },
    launchOptions: {
      executablePath: process.env.WRENBOX_CHROMIUM ?? "/usr/bin/chromium",
      args: [
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    },
  },
});
