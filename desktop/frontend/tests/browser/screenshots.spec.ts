import { test } from "@playwright/test";
import { openMainWindow } from "./app";

// Pictures of the main window for a person to look at; they assert nothing
// beyond the window having loaded.
for (const size of [
  { width: 1400, height: 900 },
  { width: 980, height: 680 },
]) {
  test(`main window screenshot at ${size.width}x${size.height}`, async ({ page }) => {
    await page.setViewportSize(size);
    await openMainWindow(page);
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: `test-results/main-window-${size.width}x${size.height}.png` });
  });
}
