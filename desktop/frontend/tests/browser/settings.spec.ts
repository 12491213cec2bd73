import { expect, test, type Page } from "@playwright/test";
import { appUrl, statusLine, threadRows } from "./app";
import { oneMessageDaemon } from "./oneMessage";
import { deliverEvent, installStandInShell, setAnswer, shellRecord, type Answer } from "./standInShell";

function accountRows(page: Page) {
  return page.locator(".wrenbox-account-table tbody tr");
}

function pill(page: Page) {
  return page.getByTestId("save-state");
}

function field(page: Page, caption: string) {
  return page.locator(".wrenbox-settings-field", { has: page.locator(".wrenbox-settings-field-caption", { hasText: new RegExp(`^${caption}$`) }) }).locator("input, select");
}

async function openSettings(page: Page) {
  await page.goto(appUrl("/#/settings"));
  await expect(accountRows(page)).toHaveCount(2);
}

test.describe("settings window on the demo backend", () => {
  test("lists the accounts with the first selected and the fetch interval", async ({ page }) => {
    await openSettings(page);
    await expect(accountRows(page).locator("td:first-child")).toHaveText(["Work", "Home"]);
    await expect(accountRows(page).first()).toHaveClass(/selected/);
    await expect(accountRows(page).first()).toHaveAttribute("aria-selected", "true");
    const interval = page.getByRole("region", { name: "Automatic inbox fetch" }).locator("select");
    await expect(interval).toHaveValue("300");
    await expect(interval.locator("option")).toHaveText(["Every 1 minute", "Every 5 minutes", "Every 10 minutes", "Every 15 minutes", "Every 30 minutes", "Every 1 hour"]);
    await expect(pill(page)).toHaveText("Saved");
  });

  test("an interval change is saved at once", async ({ page }) => {
    await openSettings(page);
    const interval = page.getByRole("region", { name: "Automatic inbox fetch" }).locator("select");
    await interval.selectOption("900");
    await expect(interval).toHaveValue("900");
    await expect(pill(page)).toHaveText("Saved");
    await expect(interval).toBeEnabled();
  });

  test("removing an account asks first, then leaves the others", async ({ page }) => {
    await openSettings(page);
    await accountRows(page).nth(1).dispatchEvent("mousedown");
    await expect(accountRows(page).nth(1)).toHaveClass(/selected/);
    await page.getByRole("button", { name: "Remove account" }).click();
    const dialog = page.getByRole("dialog", { name: "Remove Account" });
    await expect(dialog).toContainText("Remove Home from WrenBox?");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await expect(dialog).toHaveCount(0);
    await page.getByRole("button", { name: "Remove account" }).click();
    await dialog.getByRole("button", { name: "Remove" }).click();
    await expect(dialog).toHaveCount(0);
    await expect(accountRows(page).locator("td:first-child")).toHaveText(["Work"]);
    await expect(accountRows(page).first()).toHaveClass(/selected/);
    await expect(pill(page)).toHaveText("Removed");
  });

  test("the editor renames an account; the selection follows the new id", async ({ page }) => {
    await openSettings(page);
    await page.getByRole("button", { name: "Edit" }).click();
    const editor = page.getByRole("region", { name: "Account details" });
    await expect(page.locator("#settings-pane-heading")).toHaveText("Work");
    await expect(field(page, "Account ID")).toHaveValue("work");
    await expect(field(page, "Command")).toHaveAttribute("placeholder", "Keep existing");
    await field(page, "Account ID").fill("office");
    await expect(pill(page)).toHaveText("Unsaved");
    await expect(pill(page)).toHaveClass(/dirty/);
    await page.getByRole("button", { name: "Save" }).click();
    await expect(pill(page)).toHaveText("Saved");
    await expect(field(page, "Account ID")).toHaveValue("office");
    await expect(editor).toBeVisible();
    await page.getByRole("button", { name: "Accounts" }).click();
    await expect(accountRows(page).locator("td:first-child")).toHaveText(["Home", "Work"]);
    await expect(accountRows(page).nth(1)).toHaveClass(/selected/);
  });

  test("leaving the editor drops changes, and Revert returns to the stored values", async ({ page }) => {
    await openSettings(page);
    await page.getByRole("button", { name: "Edit" }).click();
    await field(page, "Display Name").fill("Changed");
    await page.getByRole("button", { name: "Revert" }).click();
    await expect(field(page, "Display Name")).toHaveValue("Work");
    await page.getByRole("group", { name: "Password source" }).getByRole("button", { name: "Raw" }).click();
    await expect(field(page, "Password")).toHaveAttribute("type", "password");
    await expect(pill(page)).toHaveText("Unsaved");
    await page.getByRole("button", { name: "Accounts" }).click();
    await expect(pill(page)).toHaveText("Saved");
  });

  test("the wizard builds an account from an address, stores it and syncs it", async ({ page }) => {
    await openSettings(page);
    await page.getByRole("button", { name: "Add account" }).click();
    const wizard = page.getByRole("dialog", { name: "Add Account" });
    const next = wizard.getByRole("button", { name: "Next" });
    await expect(field(page, "Account ID")).toHaveValue("account-3");
    await expect(next).toBeDisabled();
    await expect(field(page, "Email Address")).toBeFocused();
    await field(page, "Email Address").fill("team_lead-ops@corp.example");
    await expect(field(page, "Account ID")).toHaveValue("team-lead-ops");
    await expect(field(page, "Display Name")).toHaveValue("Team Lead Ops");
    await next.click();
    await expect(wizard.locator(".wrenbox-wizard-steps span")).toHaveClass(["complete", "active", ""]);
    await expect(field(page, "IMAP Host")).toHaveValue("mail.corp.example");
    await expect(field(page, "SMTP Host")).toHaveValue("mail.corp.example");
    await field(page, "IMAP Port").fill("");
    await expect(next).toBeDisabled();
    await field(page, "IMAP Port").fill("993");
    await next.click();
    await expect(field(page, "IMAP Username")).toHaveValue("team_lead-ops@corp.example");
    const add = wizard.getByRole("button", { name: "Add" });
    await expect(add).toBeDisabled();
    await wizard.getByRole("button", { name: "Back" }).click();
    await expect(field(page, "IMAP Host")).toHaveValue("mail.corp.example");
    await next.click();
    await field(page, "Password").fill("secret");
    await add.click();
    await expect(wizard).toHaveCount(0);
    await expect(pill(page)).toHaveText("Saved and synced");
    await expect(accountRows(page).locator("td:first-child")).toHaveText(["Home", "Team Lead Ops", "Work"]);
    await expect(accountRows(page).nth(1)).toHaveClass(/selected/);
  });
});

const STORED = [
  {
    id: "acme",
    displayName: "Acme",
    identity: "me@acme.test",
    imap: { serverHostname: "imap.acme.test", serverUsername: "me", serverPort: 993, useTls: true, useStarttls: false, passwordConfigured: true, passwordSource: "raw" },
    smtp: { serverHostname: "smtp.acme.test", serverUsername: "me", serverPort: 465, security: "tls", requireAuth: true, saveSent: true, sentMailbox: "", passwordConfigured: true, passwordSource: "raw" },
  },
];

test.describe("settings inside the desktop shell (stand-in bridge)", () => {
  test("a removal closes its confirmation even when telling the main window fails", async ({ page }) => {
    await installStandInShell(page, {
      windowLabel: "settings",
      answers: {
        list_account_settings: { ok: STORED },
        get_daemon_settings: { ok: { inboxFetchIntervalSeconds: 120 } },
        remove_account_settings: { ok: [] },
      },
      failingCalls: { "event:emit_to": "window main not found" },
    });
    await page.goto(appUrl("/#/settings"));
    const interval = page.getByRole("region", { name: "Automatic inbox fetch" }).locator("select");
    await expect(interval).toHaveValue("120");
    await expect(interval.locator("option").first()).toHaveText("Every 2 minutes");
    await page.getByRole("button", { name: "Remove account" }).click();
    await page.getByRole("dialog", { name: "Remove Account" }).getByRole("button", { name: "Remove" }).click();
    await expect(page.getByRole("dialog")).toHaveCount(0);
    await expect(page.getByRole("alert")).toHaveText("window main not found");
    await expect(accountRows(page)).toHaveText(["No accounts"]);
    await expect(page.getByRole("button", { name: "Remove account" })).toBeDisabled();
    const record = await shellRecord(page);
    expect(record.invokes.filter(([c]) => c === "remove_account_settings")).toEqual([["remove_account_settings", { id: "acme" }]]);
    expect(record.calls.find(([fn]) => fn === "event:emit_to")?.[1]).toEqual({ target: "main", event: "wrenbox-accounts-changed", payload: {} });
  });

  test("a daemon that does not answer leaves the accounts listed and the interval at its default, disabled", async ({ page }) => {
    await installStandInShell(page, {
      windowLabel: "settings",
      answers: { list_account_settings: { ok: STORED }, get_daemon_settings: { error: 'status: Unavailable, message: "tcp connect error"' } },
    });
    await page.goto(appUrl("/#/settings"));
    await expect(accountRows(page).locator("td:first-child")).toHaveText(["Acme"]);
    await expect(page.getByRole("alert")).toHaveText('status: Unavailable, message: "tcp connect error"');
    const interval = page.getByRole("region", { name: "Automatic inbox fetch" }).locator("select");
    await expect(interval).toHaveValue("300");
    await expect(interval).toBeDisabled();
  });
});

test.describe("an account whose first sync fails (stand-in bridge)", () => {
  // The bridge's form of the daemon's answer to a sync whose login the server refused.
  const refusedLogin =
    'status: Internal, message: "Connecting IMAP account `ops` failed: IMAP login failed: The server refused LOGIN: NO [AUTHENTICATIONFAILED] Authentication failed.", ' +
    "details: [], metadata: {}";
  const saidOfIt =
    "Saved account, but initial sync failed: Connecting IMAP account `ops` failed: IMAP login failed: The server refused LOGIN: NO [AUTHENTICATIONFAILED] Authentication failed.";
  const added = {
    ...STORED[0],
    id: "ops",
    displayName: "Ops",
    identity: "ops@corp.example",
    imap: { ...STORED[0].imap, serverHostname: "mail.corp.example", serverUsername: "ops@corp.example" },
    smtp: { ...STORED[0].smtp, serverHostname: "mail.corp.example", serverUsername: "ops@corp.example" },
  };

  async function accountsChangedPayloads(page: Page): Promise<unknown[]> {
    const { calls } = await shellRecord(page);
    return calls.filter(([fn, args]) => fn === "event:emit_to" && args?.event === "wrenbox-accounts-changed").map(([, args]) => args?.payload);
  }

  async function syncs(page: Page): Promise<unknown[]> {
    return (await shellRecord(page)).invokes.filter(([command]) => command === "sync_mail").map(([, args]) => args);
  }

  /** A settings window whose stored accounts are given, and whose syncs the daemon answers as given. */
  async function settingsWindow(page: Page, stored: unknown[], sync: Answer) {
    await installStandInShell(page, {
      windowLabel: "settings",
      answers: {
        list_account_settings: { ok: stored },
        get_daemon_settings: { ok: { inboxFetchIntervalSeconds: 300 } },
        save_account_settings: { ok: [STORED[0], added] },
        sync_mail: sync,
      },
    });
    await page.goto(appUrl("/#/settings"));
    await expect(accountRows(page)).toHaveCount(stored.length);
  }

  /** The wizard adds the account with a wrong password: the daemon refuses its first sync. */
  async function addWithWrongPassword(page: Page) {
    await settingsWindow(page, STORED, { error: refusedLogin });
    await page.getByRole("button", { name: "Add account" }).click();
    const wizard = page.getByRole("dialog", { name: "Add Account" });
    await field(page, "Email Address").fill("ops@corp.example");
    await wizard.getByRole("button", { name: "Next" }).click();
    await wizard.getByRole("button", { name: "Next" }).click();
    await field(page, "Password").fill("wrong");
    await wizard.getByRole("button", { name: "Add" }).click();
    await expect(wizard).toHaveCount(0);
    await expect(page.getByRole("alert")).toHaveText(saidOfIt);
    await expect(pill(page)).toHaveText("Saved");
    await expect.poll(() => accountsChangedPayloads(page)).toEqual([{ syncFailure: saidOfIt }]);
  }

  const synced: Answer = { ok: { accountsSynced: 1, mailboxesSynced: 5, messagesSeen: 12, messagesStored: 12 } };

  test("is said as Settings says it in the main window, in plain words, and the saved correction is synced then", async ({ page, context }) => {
    await addWithWrongPassword(page);

    // The main window, told what Settings says, says it too: as a failure, never as a success.
    const main = await context.newPage();
    await installStandInShell(main, { answers: oneMessageDaemon() });
    await main.goto(appUrl("/"));
    await expect(threadRows(main)).toHaveCount(1);
    await deliverEvent(main, "wrenbox-accounts-changed", (await accountsChangedPayloads(page))[0]);
    await expect(statusLine(main)).toHaveText(saidOfIt);
    await expect(statusLine(main)).toHaveClass(/status-line--error/);

    // The right password saved in the editor: the account is synced at once, as Add would.
    await setAnswer(page, "sync_mail", synced);
    await page.getByRole("button", { name: "Edit" }).click();
    await expect(page.locator("#settings-pane-heading")).toHaveText("Ops");
    await field(page, "Password").fill("right");
    await page.getByRole("button", { name: "Save" }).click();
    await expect(pill(page)).toHaveText("Saved and synced");
    await expect(page.getByRole("alert")).toHaveCount(0);
    expect(await syncs(page)).toEqual([
      { accountId: "ops", mailbox: null },
      { accountId: "ops", mailbox: null },
    ]);
    await expect.poll(() => accountsChangedPayloads(page)).toEqual([{ syncFailure: saidOfIt }, {}]);
    await deliverEvent(main, "wrenbox-accounts-changed", (await accountsChangedPayloads(page))[1]);
    await expect(statusLine(main)).toHaveText("Account settings updated.");
  });

  test("is remembered when Settings is opened again: the correction saved there is synced then", async ({ page, context }) => {
    await addWithWrongPassword(page);
    await page.close();

    const reopened = await context.newPage();
    await settingsWindow(reopened, [STORED[0], added], synced);
    await accountRows(reopened).nth(1).dispatchEvent("mousedown");
    await reopened.getByRole("button", { name: "Edit" }).click();
    await field(reopened, "Password").fill("right");
    await reopened.getByRole("button", { name: "Save" }).click();
    await expect(pill(reopened)).toHaveText("Saved and synced");
    expect(await syncs(reopened)).toEqual([{ accountId: "ops", mailbox: null }]);
  });
});
