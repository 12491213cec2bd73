import { expect, test } from "@playwright/test";
import { appUrl, openMainWindow, threadRow } from "./app";

// Pictures of the windows for a person to look at; they assert nothing
// beyond the window having reached the state pictured.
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

test("message view screenshots: a conversation with an older message open", async ({ page }) => {
  await openMainWindow(page);
  await threadRow(page, "Re: Planning session next week").locator(".thread-main").click();
  const first = page.getByTestId("conversation").locator(".conversation-section").first();
  await first.locator(".conversation-header").click();
  await expect(first.locator(".message-block")).toBeVisible();
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: "test-results/message-conversation.png" });
});

test("compose window screenshot: a reply", async ({ page }) => {
  await openMainWindow(page);
  await threadRow(page, "Weekly infrastructure digest").locator(".thread-main").click();
  const [compose] = await Promise.all([page.waitForEvent("popup"), page.getByRole("button", { name: "Reply to message" }).click()]);
  await compose.setViewportSize({ width: 720, height: 760 });
  await expect(compose.getByLabel("Subject", { exact: true })).toHaveValue("Re: Weekly infrastructure digest");
  await compose.evaluate(() => document.fonts.ready);
  await compose.screenshot({ path: "test-results/compose-reply.png" });
});

test("settings window screenshots: accounts, editor and wizard", async ({ page }) => {
  await page.setViewportSize({ width: 940, height: 680 });
  await page.goto(appUrl("/#/settings"));
  await expect(page.locator(".wrenbox-account-table tbody tr")).toHaveCount(2);
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: "test-results/settings-accounts.png" });
  await page.getByRole("button", { name: "Edit" }).click();
  await page.locator(".wrenbox-account-editor input").first().fill("office");
  await page.screenshot({ path: "test-results/settings-editor.png" });
  await page.getByRole("button", { name: "Accounts" }).click();
  await page.getByRole("button", { name: "Add account" }).click();
  await page.getByRole("dialog").locator("input").first().fill("team_lead-ops@corp.example");
  await page.screenshot({ path: "test-results/settings-wizard.png" });
});
