import { expect, test } from "@playwright/test";
import { appUrl, sidebar, statusLine, threadList, threadRows } from "./app";
import { oneMessageDaemon } from "./oneMessage";
import { deliverEvent, holdCalls, installStandInShell, releaseHeld, setAnswer } from "./standInShell";

/** A call that found no daemon, in the form the desktop's bridge gives it. */
const NO_DAEMON = {
  error:
    'status: Unavailable, message: "failed to connect to all addresses; last error: UNKNOWN: ipv4:127.0.0.1:4477: ' +
    'Failed to connect to remote host: Connection refused", details: [], metadata: {}',
};

test("a folder opened while the daemon is away says so, and is listed once the desktop has started one again", async ({ page }) => {
  const daemon = oneMessageDaemon();
  await installStandInShell(page, { answers: daemon });
  await page.goto(appUrl("/"));
  await expect(threadRows(page)).toHaveCount(1);

  for (const command of ["list_mailboxes", "list_threads"]) await setAnswer(page, command, NO_DAEMON);
  await sidebar(page).locator(".account-tree .sidebar-item").first().click();
  await expect(threadList(page)).toContainText("This folder could not be read. The WrenBox daemon does not answer.");
  await expect(threadList(page)).not.toContainText("No messages");

  await deliverEvent(page, "wrenbox-daemon-restart", { state: "starting" });
  await expect(statusLine(page)).toHaveText("The mail service stopped; starting it again...");
  await expect(threadList(page)).toContainText("Waiting for the mail service to start again...");

  for (const command of ["list_mailboxes", "list_threads"]) await setAnswer(page, command, daemon[command]);
  await deliverEvent(page, "wrenbox-daemon-restart", { state: "started" });
  await expect(threadRows(page)).toHaveCount(1);
  await expect(statusLine(page)).toHaveCount(0);
});

/** A call the daemon took and did not answer within the desktop's deadline, in the bridge's form. */
const LATE_DAEMON = { error: 'status: DeadlineExceeded, message: "Deadline Exceeded", details: [], metadata: {}' };

test("a folder opened while the daemon takes calls and answers none is loading, then not read, never empty", async ({ page }) => {
  const daemon = oneMessageDaemon();
  await installStandInShell(page, { answers: daemon });
  await page.goto(appUrl("/"));
  await expect(threadRows(page)).toHaveCount(1);

  // The calls wait; when the desktop's deadline passes, each fails as not answered in time.
  await setAnswer(page, "list_threads", LATE_DAEMON);
  await holdCalls(page, "list_threads");
  await sidebar(page).locator(".account-tree .sidebar-item").first().click();
  await expect(threadList(page).getByRole("status")).toHaveText("Loading messages...");
  await expect(threadList(page)).not.toContainText("No messages");

  await releaseHeld(page, "list_threads", { thenAnswer: true });
  await expect(threadList(page)).toContainText("This folder could not be read. The WrenBox daemon did not answer in time.");
  await expect(threadList(page)).not.toContainText("No messages");

  // The daemon answers again: the next reload lists the folder.
  await setAnswer(page, "list_threads", daemon.list_threads);
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await expect(threadRows(page)).toHaveCount(1);
  await expect(statusLine(page)).toHaveCount(0);
});
