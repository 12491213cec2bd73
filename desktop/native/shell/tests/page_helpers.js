// Helpers for the pages of the desktop's end-to-end tests, put before each driving
// script. pageHelpers is self-contained: a driver may send its source to other windows.
function pageHelpers() {
  const waitFor = async (what, probe, limit = 30000) => {
    const end = Date.now() + limit;
    for (;;) {
      const value = await probe();
      if (value) return value;
      if (Date.now() > end) throw new Error("timed out waiting for " + what);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  };
  const text = (element) => (element ? element.textContent.trim() : "");
  const withText = (selector, wanted, root = document) =>
    Array.from(root.querySelectorAll(selector)).find((element) => text(element) === wanted) || null;
  const labelled = (label, root = document) => root.querySelector(`[aria-label="${label}"]`);
  // A form control changed the way a user's edit changes it, so the page's handlers see it.
  const setValue = (element, value) => {
    const prototype = Object.getPrototypeOf(element);
    Object.getOwnPropertyDescriptor(prototype, "value").set.call(element, value);
    element.dispatchEvent(new Event(element instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
  };
  // The test account's tree in the main window's sidebar, opened, and its Inbox entry.
  const accountInbox = async () => {
    const account = await waitFor("the account in the sidebar", () => withText(".account-tree .account-header .row-label", "Wren"));
    const tree = account.closest(".account-tree");
    if (tree.querySelectorAll(".sidebar-item").length === 0) tree.querySelector(".account-header").click();
    const inbox = await waitFor("the account's Inbox", () => withText(".sidebar-item .row-label", "INBOX", tree));
    return { account, tree, inbox };
  };
  return { waitFor, text, withText, labelled, setValue, accountInbox };
}

// The shown mail's side of the remote-content tests: the paths the counting web server
// noted (from the file `log` it keeps them in), the message pane, its offer of remote
// content, the mail frame's document, whether a document has settled (loaded, and every
// image loaded or refused), and the paths of the web loads a document has ended, style
// sheets' own loads (imports, backgrounds) among them.
function mailFrameHelpers(shell, log) {
  const { withText } = pageHelpers();
  const requests = async () => String(await shell.call("test:read_file", { path: log })).split("\n").filter(Boolean);
  const pane = () => document.querySelector(".detail-pane") || document.createElement("section");
  const offer = () => withText(".detail-pane button", "Load remote content");
  const frameDocument = () => {
    const frame = pane().querySelector(".message-body iframe");
    return frame ? frame.contentDocument : null;
  };
  const settled = (document) =>
    document && document.readyState === "complete" && Array.from(document.images).every((image) => image.complete);
  const endedLoads = (document) =>
    document && document.defaultView
      ? document.defaultView.performance.getEntriesByType("resource").map((entry) => new URL(entry.name).pathname)
      : [];
  return { requests, pane, offer, frameDocument, settled, endedLoads };
}
