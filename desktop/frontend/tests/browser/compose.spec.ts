import { expect, test, type Page } from "@playwright/test";
import { appUrl, detailPane, openMainWindow, statusLine, threadRow } from "./app";
import { deliverEvent, installStandInShell, shellRecord, type Answer } from "./standInShell";

function draftEntries(page: Page): Promise<string[]> {
  return page.evaluate(() => Object.keys(localStorage).filter((key) => key.startsWith("wrenbox-compose-draft:")));
}

test.describe("reply and forward from the main window", () => {
  test("Reply opens a compose window filled through local storage, which takes the draft out", async ({ page }) => {
    await openMainWindow(page);
    await threadRow(page, "Weekly infrastructure digest").locator(".thread-main").click();
    await expect(detailPane(page).locator(".message-subject")).toHaveText("Weekly infrastructure digest");
    const [compose] = await Promise.all([page.waitForEvent("popup"), detailPane(page).getByRole("button", { name: "Reply to message" }).click()]);
    await expect(compose.locator(".compose-heading")).toHaveText("Reply");
    expect(compose.url()).toMatch(/#\/compose\?accountId=work&draftId=\d+-[0-9a-z]{8}$/);
    await expect(compose.getByLabel("To", { exact: true })).toHaveValue("Platform Team <platform@northwind.example>");
    await expect(compose.getByLabel("Subject", { exact: true })).toHaveValue("Re: Weekly infrastructure digest");
    await expect(compose.getByLabel("From", { exact: true })).toHaveValue("work");
    const body = await compose.getByLabel("Body", { exact: true }).inputValue();
    expect(body).toMatch(/^\n\nOn .+, Platform Team <platform@northwind\.example> wrote:\n> Hello Mira,\n>\n> Here is what changed/);
    expect(body).toContain("\n> - The staging database moved to the new storage pool; backups run at 02:00 now.\n");
    // The window took its draft: no entry is left behind in the shared storage.
    expect(await draftEntries(compose)).toEqual([]);
    expect(await draftEntries(page)).toEqual([]);

    // Sending queues the message and closes the window. The window may close while the
    // click is still being carried out, which ends the click with "Target page closed".
    const closed = compose.waitForEvent("close");
    await compose
      .getByRole("button", { name: "Send" })
      .click()
      .catch((error: unknown) => {
        if (!compose.isClosed()) throw error;
      });
    await closed;
  });

  test("Forward opens a compose window with the forwarded header block and no recipient", async ({ page }) => {
    await openMainWindow(page);
    const [compose] = await Promise.all([page.waitForEvent("popup"), detailPane(page).getByRole("button", { name: "Forward message" }).click()]);
    await expect(compose.locator(".compose-heading")).toHaveText("Forward");
    await expect(compose.getByLabel("To", { exact: true })).toHaveValue("");
    await expect(compose.getByLabel("Subject", { exact: true })).toHaveValue("Fwd: Release 2.4 is ready for Thursday");
    expect(await compose.getByLabel("Body", { exact: true }).inputValue()).toContain("---------- Forwarded message ----------\nFrom: Northwind Release Desk <releases@northwind.example>\n");
    await expect(compose.getByRole("button", { name: "Send" })).toBeDisabled();
  });
});

const ACCOUNTS = [
  { id: "acme", displayName: "Acme", identity: "me@acme.test" },
  { id: "home", displayName: "", identity: "me@home.test" },
];

async function openComposeInShell(page: Page, send: Answer, hash = "#/compose?accountId=home") {
  await installStandInShell(page, { windowLabel: "compose-1-abcdef", answers: { list_accounts: { ok: ACCOUNTS }, enqueue_send: send } });
  await page.goto(appUrl(`/${hash}`));
  await expect(page.getByLabel("From", { exact: true })).toHaveValue("home");
}

test.describe("sending inside the desktop shell (stand-in bridge)", () => {
  test("a recipient written \"Last, First\" <addr> stays one recipient", async ({ page }) => {
    await openComposeInShell(page, { ok: { outboxId: "o-1", flush: { attempted: 1, sent: 1, failed: 0 }, flushError: null } });
    await expect(page.getByLabel("From", { exact: true }).locator("option")).toHaveText(["Acme (me@acme.test)", "home (me@home.test)"]);
    await page.getByLabel("To", { exact: true }).fill('"Berg, Jonas" <jonas@x.test>,\nlena@x.test');
    await page.getByLabel("Subject", { exact: true }).fill("Plans");
    await page.getByLabel("Subject", { exact: true }).press("Enter");
    await expect.poll(async () => (await shellRecord(page)).calls.map(([fn]) => fn)).toEqual(["event:emit_to", "window:close"]);
    const record = await shellRecord(page);
    expect(record.invokes.find(([c]) => c === "enqueue_send")?.[1]).toEqual({
      accountId: "home",
      from: "me@home.test",
      to: ['"Berg, Jonas" <jonas@x.test>', "lena@x.test"],
      subject: "Plans",
      body: "",
      inReplyTo: null,
      references: [],
      flush: true,
    });
    expect(record.calls[0][1]).toEqual({ target: "main", event: "wrenbox-compose-sent", payload: { outboxId: "o-1", attempted: 1, sent: 1, failed: 0, flushError: null, refused: [] } });
  });

  test("a message queued whose flush failed closes the window once and says it is queued", async ({ page }) => {
    const flushError = 'status: Unavailable, message: "connection refused"';
    await openComposeInShell(page, { ok: { outboxId: "o-2", flush: null, flushError } });
    await page.getByLabel("To", { exact: true }).fill("lena@x.test");
    await page.getByRole("button", { name: "Send" }).click();
    await expect.poll(async () => (await shellRecord(page)).calls.map(([fn]) => fn)).toEqual(["event:emit_to", "window:close"]);
    const record = await shellRecord(page);
    expect(record.invokes.filter(([c]) => c === "enqueue_send")).toHaveLength(1);
    expect(record.calls[0][1]).toMatchObject({ payload: { outboxId: "o-2", attempted: 0, sent: 0, failed: 0, flushError } });
    await expect(page.locator(".compose-error")).toHaveCount(0);
  });

  test("a refused send keeps the window and everything typed, with the error strip", async ({ page }) => {
    await openComposeInShell(page, { error: 'status: NotFound, message: "No account configured with id `home`"' });
    await page.getByLabel("To", { exact: true }).fill("lena@x.test");
    await page.getByLabel("Subject", { exact: true }).fill("Kept");
    await page.getByRole("button", { name: "Send" }).click();
    await expect(page.getByRole("alert")).toHaveText('status: NotFound, message: "No account configured with id `home`"');
    await expect(page.getByLabel("To", { exact: true })).toHaveValue("lena@x.test");
    await expect(page.getByLabel("Subject", { exact: true })).toHaveValue("Kept");
    await expect(page.getByRole("button", { name: "Send" })).toBeEnabled();
    expect((await shellRecord(page)).calls).toEqual([]);
  });

  test("a blank To keeps Send disabled; a draft naming an unknown account starts on the first", async ({ page }) => {
    await page.addInitScript(() => localStorage.setItem("wrenbox-compose-draft:d1", JSON.stringify({ accountId: "gone", to: [], subject: "S", body: "B", title: " ", inReplyTo: null, references: [] })));
    await installStandInShell(page, { windowLabel: "compose-1-abcdef", answers: { list_accounts: { ok: ACCOUNTS } } });
    await page.goto(appUrl("/#/compose?draftId=d1"));
    await expect(page.getByLabel("From", { exact: true })).toHaveValue("acme");
    await expect(page.locator(".compose-heading")).toHaveText("New message");
    await expect(page.getByLabel("Subject", { exact: true })).toHaveValue("S");
    await page.getByLabel("To", { exact: true }).fill("   ");
    await expect(page.getByRole("button", { name: "Send" })).toBeDisabled();
  });
});

test.describe("the main window's notice for a sent message (stand-in bridge)", () => {
  test("says the message is queued when its flush failed", async ({ page }) => {
    await installStandInShell(page, { answers: { list_accounts: { ok: [] }, list_pending_operations: { ok: [] } } });
    await page.goto(appUrl("/"));
    await expect(statusLine(page)).toHaveText("No accounts are configured yet.");
    // Only the notice of a send arrives; the error text stays over it until cleared, so clear it first.
    await page.getByRole("button", { name: "New message" }).click();
    await deliverEvent(page, "wrenbox-compose-sent", { outboxId: "o-2", attempted: 0, sent: 0, failed: 0, flushError: "status: Unavailable" });
    await expect(statusLine(page)).toHaveText("Queued o-2; sending failed, will retry: status: Unavailable.");
  });
});
