// The front-end's one test command: Vitest's tables, a fresh build, then the
// Playwright tests on Debian's Chromium against that build. Prints a closing
// count per runner and a combined "N passed, N failed" line; exits non-zero
// when anything failed or could not run.
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const results = join(root, "test-results");
mkdirSync(results, { recursive: true });
const bin = (name) => join(root, "node_modules", ".bin", name);

function run(command, args) {
  const child = spawnSync(command, args, { cwd: root, stdio: "inherit", env: { ...process.env, FORCE_COLOR: "0" } });
  return child.status ?? 1;
}

function readJson(path) {
  try {
    return JSON.parse(readFileSync(path, "utf8"));
  } catch {
    return null;
  }
}

function vitestCounts() {
  const report = join(results, "vitest-report.json");
  rmSync(report, { force: true });
  const status = run(bin("vitest"), ["run", "--reporter=default", "--reporter=json", `--outputFile=${report}`]);
  const json = readJson(report);
  const passed = json?.numPassedTests ?? 0;
  const failed = json ? json.numFailedTests + (status !== 0 && json.numFailedTests === 0 ? 1 : 0) : 1;
  return { passed, failed };
}

function playwrightCounts() {
  const chromium = process.env.WRENBOX_CHROMIUM ?? "/usr/bin/chromium";
  if (!existsSync(chromium)) {
    console.error(`Chromium not found at ${chromium}; install the Debian package chromium.`);
    return { passed: 0, failed: 1 };
  }
  if (run("npm", ["run", "--silent", "build"]) !== 0) {
    console.error("The front-end build failed; browser tests not run.");
    return { passed: 0, failed: 1 };
  }
  const report = join(results, "playwright-report.json");
  rmSync(report, { force: true });
  const status = run(bin("playwright"), ["test"]);
  const stats = readJson(report)?.stats;
  const passed = stats ? stats.expected + stats.flaky : 0;
  const failed = stats ? stats.unexpected + (status !== 0 && stats.unexpected === 0 ? 1 : 0) : 1;
  return { passed, failed };
}

const unit = vitestCounts();
const browser = playwrightCounts();
console.log(`Vitest: ${unit.passed} passed, ${unit.failed} failed`);
console.log(`Playwright: ${browser.passed} passed, ${browser.failed} failed`);
const passed = unit.passed + browser.passed;
const failed = unit.failed + browser.failed;
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
