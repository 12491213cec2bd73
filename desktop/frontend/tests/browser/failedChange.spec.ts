import { expect, test, type Page } from "@playwright/test";
import { appUrl, detailPane, sidebar, statusLine, threadRows } from "./app";
import { oneMessageDaemon } from "./oneMessage";
import { installStandInShell, setAnswer, shellRecord } from "./standInShell";

function failedFlagUpdate(lastError: string, finalFailure: boolean) {
  return {
    id: "op-1", accountId: "acme", kind: "set_flags", status: "failed", sourceMailboxHash: "101", destinationMailbox: "",
    destinationMailboxHash: "", envelopeHash: "9001", seen: null, flagged: true, attempts: 3, maxAttempts: 3, lastError,
    createdAt: 1, updatedAt: 2, nextAttemptAt: 0, completedAt: 2, finalFailure,
  };
}

test.describe("a queued change that the daemon gave up on", () => {
  for (const { name, lastError, finalFailure, line, remedy } of [
    {
      name: "its message is gone from the server",
      lastError: "Setting IMAP flags failed: Message UID 6 is no longer on the server",
      finalFailure: true,
      line: "This message is no longer in Inbox; it was moved or deleted elsewhere.",
      remedy: "Dismiss",
    },
    {
      name: "the daemon will never make it",
      lastError: "Setting IMAP flags failed: the mailbox was renumbered on the server; the change was not applied",
      finalFailure: true,
      line: "Flag update was not made and cannot be retried: the mailbox was renumbered on the server.",
      remedy: "Dismiss",
    },
    {
      name: "the folder does not allow it",
      lastError: "Setting IMAP flags failed: this folder does not let you star messages",
      finalFailure: true,
      line: "Flag update was not made and cannot be retried: this folder does not let you star messages.",
      remedy: "Dismiss",
    },
    {
      name: "the server refused it",
      lastError: "Setting IMAP flags failed: NO [SERVERBUG] Internal error",
      finalFailure: false,
      line: "Flag update failed after 3 attempts: Setting IMAP flags failed: NO [SERVERBUG] Internal error.",
      remedy: "Retry failed change",
    },
  ]) {
    test(`${name}: "${line}" with ${remedy} alone`, async ({ page }) => {
      await installStandInShell(page, { answers: { ...oneMessageDaemon(), set_message_flags: { ok: { operationId: "op-1" } } } });
      await page.goto(appUrl("/"));
      await expect(threadRows(page)).toHaveCount(1);
      await setAnswer(page, "list_pending_operations", { ok: [failedFlagUpdate(lastError, finalFailure)] });
      await threadRows(page).first().getByRole("button", { name: "Star message" }).click();

      await expect(statusLine(page)).toHaveText(line);
      const offered = sidebar(page).getByRole("button", { name: remedy });
      await expect(offered).toBeVisible();
      const other = remedy === "Dismiss" ? "Retry failed change" : "Dismiss";
      await expect(sidebar(page).getByRole("button", { name: other })).toHaveCount(0);
      if (remedy !== "Dismiss") return;
      await offered.click();
      await expect(statusLine(page)).toHaveCount(0);
      await expect(offered).toHaveCount(0);
    });
  }
});

test.describe("a Delete the server refuses for good", () => {
  // What the daemon records when the folder may be read but not changed: the user's words
  // first, the server's own answer after them.
  const lastError =
    "IMAP copy/move failed: this folder does not let you move messages out of it; the server answered UID MOVE with " +
    "NO [NOPERM] Permission denied (0.001 + 0.000 secs).";
  const failedMove = {
    id: "op-1", accountId: "acme", kind: "move_message", status: "failed", sourceMailboxHash: "101", destinationMailbox: "Trash",
    destinationMailboxHash: "102", envelopeHash: "9001", seen: null, flagged: null, attempts: 1, maxAttempts: 3, lastError,
    createdAt: 1, updatedAt: 2, nextAttemptAt: 0, completedAt: 2, finalFailure: true,
  };

  test("the status line says the move failed and why, Dismiss alone is offered, and the message is back", async ({ page }) => {
    const daemon = oneMessageDaemon();
    const inbox = (daemon.list_mailboxes as { ok: unknown[] }).ok[0];
    const trash = { accountId: "acme", hash: "102", path: "Trash", name: "Trash", specialUsage: "Trash", subscribed: true, total: 0, unseen: 0 };
    await installStandInShell(page, {
      answers: { ...daemon, list_mailboxes: { ok: [inbox, trash] }, move_message: { ok: { operationId: "op-1" } } },
    });
    await page.goto(appUrl("/"));
    await threadRows(page).first().locator(".thread-main").click();
    await setAnswer(page, "list_pending_operations", { ok: [failedMove] });
    await detailPane(page).getByRole("button", { name: "Delete message" }).click();

    await expect(statusLine(page)).toHaveText(
      "Message move was not made and cannot be retried: this folder does not let you move messages out of it; " +
        "the server answered UID MOVE with NO [NOPERM] Permission denied (0.001 + 0.000 secs).",
    );
    await expect(sidebar(page).getByRole("button", { name: "Dismiss" })).toBeVisible();
    await expect(sidebar(page).getByRole("button", { name: "Retry failed change" })).toHaveCount(0);
    await expect(threadRows(page)).toHaveCount(1);
    // Dismissed, the failure leaves nothing behind that calls the move queued.
    await sidebar(page).getByRole("button", { name: "Dismiss" }).click();
    await expect(statusLine(page)).toHaveCount(0);
  });
});

test.describe("several queued changes the daemon gave up on", () => {
  // What the daemon records while the accounts file is half edited: every change fails alike.
  const refused = "Reading `accounts.toml` failed: expected `=`";
  const change = (id: string, kind: string, status: string, lastError = "", finalFailure = false) => ({
    ...failedFlagUpdate(lastError, finalFailure), id, kind, status, attempts: status === "failed" ? 3 : 0,
  });

  /** The window follows the given queued changes, which the daemon then reports as given. */
  async function followed(page: Page, queued: ReturnType<typeof change>[], reported: ReturnType<typeof change>[]) {
    await installStandInShell(page, {
      answers: {
        ...oneMessageDaemon(),
        list_pending_operations: { ok: queued },
        retry_pending_operation: { ok: { ...queued[0], status: "queued" } },
      },
    });
    await page.goto(appUrl("/"));
    await expect(sidebar(page).getByTestId("pending-line")).toHaveText(`${queued.length} server changes pending`);
    await setAnswer(page, "list_pending_operations", { ok: reported });
  }

  async function retried(page: Page): Promise<unknown[]> {
    return (await shellRecord(page)).invokes.filter(([command]) => command === "retry_pending_operation").map(([, args]) => args.operationId);
  }

  test("two stars and an archive: all three are counted, and Retry sends each", async ({ page }) => {
    const ids = ["op-1", "op-2", "op-3"];
    const kinds = ["set_flags", "set_flags", "move_message"];
    await followed(
      page,
      ids.map((id, i) => change(id, kinds[i], "queued")),
      ids.map((id, i) => change(id, kinds[i], "failed", refused)),
    );
    await expect(sidebar(page).getByTestId("failed-line")).toHaveText("3 server changes failed");
    await expect(statusLine(page)).toHaveText(`Message move failed after 3 attempts: ${refused}.`);
    await expect(sidebar(page).getByRole("button", { name: "Dismiss" })).toHaveCount(0);

    // Mended, the daemon takes each change again.
    await setAnswer(page, "list_pending_operations", { ok: [] });
    await sidebar(page).getByRole("button", { name: "Retry failed changes" }).click();
    await expect(statusLine(page)).toHaveText("3 server changes queued for retry.");
    expect(await retried(page)).toEqual(ids);
    await expect(sidebar(page).getByTestId("failed-line")).toHaveCount(0);
    await expect(sidebar(page).getByRole("button", { name: /Retry/ })).toHaveCount(0);
  });

  test("a star a retry can mend and one it cannot: Retry sends the first, Dismiss clears the second", async ({ page }) => {
    await followed(
      page,
      [change("op-1", "set_flags", "queued"), change("op-2", "set_flags", "queued")],
      [
        change("op-1", "set_flags", "failed", refused),
        change("op-2", "set_flags", "failed", "Setting IMAP flags failed: this folder does not let you star messages", true),
      ],
    );
    await expect(sidebar(page).getByTestId("failed-line")).toHaveText("2 server changes failed");
    await expect(statusLine(page)).toHaveText("Flag update was not made and cannot be retried: this folder does not let you star messages.");

    await setAnswer(page, "list_pending_operations", { ok: [] });
    await sidebar(page).getByRole("button", { name: "Retry failed change" }).click();
    await expect(statusLine(page)).toHaveText("Flag update queued for retry.");
    expect(await retried(page)).toEqual(["op-1"]);
    await expect(sidebar(page).getByTestId("failed-line")).toHaveText("1 server change failed");

    await sidebar(page).getByRole("button", { name: "Dismiss" }).click();
    await expect(sidebar(page).getByTestId("failed-line")).toHaveCount(0);
    await expect(sidebar(page).getByRole("button", { name: "Dismiss" })).toHaveCount(0);
    expect(await retried(page)).toEqual(["op-1"]);
  });
});

test.describe("a Retry the daemon refuses for good", () => {
  // The bridge's form of the real daemon's refusals.
  const bridged = (code: string, message: string) => `status: ${code}, message: "${message}", details: [], metadata: {}`;
  const retryable = failedFlagUpdate("Setting IMAP flags failed: NO [SERVERBUG] Internal error", false);

  for (const { name, refusal, reported, line, remedy } of [
    {
      name: "its folder was renumbered",
      refusal: bridged("FailedPrecondition", "Pending operation `op-1` cannot be retried: the mailbox was renumbered on the server; the change was not applied"),
      reported: [] as unknown[],
      line: "Flag update was not made and cannot be retried: the mailbox was renumbered on the server.",
      remedy: "Dismiss",
    },
    {
      name: "another client retried it and it went through",
      refusal: bridged("FailedPrecondition", "Only failed operations can be retried; `op-1` is succeeded"),
      reported: [{ ...retryable, status: "succeeded", lastError: "", attempts: 1 }] as unknown[],
      line: null,
      remedy: null,
    },
  ]) {
    test(`${name}: ${line === null ? "the failure goes" : `"${line}" with Dismiss alone`}`, async ({ page }) => {
      await installStandInShell(page, {
        answers: { ...oneMessageDaemon(), set_message_flags: { ok: { operationId: "op-1" } }, retry_pending_operation: { error: refusal } },
      });
      await page.goto(appUrl("/"));
      await expect(threadRows(page)).toHaveCount(1);
      await setAnswer(page, "list_pending_operations", { ok: [retryable] });
      await threadRows(page).first().getByRole("button", { name: "Star message" }).click();
      const retry = sidebar(page).getByRole("button", { name: "Retry failed change" });
      await expect(retry).toBeVisible();

      await setAnswer(page, "list_pending_operations", { ok: reported });
      await retry.click();
      await expect(retry).toHaveCount(0);
      if (remedy === null) {
        await expect(sidebar(page).getByTestId("failed-line")).toHaveCount(0);
        await expect(sidebar(page).getByRole("button", { name: "Dismiss" })).toHaveCount(0);
        await expect(statusLine(page)).toHaveCount(0);
        return;
      }
      await expect(statusLine(page)).toHaveText(line!);
      await sidebar(page).getByRole("button", { name: remedy }).click();
      await expect(sidebar(page).getByTestId("failed-line")).toHaveCount(0);
      await expect(statusLine(page)).toHaveCount(0);
    });
  }
});
