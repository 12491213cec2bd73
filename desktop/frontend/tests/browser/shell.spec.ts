import { expect, test, type Page } from "@playwright/test";
import { appUrl, sidebar, statusLine, threadList } from "./app";

/**
 * A stand-in for the desktop shell's page bridge (the native shell is not
 * part of this build): it records every built-in call and subscription and
 * answers native commands for a machine with no accounts configured.
 */
async function installFakeShell(page: Page) {
  await page.addInitScript(() => {
    const record = (window as unknown as { __shellCalls: string[] }).__shellCalls = [] as string[];
    const answers: Record<string, unknown> = { list_accounts: [], list_pending_operations: [] };
    window.__WRENBOX_SHELL__ = {
      windowLabel: "main",
      invoke: (command: string) => (command in answers ? Promise.resolve(answers[command]) : Promise.reject(`Unsupported command ${command}`)),
      call: (fn: string) => {
        record.push(fn);
        return Promise.resolve(null);
      },
      listen: (event: string) => {
        record.push(`listen ${event}`);
        return Promise.resolve(1);
      },
      unlisten: () => Promise.resolve(),
    };
  });
}

function shellCalls(page: Page): Promise<string[]> {
  return page.evaluate(() => (window as unknown as { __shellCalls: string[] }).__shellCalls);
}

test.describe("inside the desktop shell (stand-in bridge)", () => {
  test.beforeEach(async ({ page }) => {
    await installFakeShell(page);
    await page.goto(appUrl("/"));
  });

  test("no accounts: the error text, disabled folders and no messages", async ({ page }) => {
    await expect(statusLine(page)).toHaveText("No accounts are configured yet.");
    await expect(threadList(page).getByRole("status")).toHaveText("No messages");
    await expect(threadList(page).getByRole("button", { name: "Refresh mailbox" })).toBeDisabled();
    for (const name of ["Expand Inbox", "Expand Archive", "Expand Outbox"]) {
      await expect(sidebar(page).getByRole("button", { name })).toBeDisabled();
    }
    expect(await shellCalls(page)).toEqual(expect.arrayContaining(["listen wrenbox-compose-sent", "listen wrenbox-accounts-changed"]));
  });

  test("Linux windows show their own controls, which act on the window", async ({ page }) => {
    await expect(page.locator("html")).toHaveClass(/wrenbox-desktop-linux-titlebar/);
    const controls = page.locator(".wrenbox-linux-window-controls");
    await expect(controls).toBeVisible();
    await controls.getByRole("button", { name: "Minimize window" }).click();
    await controls.getByRole("button", { name: "Toggle maximize window" }).click();
    await controls.getByRole("button", { name: "Close window" }).click();
    expect((await shellCalls(page)).filter((c) => !c.startsWith("listen"))).toEqual(["window:minimize", "window:toggle_maximize", "window:close"]);
  });

  test("a press on a title bar's surface moves the window, a press on its buttons or with another button does not", async ({ page }) => {
    const header = threadList(page).locator(".pane-header");
    const box = (await header.boundingBox())!;
    const drags = async () => (await shellCalls(page)).filter((c) => c === "window:start_dragging").length;
    await header.click({ button: "right", position: { x: box.width - 120, y: 8 } });
    expect(await drags()).toBe(0);
    await page.getByRole("button", { name: "Close window" }).dispatchEvent("mousedown", { button: 0, detail: 1 });
    expect(await drags()).toBe(0);
    await page.locator(".wrenbox-sidebar-titlebar").dispatchEvent("mousedown", { button: 0, detail: 1 });
    expect(await drags()).toBe(1);
    await header.dispatchEvent("mousedown", { button: 0, detail: 2 });
    expect(await drags()).toBe(1);
  });
});
