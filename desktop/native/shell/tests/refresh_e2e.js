// Drives the main window for the end-to-end test of what a Refresh and an open bring: run
// in the main window by the test hook after page_helpers.js, with window.__REFRESH__
// naming the file the test writes once another client has put mail into Travel. The
// account was never synced: a Refresh of the Inbox of all accounts syncs it. Travel, once
// synced, gets new mail from that other client; one Refresh in the INBOX counts it, and
// Travel opened lists it without a second click. One line per step through test:report.
(async () => {
  const shell = window.__WRENBOX_SHELL__;
  const report = (line) => shell.call("test:report", { line });
  const { waitFor, text, withText, labelled } = pageHelpers();
  const { delivered } = window.__REFRESH__;
  const status = () => text(document.querySelector('[data-testid="status-line"]'));
  const subjects = () => Array.from(document.querySelectorAll(".thread-row .thread-subject")).map(text);
  const tree = () => withText(".account-tree .account-header .row-label", "Wren").closest(".account-tree");
  const folder = (label) => withText(".sidebar-item .row-label", label, tree());
  const refresh = () => labelled("Refresh mailbox");

  let step = "start";
  try {
    step = "never synced";
    await waitFor("the account in the sidebar", () => withText(".account-tree .account-header .row-label", "Wren"));
    if (!tree().querySelector(".sidebar-children")) tree().querySelector(".account-header").click();
    await waitFor("the account's note", () => text(tree().querySelector(".sidebar-note")) === "No mailboxes");
    await report(`${text(document.querySelector(".list-title"))}: ${text(tree().querySelector(".sidebar-note"))}`);

    step = "first refresh";
    await waitFor("Refresh to be offered", () => refresh() && !refresh().disabled);
    refresh().click();
    await waitFor("the account's Inbox", () => folder("INBOX") && subjects().includes("Harbour walk on Saturday"), 120000);
    await waitFor("the sync's notice", () => status().startsWith("Synced"), 60000);
    await report(`refreshed: ${status()} | ${subjects().join(" | ")}`);

    step = "travel synced";
    folder("Travel").closest("button").click();
    await waitFor("Travel's first listing", () => text(document.querySelector(".list-title")) === "Travel" &&
      subjects().includes("Hotel booking confirmed"), 120000);
    await waitFor("Travel's sync to end", () => !refresh().disabled, 120000);
    folder("INBOX").closest("button").click();
    await waitFor("the INBOX listing", () => text(document.querySelector(".list-title")) === "INBOX" &&
      subjects().includes("Harbour walk on Saturday"));
    await report("ready for delivery");

    step = "delivered";
    await waitFor("the other client's delivery", async () => String(await shell.call("test:read_file", { path: delivered })) !== "", 240000);
    await waitFor("Refresh to be offered", () => !refresh().disabled, 60000);
    refresh().click();
    const travelCount = () => text(folder("Travel").closest("button").querySelector(".count-badge"));
    await waitFor("Travel's count", () => travelCount() === "1", 120000);
    await report(`counted: Travel ${travelCount()} unread`);

    step = "opened";
    folder("Travel").closest("button").click();
    await waitFor("the counted message in Travel's list", () => text(document.querySelector(".list-title")) === "Travel" &&
      subjects().includes("Your train tickets"), 120000);
    await report(`opened: ${subjects().join(" | ")}`);
  } catch (failure) {
    await report(`failed at ${step}: ${failure}`);
    await report(`status: ${status()}`);
    await report(`list: ${subjects().join(" | ")}`);
  }
  await shell.call("window:close", {});
})();
