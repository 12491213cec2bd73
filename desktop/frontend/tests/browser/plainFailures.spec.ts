import { expect, test, type Page } from "@playwright/test";
import { appUrl, sidebar, statusLine } from "./app";
import { oneMessageDaemon } from "./oneMessage";
import { installStandInShell, type Answer } from "./standInShell";

// Every window shows a failed call in the daemon's own sentence, never in the bridge's
// status form the call failed with.
const bridged = (code: string, message: string) => `status: ${code}, message: "${message}", details: [], metadata: {}`;
const SERVER_AWAY = "Connecting IMAP account `acme` failed: Connecting to imap.acme.test:993 failed: Connection refused";

const STORED_ACCOUNT = {
  id: "acme",
  displayName: "Acme",
  identity: "me@acme.test",
  imap: { serverHostname: "imap.acme.test", serverUsername: "me", serverPort: 993, useTls: true, useStarttls: false, passwordConfigured: true, passwordSource: "raw" },
  smtp: { serverHostname: "smtp.acme.test", serverUsername: "me", serverPort: 465, security: "tls", requireAuth: true, saveSent: true, sentMailbox: "", passwordConfigured: true, passwordSource: "raw" },
};

interface WindowCase {
  window: string;
  label: string;
  answers: Record<string, Answer>;
  path: string;
  /** What the user does that fails, and where the window then says so. */
  act: (page: Page) => Promise<void>;
  shown: (page: Page) => ReturnType<Page["locator"]>;
  sentence: string;
}

const cases: WindowCase[] = [
  {
    window: "the main window, a folder opened while the server is away",
    label: "main",
    path: "/",
    answers: {
      ...oneMessageDaemon(),
      list_mailboxes: {
        ok: [
          { accountId: "acme", hash: "101", path: "INBOX", name: "Inbox", specialUsage: "Inbox", subscribed: true, total: 1, unseen: 0 },
          { accountId: "acme", hash: "102", path: "Sent", name: "Sent", specialUsage: "Sent", subscribed: true, total: 7, unseen: 0 },
        ],
      },
      "list_threads:102": { ok: [] },
      sync_mail: { error: bridged("Unavailable", SERVER_AWAY) },
    },
    act: (page) => sidebar(page).locator(".account-tree").getByRole("button", { name: "Sent" }).click(),
    shown: statusLine,
    sentence: `${SERVER_AWAY}.`,
  },
  {
    window: "the compose window, a send the daemon refuses",
    label: "compose-1-abcdef",
    path: "/#/compose?accountId=acme",
    answers: {
      list_accounts: { ok: [{ id: "acme", displayName: "Acme", identity: "me@acme.test" }] },
      enqueue_send: { error: bridged("InvalidArgument", "Recipient `lena@` is not an e-mail address") },
    },
    act: async (page) => {
      await page.getByLabel("To", { exact: true }).fill("lena@");
      await page.getByRole("button", { name: "Send" }).click();
    },
    shown: (page) => page.getByRole("alert"),
    sentence: "Recipient `lena@` is not an e-mail address",
  },
  {
    window: "the settings window, its daemon settings while no daemon answers",
    label: "settings",
    path: "/#/settings",
    answers: {
      list_account_settings: { ok: [STORED_ACCOUNT] },
      get_daemon_settings: {
        error: bridged("Unavailable", "failed to connect to all addresses; last error: UNKNOWN: ipv4:127.0.0.1:4477: Failed to connect to remote host: Connection refused"),
      },
    },
    act: async () => {},
    shown: (page) => page.getByRole("alert"),
    sentence: "The WrenBox daemon does not answer.",
  },
];

for (const { window, label, path, answers, act, shown, sentence } of cases) {
  test(`${window}: the daemon's sentence`, async ({ page }) => {
    await installStandInShell(page, { windowLabel: label, answers });
    await page.goto(appUrl(path));
    await act(page);
    await expect(shown(page)).toHaveText(sentence);
  });
}
