// Drives the main window for the end-to-end test of the words of an account's first
// Refresh: run in the main window by the test hook after page_helpers.js. The account was
// never synced and its server's INBOX holds thousands of messages, so the window reads the
// daemon's cache again (and finds the INBOX listed, counted ahead of its list) while the
// sync still stores them. Once no sync runs any more, it reports what the status line says.
(async () => {
  const shell = window.__WRENBOX_SHELL__;
  const report = (line) => shell.call("test:report", { line });
  const { waitFor, text, withText, labelled } = pageHelpers();
  const status = () => text(document.querySelector('[data-testid="status-line"]'));
  const tree = () => withText(".account-tree .account-header .row-label", "Wren").closest(".account-tree");
  const refresh = () => labelled("Refresh mailbox");

  let step = "start";
  try {
    step = "never synced";
    await waitFor("the account in the sidebar", () => withText(".account-tree .account-header .row-label", "Wren"));
    if (!tree().querySelector(".sidebar-children")) tree().querySelector(".account-header").click();
    await waitFor("the account's note", () => text(tree().querySelector(".sidebar-note")) === "No mailboxes");

    step = "first refresh";
    await waitFor("Refresh to be offered", () => refresh() && !refresh().disabled);
    refresh().click();
    await waitFor("the sync to start", () => refresh().disabled);
    await waitFor("every sync to end with a notice", () => !refresh().disabled && status().startsWith("Synced"), 200000);
    await report(`refreshed: ${status()}`);
  } catch (failure) {
    await report(`failed at ${step}: ${failure}`);
    await report(`status: ${status()}`);
  }
  await shell.call("window:close", {});
})();
