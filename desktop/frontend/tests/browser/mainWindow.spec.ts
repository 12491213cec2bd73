import { expect, test } from "@playwright/test";
import { appUrl, detailPane, openMainWindow, sidebar, statusLine, threadList, threadRow, threadRows, unreadHeader } from "./app";
import { oneMessageDaemon } from "./oneMessage";
import { deliverEvent, holdCalls, installStandInShell, releaseHeld, setAnswer, shellRecord } from "./standInShell";

test.describe("main window on the demo backend", () => {
  test.beforeEach(async ({ page }) => {
    await openMainWindow(page);
  });

  test("the Inbox of all accounts lists the demo threads newest first with the first selected", async ({ page }) => {
    await expect(threadList(page).locator(".list-title")).toHaveText("Inbox");
    await expect(threadList(page).locator(".list-subtitle")).toHaveText("All accounts");
    await expect(threadRows(page).locator(".thread-subject")).toHaveText([
      "Release 2.4 is ready for Thursday",
      "Weekly infrastructure digest",
      "Sunday lunch",
      "Re: Planning session next week",
      "Two books are due on Friday",
      "Office move: pick up your boxes",
      "Contract draft for review",
      "Your trip to Lisbon is booked",
      "Photos from the lake",
      "Lunch on Monday?",
      "Holiday calendar for next year",
      "Reminder: rotate your access keys",
    ]);
    await expect(threadRows(page).first().locator(".thread-face")).toHaveClass(/thread-face--active/);
    await expect(threadRows(page).first().locator(".chip--account")).toHaveText("Work");
    await expect(threadRow(page, "Re: Planning session next week").locator(".chip").last()).toHaveText("3");
    await expect(detailPane(page).locator(".message-subject")).toHaveText("Release 2.4 is ready for Thursday");
    await expect(page.locator(".wrenbox-wordmark")).toHaveText("РэнБокс");
  });

  test("starring shows at once and the pending line follows the change until it is done", async ({ page }) => {
    const row = threadRow(page, "Your trip to Lisbon is booked");
    await row.getByRole("button", { name: "Star message" }).click();
    await expect(row.getByRole("button", { name: "Unstar message" })).toBeVisible();
    // The demo daemon finishes every change at once, so the line comes and goes.
    await expect(page.getByTestId("pending-line")).toHaveCount(0);
    await row.getByRole("button", { name: "Unstar message" }).click();
    await expect(row.getByRole("button", { name: "Star message" })).toBeVisible();
  });

  test("mark read and unread act at once; a message marked unread stays so until it is chosen again", async ({ page }) => {
    // The 2 s delay of the automatic mark-read runs on the page's clock, moved
    // past it here instead of waited for.
    await page.clock.install();
    await threadRow(page, "Your trip to Lisbon is booked").locator(".thread-main").click();
    await expect(detailPane(page).locator(".message-subject")).toHaveText("Your trip to Lisbon is booked");
    // The first message may have been read automatically meanwhile; count from here.
    const before = Number.parseInt((await unreadHeader(page).textContent()) ?? "", 10);
    const markRead = threadList(page).getByRole("button", { name: "Mark selected read" });
    await markRead.click();
    await expect(unreadHeader(page)).toHaveText(`${before + 1} unread`);
    await expect(threadRow(page, "Your trip to Lisbon is booked").locator(".unread-dot").first()).not.toHaveClass(/hidden/);
    // Still selected: the automatic mark-read leaves it unread.
    await page.clock.runFor(5000);
    await expect(unreadHeader(page)).toHaveText(`${before + 1} unread`);
    await expect(detailPane(page).getByRole("button", { name: "Mark read" })).toBeVisible();
    // Chosen again after another message, it is read after its delay.
    await threadRow(page, "Lunch on Monday?").locator(".thread-main").click();
    await threadRow(page, "Your trip to Lisbon is booked").locator(".thread-main").click();
    await expect(detailPane(page).getByRole("button", { name: "Mark read" })).toBeVisible();
    await page.clock.runFor(2000);
    await expect(unreadHeader(page)).toHaveText(`${before} unread`);
  });

  test("archive removes the thread at once, says so, and is not offered inside the archive", async ({ page }) => {
    await threadRow(page, "Office move: pick up your boxes").locator(".thread-main").click();
    await expect(detailPane(page).locator(".message-subject")).toHaveText("Office move: pick up your boxes");
    await detailPane(page).getByRole("button", { name: "Archive message" }).click();
    await expect(threadRow(page, "Office move: pick up your boxes")).toHaveCount(0);
    await expect(statusLine(page)).toHaveText("Archive queued; the server update is running in the background.");
    await expect(threadRows(page).first().locator(".thread-face")).toHaveClass(/thread-face--active/);

    await sidebar(page).locator(".account-tree").first().getByRole("button", { name: "Archive" }).click();
    await expect(threadList(page).locator(".list-title")).toHaveText("Archive");
    await expect(threadRows(page).locator(".thread-subject")).toHaveText(["Office move: pick up your boxes"]);
    await expect(detailPane(page).locator(".message-subject")).toHaveText("Office move: pick up your boxes");
    await expect(detailPane(page).getByRole("button", { name: "Archive message" })).toBeDisabled();
    await expect(detailPane(page).getByRole("button", { name: "Delete message" })).toBeEnabled();
  });

  test("delete moves the message to the account's Trash at once, says so, and asks there before deleting for good", async ({ page }) => {
    await threadRow(page, "Lunch on Monday?").locator(".thread-main").click();
    await detailPane(page).getByRole("button", { name: "Delete message" }).click();
    await expect(page.getByRole("dialog")).toHaveCount(0);
    await expect(threadRow(page, "Lunch on Monday?")).toHaveCount(0);
    await expect(statusLine(page)).toHaveText("Move to Trash queued; the server update is running in the background.");
    await expect(threadRows(page)).toHaveCount(11);

    await sidebar(page).locator(".account-tree").first().getByRole("button", { name: "Trash" }).click();
    await expect(threadList(page).locator(".list-title")).toHaveText("Trash");
    await expect(threadRows(page).locator(".thread-subject")).toHaveText(["Lunch on Monday?"]);
    await detailPane(page).getByRole("button", { name: "Delete message" }).click();
    const dialog = page.getByRole("dialog", { name: "Delete permanently" });
    await expect(dialog).toContainText("The message is in Trash. “Lunch on Monday?” will be deleted from the server. This cannot be undone.");
    await dialog.getByRole("button", { name: "Delete permanently" }).click();
    await expect(dialog).toHaveCount(0);
    await expect(threadRows(page)).toHaveCount(0);
    await expect(statusLine(page)).toHaveText("Delete queued; the server update is running in the background.");
  });

  test("delete in an account without a Trash asks first; Cancel keeps the message", async ({ page }) => {
    await threadRow(page, "Photos from the lake").locator(".thread-main").click();
    await expect(detailPane(page).locator(".message-subject")).toHaveText("Photos from the lake");
    await detailPane(page).getByRole("button", { name: "Delete message" }).click();
    const dialog = page.getByRole("dialog", { name: "Delete permanently" });
    await expect(dialog).toContainText("This account has no Trash mailbox. “Photos from the lake” will be deleted from the server.");
    await expect(dialog.getByRole("button", { name: "Cancel" })).toBeFocused();
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await expect(dialog).toHaveCount(0);
    await expect(threadRow(page, "Photos from the lake")).toHaveCount(1);
    await expect(threadRows(page)).toHaveCount(12);

    await detailPane(page).getByRole("button", { name: "Delete message" }).click();
    await dialog.getByRole("button", { name: "Delete permanently" }).click();
    await expect(threadRow(page, "Photos from the lake")).toHaveCount(0);
    await expect(statusLine(page)).toHaveText("Delete queued; the server update is running in the background.");
  });

  test("search narrows the list and says when nothing matches", async ({ page }) => {
    const search = page.getByPlaceholder("Search messages");
    await search.fill("lisbon");
    await expect(threadRows(page).locator(".thread-subject")).toHaveText(["Your trip to Lisbon is booked"]);
    await search.fill("no such words");
    await expect(threadList(page).getByRole("status")).toHaveText("No matching messages");
    await search.fill("");
    await expect(threadRows(page)).toHaveCount(12);
  });

  test("a thread expands to its older messages and one of them can be read alone", async ({ page }) => {
    const row = threadRow(page, "Re: Planning session next week");
    await row.getByRole("button", { name: "Expand thread" }).click();
    await expect(row.locator(".thread-message")).toHaveCount(2);
    await row.locator(".thread-message").filter({ hasText: "Jonas Berg" }).click();
    await expect(row.locator(".thread-message--active")).toContainText("Jonas Berg");
    await expect(row.locator(".thread-face")).not.toHaveClass(/thread-face--active/);
    await expect(detailPane(page).locator(".message-sender")).toContainText("Jonas Berg");
  });

  test("refresh reports what the sync did", async ({ page }) => {
    await threadList(page).getByRole("button", { name: "Refresh mailbox" }).click();
    await expect(statusLine(page)).toHaveText("Synced 10 mailboxes, stored 6 messages.");
  });

  test("a mailbox of one account shows no account chips", async ({ page }) => {
    await sidebar(page).getByRole("button", { name: "Expand Inbox" }).click();
    await sidebar(page).locator(".sidebar-item").filter({ hasText: "Home" }).first().click();
    await expect(threadList(page).locator(".list-subtitle")).toHaveText("mira@kovac-family.example");
    await expect(threadRows(page)).toHaveCount(3);
    await expect(threadList(page).locator(".chip--account")).toHaveCount(0);
    await expect(unreadHeader(page)).toHaveText("2 unread");
  });
});

test.describe("outbox dialog", () => {
  test("opens for all accounts, refreshes, flushes and closes", async ({ page }) => {
    await openMainWindow(page);
    await sidebar(page).getByRole("button", { name: /^Outbox/ }).click();
    const dialog = page.getByRole("dialog", { name: "Outbox" });
    await expect(dialog).toBeVisible();
    await expect(dialog.getByRole("status")).toHaveText("Outbox is empty");
    await dialog.getByRole("button", { name: "Refresh" }).click();
    await dialog.getByRole("button", { name: "Flush" }).click();
    await expect(dialog.getByRole("button", { name: "Flush" })).toBeEnabled();
    // A press inside the panel released over the backdrop does not close it.
    const panelBox = (await dialog.boundingBox())!;
    await page.mouse.move(panelBox.x + 20, panelBox.y + 20);
    await page.mouse.down();
    await page.mouse.move(5, 5);
    await page.mouse.up();
    await expect(dialog).toBeVisible();
    await dialog.getByRole("button", { name: "Close" }).click();
    await expect(dialog).toHaveCount(0);
  });

  test("opens for one account from its row and closes on a backdrop press", async ({ page }) => {
    await openMainWindow(page);
    await sidebar(page).getByRole("button", { name: "Expand Outbox" }).click();
    const homeRow = sidebar(page).locator(".sidebar-item").filter({ hasText: "Home" });
    await homeRow.click();
    await expect(homeRow).toHaveAttribute("aria-current", "page");
    const dialog = page.getByRole("dialog", { name: "Outbox" });
    await expect(dialog).toBeVisible();
    await page.mouse.click(5, 5);
    await expect(dialog).toHaveCount(0);
  });
});

test.describe("narrow windows", () => {
  const cases = [
    { width: 1101, sidebar: 296, list: 384, detail: true },
    { width: 1100, sidebar: 224, list: 320, detail: true },
    { width: 821, sidebar: 224, list: 320, detail: true },
    { width: 820, sidebar: 0, list: 352, detail: true },
    { width: 641, sidebar: 0, list: 352, detail: true },
    { width: 640, sidebar: 0, list: 640, detail: false },
  ];
  for (const step of cases) {
    test(`at ${step.width}px`, async ({ page }) => {
      await page.setViewportSize({ width: step.width, height: 800 });
      await openMainWindow(page);
      const sidebarBox = await page.locator(".wrenbox-sidebar").boundingBox();
      expect(sidebarBox?.width ?? 0).toBe(step.sidebar);
      expect((await page.locator(".wrenbox-message-list").boundingBox())?.width).toBe(step.list);
      await expect(page.locator(".wrenbox-detail")).toBeVisible({ visible: step.detail });
    });
  }
});

test.describe("routes", () => {
  for (const [hash, selector] of [
    ["#/settings", ".wrenbox-settings-shell"],
    ["#/compose?accountId=work", ".wrenbox-compose-window"],
    ["#/anything", ".main-window"],
  ]) {
    test(`${hash} shows its window`, async ({ page }) => {
      await page.goto(appUrl(`/${hash}`));
      await expect(page.locator(selector)).toBeVisible();
      await expect(page).toHaveTitle("WrenBox");
      // Outside the shell no window controls are displayed.
      await expect(page.locator(".wrenbox-linux-window-controls")).toBeHidden();
    });
  }
});

test.describe("a folder never synced", () => {
  const mailbox = (hash: string, path: string, specialUsage: string, total: number) =>
    ({ accountId: "acme", hash, path, name: path, specialUsage, subscribed: true, total, unseen: 0 });
  const summary = {
    accountId: "acme", mailboxHash: "101", envelopeHash: "9001", messageId: "inbox@acme.test", inReplyTo: "", references: [],
    parentMessageId: "", threadId: "inbox@acme.test", threadDepth: 0, subject: "Already here", from: "Ann <ann@acme.test>",
    to: "me@acme.test", timestamp: 1_700_000_000, seen: true, flagged: false, replied: false, hasAttachments: false, size: 2048,
  };
  const thread = { accountId: "acme", threadId: summary.threadId, latest: summary, messageCount: 1, unreadCount: 0, hasAttachments: false, latestTimestamp: summary.timestamp };

  test("shows that it is loading and starts the Refresh sync, once, instead of standing empty", async ({ page }) => {
    await installStandInShell(page, {
      held: ["sync_mail"],
      answers: {
        list_pending_operations: { ok: [] },
        list_accounts: { ok: [{ id: "acme", displayName: "Acme", identity: "me@acme.test" }] },
        list_mailboxes: { ok: [mailbox("101", "INBOX", "Inbox", 1), mailbox("102", "Sent", "Sent", 7)] },
        list_threads: { ok: [] },
        "list_threads:101": { ok: [thread] },
        get_thread: { ok: [summary] },
        get_message: { ok: { summary, bodyText: "Hi", bodyHtml: "", headersJson: "{}", rawSize: 2048 } },
        sync_mail: { ok: { accountsSynced: 1, mailboxesSynced: 1, messagesSeen: 0, messagesStored: 0 } },
      },
    });
    await page.goto(appUrl("/"));
    await expect(threadRow(page, "Already here")).toHaveCount(1);

    await sidebar(page).locator(".account-tree").getByRole("button", { name: "Sent" }).click();
    await expect(threadList(page).locator(".list-title")).toHaveText("Sent");
    await expect(threadList(page).getByRole("status")).toHaveText("Loading messages...");
    await expect(threadList(page).getByRole("button", { name: "Refresh mailbox" })).toBeDisabled();
    const syncs = async () => (await shellRecord(page)).invokes.filter(([c]) => c === "sync_mail").map(([, a]) => a);
    expect(await syncs()).toEqual([{ accountId: "acme", mailbox: "102" }]);

    await releaseHeld(page, "sync_mail");
    await expect(statusLine(page)).toHaveText("Synced 1 mailbox, stored 0 messages.");
    await expect(threadList(page).getByRole("status")).toHaveText("No messages");

    await sidebar(page).locator(".account-tree").getByRole("button", { name: "INBOX" }).click();
    await expect(threadRow(page, "Already here")).toHaveCount(1);
    await sidebar(page).locator(".account-tree").getByRole("button", { name: "Sent" }).click();
    await expect(threadList(page).getByRole("status")).toHaveText("No messages");
    expect(await syncs()).toHaveLength(1);
  });
});

test.describe("a folder counted ahead of its list (stand-in bridge)", () => {
  const mailbox = (hash: string, path: string, specialUsage: string, total: number, unseen: number, behindListing: boolean) =>
    ({ accountId: "acme", hash, path, name: path, specialUsage, subscribed: true, total, unseen, synced: true, behindListing });
  const summary = (mailboxHash: string, envelopeHash: string, subject: string, seen: boolean, age: number) => ({
    accountId: "acme", mailboxHash, envelopeHash, messageId: `${envelopeHash}@acme.test`, inReplyTo: "", references: [],
    parentMessageId: "", threadId: `${envelopeHash}@acme.test`, threadDepth: 0, subject, from: "Ann <ann@acme.test>",
    to: "me@acme.test", timestamp: 1_700_000_000 - age, seen, flagged: false, replied: false, hasAttachments: false, size: 2048,
  });
  const thread = (latest: ReturnType<typeof summary>) =>
    ({ accountId: "acme", threadId: latest.threadId, latest, messageCount: 1, unreadCount: latest.seen ? 0 : 1, hasAttachments: false, latestTimestamp: latest.timestamp });
  const inbox = summary("101", "9001", "Already here", true, 0);
  const hotel = summary("103", "9002", "Hotel booking confirmed", true, 86_400);
  const tickets = summary("103", "9003", "Your train tickets", false, 60);

  test("lists its cached mail at once and the counted mail once its sync lands, without a second click", async ({ page }) => {
    await installStandInShell(page, {
      held: ["sync_mail"],
      answers: {
        list_pending_operations: { ok: [] },
        list_accounts: { ok: [{ id: "acme", displayName: "Acme", identity: "me@acme.test" }] },
        list_mailboxes: { ok: [mailbox("101", "INBOX", "Inbox", 1, 0, false), mailbox("103", "Travel", "", 2, 1, true)] },
        list_threads: { ok: [] },
        "list_threads:101": { ok: [thread(inbox)] },
        "list_threads:103": { ok: [thread(hotel)] },
        get_thread: { ok: [inbox] },
        get_message: { ok: { summary: inbox, bodyText: "Hi", bodyHtml: "", headersJson: "{}", rawSize: 2048 } },
        sync_mail: { ok: { accountsSynced: 1, mailboxesSynced: 1, messagesSeen: 2, messagesStored: 1 } },
      },
    });
    await page.goto(appUrl("/"));
    await expect(threadRow(page, "Already here")).toHaveCount(1);
    const syncs = async () => (await shellRecord(page)).invokes.filter(([c]) => c === "sync_mail").map(([, a]) => a);
    expect(await syncs()).toEqual([]);

    await sidebar(page).locator(".account-tree").getByRole("button", { name: "Travel" }).click();
    await expect(threadList(page).locator(".list-title")).toHaveText("Travel");
    await expect(unreadHeader(page)).toHaveText("1 unread");
    // The cached list shows while the folder's sync runs.
    await expect(threadRows(page).locator(".thread-subject")).toHaveText(["Hotel booking confirmed"]);
    await expect.poll(syncs).toEqual([{ accountId: "acme", mailbox: "103" }]);

    // The sync stores the counted message and catches the folder up.
    await setAnswer(page, "list_threads:103", { ok: [thread(tickets), thread(hotel)] });
    await setAnswer(page, "list_mailboxes", { ok: [mailbox("101", "INBOX", "Inbox", 1, 0, false), mailbox("103", "Travel", "", 2, 1, false)] });
    await releaseHeld(page, "sync_mail");
    await expect(threadRows(page).locator(".thread-subject")).toHaveText(["Your train tickets", "Hotel booking confirmed"]);
    await expect(statusLine(page)).toHaveText("Synced 1 mailbox, stored 1 message.");
    expect(await syncs()).toHaveLength(1);
  });
});

test.describe("an account never synced (stand-in bridge)", () => {
  test("a Refresh of the Inbox of all accounts syncs it, lists its folders and mail, and says so", async ({ page }) => {
    const welcome = {
      accountId: "fresh", mailboxHash: "201", envelopeHash: "9101", messageId: "welcome@fresh.test", inReplyTo: "", references: [],
      parentMessageId: "", threadId: "welcome@fresh.test", threadDepth: 0, subject: "Welcome aboard", from: "Desk <desk@fresh.test>",
      to: "me@fresh.test", timestamp: 1_700_000_000, seen: false, flagged: false, replied: false, hasAttachments: false, size: 1024,
    };
    await installStandInShell(page, {
      held: ["sync_mail"],
      answers: {
        list_pending_operations: { ok: [] },
        list_accounts: { ok: [{ id: "fresh", displayName: "Fresh", identity: "me@fresh.test" }] },
        list_mailboxes: { ok: [] },
        list_threads: { ok: [] },
        get_thread: { ok: [welcome] },
        get_message: { ok: { summary: welcome, bodyText: "Hello", bodyHtml: "", headersJson: "{}", rawSize: 1024 } },
        sync_mail: { ok: { accountsSynced: 1, mailboxesSynced: 1, messagesSeen: 1, messagesStored: 1 } },
      },
    });
    await page.goto(appUrl("/"));
    await expect(sidebar(page).locator(".account-tree .sidebar-note")).toHaveText("No mailboxes");
    await expect(threadList(page).locator(".list-title")).toHaveText("Inbox");

    await threadList(page).getByRole("button", { name: "Refresh mailbox" }).click();
    const syncs = async () => (await shellRecord(page)).invokes.filter(([c]) => c === "sync_mail").map(([, a]) => a);
    await expect.poll(syncs).toEqual([{ accountId: "fresh", mailbox: null }]);
    await expect(threadList(page).getByRole("button", { name: "Refresh mailbox" })).toBeDisabled();

    await setAnswer(page, "list_mailboxes", {
      ok: [{ accountId: "fresh", hash: "201", path: "INBOX", name: "INBOX", specialUsage: "Inbox", subscribed: true, total: 1, unseen: 1, synced: true }],
    });
    await setAnswer(page, "list_threads", {
      ok: [{ accountId: "fresh", threadId: welcome.threadId, latest: welcome, messageCount: 1, unreadCount: 1, hasAttachments: false, latestTimestamp: welcome.timestamp }],
    });
    await releaseHeld(page, "sync_mail");
    await expect(statusLine(page)).toHaveText("Synced 1 mailbox, stored 1 message.");
    await expect(sidebar(page).locator(".account-tree").getByRole("button", { name: "INBOX" })).toBeVisible();
    await expect(threadRows(page).locator(".thread-subject")).toHaveText(["Welcome aboard"]);
  });
});

test.describe("a Refresh that brings a new folder (stand-in bridge)", () => {
  test("keeps the list and the open message on screen while the folder list is replaced", async ({ page }) => {
    const daemon = oneMessageDaemon();
    const inbox = (daemon.list_mailboxes as { ok: Array<Record<string, unknown>> }).ok[0];
    await installStandInShell(page, {
      answers: { ...daemon, sync_mail: { ok: { accountsSynced: 1, mailboxesSynced: 1, messagesSeen: 1, messagesStored: 0 } } },
    });
    await page.goto(appUrl("/"));
    await expect(detailPane(page).locator(".message-subject")).toHaveText("Fixture");
    // From here on, every change of the page is checked for a moment without the list's
    // rows or without the open message.
    await page.evaluate(() => {
      const seen: string[] = [];
      (window as unknown as { __blanked: string[] }).__blanked = seen;
      new MutationObserver(() => {
        if (document.querySelectorAll(".thread-row").length === 0) seen.push("the list");
        if (!document.querySelector(".wrenbox-detail .message-subject")) seen.push("the open message");
      }).observe(document.body, { childList: true, subtree: true, characterData: true });
    });

    // The server holds a new folder: the sync finds it, and the window reads its lists again.
    await setAnswer(page, "list_mailboxes", { ok: [inbox, { ...inbox, hash: "102", path: "Projects", name: "Projects", specialUsage: "", total: 0 }] });
    await holdCalls(page, "list_threads");
    await threadList(page).getByRole("button", { name: "Refresh mailbox" }).click();
    await expect(sidebar(page).locator(".account-tree").getByRole("button", { name: "Projects" })).toBeVisible();
    // While the open folder's list is being read again, what it showed stays.
    await expect(threadRows(page)).toHaveCount(1);
    await expect(detailPane(page).locator(".message-subject")).toHaveText("Fixture");

    await releaseHeld(page, "list_threads", { thenAnswer: true });
    await expect(statusLine(page)).toHaveText("Synced 1 mailbox, stored 0 messages.");
    await expect(threadList(page).getByRole("button", { name: "Refresh mailbox" })).toBeEnabled();
    await expect(threadRows(page).first().locator(".thread-face")).toHaveClass(/thread-face--active/);
    expect(await page.evaluate(() => (window as unknown as { __blanked: string[] }).__blanked)).toEqual([]);
  });
});

test.describe("a failed outgoing message (stand-in bridge)", () => {
  const failed = {
    id: "o-9",
    accountId: "work",
    status: "failed",
    attempts: 3,
    lastError: "SMTP transaction failed: 500 Line too long",
    createdAt: 1,
    updatedAt: 2,
    sentAt: 0,
  };
  const queued = { ...failed, id: "o-8", status: "queued", attempts: 0, lastError: "" };

  test("says it will be retried and offers Retry and Remove", async ({ page }) => {
    await installStandInShell(page, {
      answers: {
        list_accounts: { ok: [{ id: "work", displayName: "Work", identity: "me@work.test" }] },
        list_mailboxes: { ok: [] },
        list_pending_operations: { ok: [] },
        list_outbox: { ok: [failed, queued] },
        flush_outbox: { ok: { attempted: 1, sent: 0, failed: 1 } },
        delete_outbox_message: { ok: null },
      },
    });
    await page.goto(appUrl("/"));
    await sidebar(page).getByRole("button", { name: /^Outbox/ }).click();
    const dialog = page.getByRole("dialog", { name: "Outbox" });
    const failedCard = dialog.getByTestId("outbox-entry").filter({ hasText: "o-9" });
    const queuedCard = dialog.getByTestId("outbox-entry").filter({ hasText: "o-8" });
    await expect(failedCard.locator(".chip")).toHaveText("failed, will retry");
    await expect(queuedCard.locator(".chip")).toHaveText("waiting to send");
    await expect(queuedCard.getByRole("button")).toHaveCount(0);

    await failedCard.getByRole("button", { name: "Retry" }).click();
    await expect(failedCard.getByRole("button", { name: "Remove" })).toBeEnabled();
    await failedCard.getByRole("button", { name: "Remove" }).click();
    await expect.poll(async () => (await shellRecord(page)).invokes.filter(([c]) => c === "list_outbox").length).toBe(3);
    const invokes = (await shellRecord(page)).invokes.filter(([c]) => c === "flush_outbox" || c === "delete_outbox_message");
    expect(invokes).toEqual([
      ["flush_outbox", { accountId: "work" }],
      ["delete_outbox_message", { outboxId: "o-9" }],
    ]);
  });

  test("offers only Remove for a message that waits for its own sender, and says what would send it", async ({ page }) => {
    // The daemon's words for a message it did not send: its account sends as another sender now.
    const waits = {
      ...failed,
      id: "o-7",
      attempts: 0,
      lastError:
        "Account `work` now sends mail from robin@work.test (SMTP login robin) in place of me@work.test (SMTP login me); the message was not sent",
    };
    await installStandInShell(page, {
      answers: {
        list_accounts: { ok: [{ id: "work", displayName: "Work", identity: "robin@work.test" }] },
        list_mailboxes: { ok: [] },
        list_pending_operations: { ok: [] },
        list_outbox: { ok: [waits] },
        delete_outbox_message: { ok: null },
      },
    });
    await page.goto(appUrl("/"));
    await sidebar(page).getByRole("button", { name: /^Outbox/ }).click();
    const card = page.getByRole("dialog", { name: "Outbox" }).getByTestId("outbox-entry").filter({ hasText: "o-7" });
    await expect(card.locator(".chip")).toHaveText("waits for its own sender");
    await expect(card.locator(".outbox-remedy")).toHaveText(
      "It goes only from me@work.test (SMTP login me), as it was written: it is sent once account `work` sends from there again (put its settings back), or Remove drops it.",
    );
    await expect(card.getByRole("button")).toHaveText(["Remove"]);
    await card.getByRole("button", { name: "Remove" }).click();
    await expect.poll(async () => (await shellRecord(page)).invokes.filter(([c]) => c === "delete_outbox_message")).toEqual([
      ["delete_outbox_message", { outboxId: "o-7" }],
    ]);
  });
});

test.describe("the open outbox (stand-in bridge)", () => {
  test("follows the rows' states as the daemon's cache changes, without Refresh", async ({ page }) => {
    const sending = { id: "o-5", accountId: "work", status: "sending", attempts: 0, lastError: "", createdAt: 1, updatedAt: 2, sentAt: 0 };
    const status = (cacheRevision: string) => ({ ok: { endpoint: "http://127.0.0.1:4477", connected: true, status: "ok", version: "0.1.2", error: null, cacheRevision } });
    await page.clock.install();
    await installStandInShell(page, {
      answers: {
        list_accounts: { ok: [{ id: "work", displayName: "Work", identity: "me@work.test" }] },
        list_mailboxes: { ok: [] },
        list_threads: { ok: [] },
        list_pending_operations: { ok: [] },
        list_outbox: { ok: [sending] },
        daemon_status: status("r1"),
      },
    });
    await page.goto(appUrl("/"));
    await sidebar(page).getByRole("button", { name: /^Outbox/ }).click();
    const card = page.getByRole("dialog", { name: "Outbox" }).getByTestId("outbox-entry").filter({ hasText: "o-5" });
    await expect(card.locator(".chip")).toHaveText("sending, waiting for the server");

    // The daemon delivers the message: its outbox row and its cache's revision change.
    await setAnswer(page, "list_outbox", { ok: [{ ...sending, status: "sent", attempts: 1, updatedAt: 3, sentAt: 3 }] });
    await setAnswer(page, "daemon_status", status("r2"));
    await page.clock.runFor(3000);
    await expect(card.locator(".chip")).toHaveText("sent");
    const clicked = (await shellRecord(page)).invokes.filter(([c]) => c === "flush_outbox");
    expect(clicked).toEqual([]);
  });
});

test.describe("the status line after a failed send (stand-in bridge)", () => {
  const failed = { id: "o-7", accountId: "work", status: "failed", attempts: 1, lastError: "SMTP transaction failed: 451 try later", createdAt: 1, updatedAt: 2, sentAt: 0 };
  const cases = [
    { action: "Retry", after: [{ ...failed, status: "sent", attempts: 2, lastError: "", sentAt: 3 }], line: "Sent o-7." },
    { action: "Remove", after: [], line: null },
  ];
  for (const { action, after, line } of cases) {
    test(`follows the message's outbox state after ${action}`, async ({ page }) => {
      await installStandInShell(page, {
        answers: {
          list_accounts: { ok: [{ id: "work", displayName: "Work", identity: "me@work.test" }] },
          list_mailboxes: { ok: [] },
          list_pending_operations: { ok: [] },
          list_outbox: { ok: [failed] },
          flush_outbox: { ok: { attempted: 1, sent: 1, failed: 0 } },
          delete_outbox_message: { ok: null },
        },
      });
      await page.goto(appUrl("/"));
      await expect(sidebar(page).getByRole("button", { name: /^Outbox/ })).toBeEnabled();
      await deliverEvent(page, "wrenbox-compose-sent", { outboxId: "o-7", attempted: 1, sent: 0, failed: 1, flushError: null });
      await expect(statusLine(page)).toHaveText("Queued o-7; failed, will retry.");

      await sidebar(page).getByRole("button", { name: /^Outbox/ }).click();
      const dialog = page.getByRole("dialog", { name: "Outbox" });
      const card = dialog.getByTestId("outbox-entry").filter({ hasText: "o-7" });
      await expect(card.locator(".chip")).toHaveText("failed, will retry");
      // Opening the outbox finds the message as the notice says: the line stays.
      await expect(statusLine(page)).toHaveText("Queued o-7; failed, will retry.");
      await setAnswer(page, "list_outbox", { ok: after });
      await card.getByRole("button", { name: action }).click();
      if (line === null) await expect(statusLine(page)).toHaveCount(0);
      else await expect(statusLine(page)).toHaveText(line);
    });
  }
});

test.describe("nested folders (stand-in bridge)", () => {
  test("show under their parents by their leaf names", async ({ page }) => {
    const box = (path: string, name: string) => ({ accountId: "work", hash: `h-${path}`, path, name, specialUsage: path === "INBOX" ? "Inbox" : "", subscribed: true, total: 1, unseen: 0 });
    await installStandInShell(page, {
      answers: {
        list_accounts: { ok: [{ id: "work", displayName: "Work", identity: "me@work.test" }] },
        list_mailboxes: { ok: [box("INBOX", "Inbox"), box("Receipts", "Receipts"), box("Archive", "Archive"), box("Archive/Receipts", "Receipts"), box("Archive/2026", "2026")] },
        list_threads: { ok: [] },
        list_pending_operations: { ok: [] },
      },
    });
    await page.goto(appUrl("/"));
    const items = sidebar(page).locator(".account-tree .sidebar-item");
    await expect(items.locator(".row-label")).toHaveText(["Inbox", "Receipts", "Archive", "Receipts", "2026"]);
    expect(await items.evaluateAll((rows) => rows.map((row) => [row.getAttribute("title"), row.getAttribute("data-depth")]))).toEqual([
      ["INBOX", "0"],
      ["Receipts", "0"],
      ["Archive", "0"],
      ["Archive/Receipts", "1"],
      ["Archive/2026", "1"],
    ]);
    const parent = (await items.nth(2).locator(".row-label").boundingBox())!;
    const child = (await items.nth(3).locator(".row-label").boundingBox())!;
    expect(child.x).toBeGreaterThan(parent.x);
  });

  test("open under their whole path; a level without mail only folds and unfolds", async ({ page }) => {
    const box = (path: string, name: string, selectable = true) =>
      ({ accountId: "work", hash: `h-${path}`, path, name, specialUsage: path === "INBOX" ? "Inbox" : "", subscribed: true, total: 0, unseen: 0, selectable });
    await installStandInShell(page, {
      answers: {
        list_accounts: { ok: [{ id: "work", displayName: "Work", identity: "me@work.test" }] },
        list_mailboxes: { ok: [box("INBOX", "INBOX"), box("Receipts", "Receipts"), box("Archive", "Archive"), box("Archive/Receipts", "Receipts"), box("Projects", "Projects", false), box("Projects/Q3", "Q3")] },
        list_threads: { ok: [] },
        list_pending_operations: { ok: [] },
      },
    });
    await page.goto(appUrl("/"));
    const tree = sidebar(page).locator(".account-tree");
    const title = threadList(page).locator(".list-title");
    await tree.locator('[title="Archive/Receipts"]').click();
    await expect(title).toHaveText("Archive/Receipts");
    await tree.locator('[title="Receipts"]').click();
    await expect(title).toHaveText("Receipts");

    const listedFor = async () => (await shellRecord(page)).invokes.filter(([c]) => c === "list_threads").map(([, a]) => a.mailbox);
    const projects = tree.locator('[title="Projects"]');
    const q3 = tree.locator('[title="Projects/Q3"]');
    await expect(projects).toHaveAttribute("aria-expanded", "true");
    await expect(q3).toBeVisible();
    await projects.click();
    await expect(projects).toHaveAttribute("aria-expanded", "false");
    await expect(q3).toHaveCount(0);
    // The open folder stays what it was, and nothing was listed for the level.
    await expect(title).toHaveText("Receipts");
    await expect(tree.locator('[aria-current="page"]')).toHaveAttribute("title", "Receipts");
    expect(await listedFor()).not.toContain("h-Projects");
    await projects.click();
    await expect(q3).toBeVisible();
    await q3.click();
    await expect(title).toHaveText("Projects/Q3");
    expect(await listedFor()).not.toContain("h-Projects");
  });
});

test.describe("the panes' scrollbars", () => {
  // Headless Chromium's scrollbars overlay the content, as WebKitGTK's do.
  test("with a GPU (a plain browser) they stay, and the list scrolls", async ({ page }) => {
    await openMainWindow(page);
    const list = threadList(page).locator(".thread-scroll");
    expect(await list.evaluate((pane) => getComputedStyle(pane).scrollbarWidth)).not.toBe("none");
    expect(await list.evaluate((pane) => pane.scrollHeight > pane.clientHeight)).toBe(true);
    const box = await list.boundingBox();
    if (!box) throw new Error("the thread list is not laid out");
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, 300);
    await expect.poll(() => list.evaluate((pane) => pane.scrollTop)).toBeGreaterThan(0);
  });

  // The shell makes them classic bars there (its own test shows them on its virtual X server);
  // the page hides none of them.
  test("in a window painted in software the panes keep them (stand-in bridge)", async ({ page }) => {
    await installStandInShell(page, {
      paintsInSoftware: true,
      answers: {
        list_accounts: { ok: [{ id: "work", displayName: "Work", identity: "me@work.test" }] },
        list_mailboxes: { ok: [{ accountId: "work", hash: "h-INBOX", path: "INBOX", name: "INBOX", specialUsage: "Inbox", subscribed: true, total: 0, unseen: 0 }] },
        list_threads: { ok: [] },
        list_pending_operations: { ok: [] },
      },
    });
    await page.goto(appUrl("/"));
    for (const pane of [threadList(page).locator(".thread-scroll"), sidebar(page).locator(".sidebar-nav")])
      expect(await pane.evaluate((element) => getComputedStyle(element).scrollbarWidth)).not.toBe("none");
  });
});
