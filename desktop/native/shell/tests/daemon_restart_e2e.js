// Drives the main window while the daemon the window started is ended by its pid: run in
// the main window by the test hook after page_helpers.js, with window.__RESTART__ naming the
// mail's subject and the file the test writes once it has ended the daemon. The window lists
// the account's INBOX, waits for that end, then opens the Inbox of all accounts, whose list
// only a daemon can give, and reports one line per step through test:report.
(async () => {
  const shell = window.__WRENBOX_SHELL__;
  const report = (line) => shell.call("test:report", { line });
  const { waitFor, text, withText, accountInbox } = pageHelpers();
  const { subject, ended } = window.__RESTART__;
  const status = () => text(document.querySelector('[data-testid="status-line"]'));
  const listed = (title) => text(document.querySelector(".list-title")) === title &&
    Array.from(document.querySelectorAll(".thread-row .thread-subject")).some((element) => text(element) === subject);
  // Every text the status line shows, however briefly.
  const said = new Set();
  new MutationObserver(() => status() && said.add(status()))
    .observe(document.body, { subtree: true, childList: true, characterData: true });

  let step = "start";
  try {
    step = "listed";
    const { inbox } = await accountInbox();
    inbox.closest("button").click();
    await waitFor("the INBOX listing", () => listed("INBOX"), 120000);
    await report("listed INBOX");

    step = "ended";
    await waitFor("the daemon to be ended", async () => String(await shell.call("test:read_file", { path: ended })) !== "", 240000);

    step = "listed again";
    withText(".sidebar-select .row-label", "Inbox").closest("button").click();
    await waitFor("the Inbox listing from a daemon that answers again", () => listed("Inbox"), 180000);
    await waitFor("the status line to be clear", () => status() === "", 30000);
    await report("listed Inbox");
    await report(`said ${[...said].filter((line) => line.includes("mail service")).join(" | ")}`);
  } catch (failure) {
    await report(`failed at ${step}: ${failure}`);
    await report(`status: ${status()}`);
    await report(`list: ${text(document.querySelector(".thread-scroll"))}`);
  }
  await shell.call("window:close", {});
})();
