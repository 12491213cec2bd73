import { expect, type Locator, type Page } from "@playwright/test";

export function appUrl(path = "/"): string {
  const base = process.env.WRENBOX_BASE_URL;
  if (!base) throw new Error("WRENBOX_BASE_URL is not set; run through the Playwright config.");
  return base + path;
}

/** Opens the main window and waits until the Inbox has listed its threads. */
export async function openMainWindow(page: Page): Promise<void> {
  await page.goto(appUrl("/"));
  await expect(threadRows(page).first()).toBeVisible();
}

export function threadList(page: Page): Locator {
  return page.getByRole("region", { name: "Messages" });
}

export function detailPane(page: Page): Locator {
  return page.getByRole("region", { name: "Message" });
}

export function sidebar(page: Page): Locator {
  return page.getByRole("complementary", { name: "Mailboxes" });
}

export function threadRows(page: Page): Locator {
  return page.locator(".thread-row");
}

export function threadRow(page: Page, subject: string): Locator {
  return threadRows(page).filter({ has: page.locator(".thread-subject", { hasText: subject }) });
}

export function statusLine(page: Page): Locator {
  return page.getByTestId("status-line");
}

export function unreadHeader(page: Page): Locator {
  return threadList(page).locator(".list-unread");
}
