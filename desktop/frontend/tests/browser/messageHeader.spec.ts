import { expect, test, type Locator, type Page } from "@playwright/test";
import { appUrl, detailPane } from "./app";
import { oneMessageDaemon } from "./oneMessage";
import { installStandInShell } from "./standInShell";

/**
 * Opens a daemon's one message whose From is `from` in its summary (as the daemon writes
 * it: the decoded name, then the address) and `fromHeader` among its headers (as the
 * message gives it).
 */
async function openMessageFrom(page: Page, from: string, fromHeader: string) {
  await installStandInShell(page, { answers: oneMessageDaemon({ from, headers: { From: fromHeader, To: "me@acme.test" } }) });
  await page.goto(appUrl("/"));
  await expect(detailPane(page).locator(".message-subject")).toHaveText("Fixture");
}

function senderRow(page: Page): Locator {
  return detailPane(page).getByTestId("single-message").locator(".message-sender-row");
}

/** Whether a box lies wholly left of another (with a pixel of rounding). */
async function endsBefore(left: Locator, right: Locator): Promise<boolean> {
  const a = await left.boundingBox();
  const b = await right.boundingBox();
  return !!a && !!b && a.x + a.width <= b.x + 1;
}

const LONG_WORD = "N".repeat(2000);
const LONG_WORDS = Array.from({ length: 250 }, (_, i) => `Name${i}`).join(" ").slice(0, 2000);

test.describe("a sender whose display name is 2,000 characters long", () => {
  for (const [shape, name] of [
    ["one unbroken word", LONG_WORD],
    ["many words", LONG_WORDS],
  ]) {
    test(`${shape}: the name is cut with an ellipsis and a tooltip, stays clear of the date and toggles, and scrolls nothing sideways`, async ({ page }) => {
      await openMessageFrom(page, `${name} <long@acme.test>`, `"${name}" <long@acme.test>`);
      const row = senderRow(page);
      const shownName = row.locator(".message-sender-name");
      await expect(shownName).toContainText(name.slice(0, 40));
      for (const after of [row.locator(".message-date"), row.getByRole("button", { name: "Star message" }), row.getByRole("button", { name: "Mark unread" })]) {
        await expect.poll(() => endsBefore(shownName, after)).toBe(true);
      }
      // Nothing in the detail pane or the window scrolls sideways.
      const pane = detailPane(page).getByTestId("single-message");
      await expect.poll(() => pane.evaluate((e) => e.scrollWidth - e.clientWidth)).toBeLessThanOrEqual(0);
      await expect.poll(() => page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth)).toBeLessThanOrEqual(0);
      // The thread row cuts it too, before the date.
      const threadRow = page.locator(".thread-row").first();
      await expect.poll(() => endsBefore(threadRow.locator(".thread-sender"), threadRow.locator(".thread-date"))).toBe(true);
      await expect.poll(() => page.locator(".wrenbox-message-list").evaluate((e) => e.scrollWidth - e.clientWidth)).toBeLessThanOrEqual(0);
      // Cut on one line, the whole name in its tooltip.
      await expect.poll(() => shownName.evaluate((e) => e.scrollWidth > e.clientWidth && getComputedStyle(e).textOverflow === "ellipsis")).toBe(true);
      await expect(shownName).toHaveAttribute("title", name);
    });
  }
});

test.describe("a display name that holds angle brackets", () => {
  test("shows the address the From header gives, not the first bracketed text", async ({ page }) => {
    await openMessageFrom(page, "<b>News</b> Desk <news@example.net>", '"<b>News</b> Desk" <news@example.net>');
    const row = senderRow(page);
    await expect(row.locator(".message-address")).toHaveText("<news@example.net>");
    await expect(row.locator(".message-sender-name")).toHaveText("<b>News</b> Desk");
    await expect(page.locator(".thread-row").first().locator(".thread-sender")).toHaveText("<b>News</b> Desk");
  });
});
