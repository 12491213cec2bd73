// Drives the real windows of wrenbox-desktop for the end-to-end test: run in the main
// window by the test hook after page_helpers.js, with window.__E2E_SCREENSHOTS__ naming
// the folder for the window snapshots. It acts as a user would (clicks, a changed list
// choice) and reports one line per step through test:report; the test compares the lines
// and checks the mail servers and the accounts file itself. Every wait polls a condition
// up to a deadline.
(async () => {
  const shell = window.__WRENBOX_SHELL__;
  const report = (line) => shell.call("test:report", { line });
  const { waitFor, text, withText, labelled, accountInbox } = pageHelpers();

  // Runs `step` (an async function, given the helpers) in another window and answers its
  // result. The window may still be loading: the script is sent again until the page,
  // once ready, has taken it; each run is taken at most once.
  const answers = new Map();
  await shell.listen("e2e-answer", (event) => answers.get(event.payload.id)?.(event.payload));
  let nextRun = 1;
  const inWindow = async (label, step, limit = 30000) => {
    const id = nextRun++;
    const answered = new Promise((resolve) => answers.set(id, resolve));
    const script = `(() => {
      if (!window.__WRENBOX_SHELL__ || document.readyState !== "complete" || window.__e2eTaken${id}) return;
      window.__e2eTaken${id} = true;
      (async () => {
        let answer;
        try { answer = { id: ${id}, ok: true, value: await (${step.toString()})((${pageHelpers.toString()})()) }; }
        catch (failure) { answer = { id: ${id}, ok: false, value: String(failure) }; }
        await window.__WRENBOX_SHELL__.call("event:emit_to", { target: "main", event: "e2e-answer", payload: answer });
      })();
    })();`;
    const end = Date.now() + limit;
    for (;;) {
      await shell.call("test:exec", { label, script });
      const answer = await Promise.race([answered, new Promise((resolve) => setTimeout(() => resolve(null), 250))]);
      if (answer) {
        if (!answer.ok) throw new Error(`in ${label}: ${answer.value}`);
        return answer.value;
      }
      if (Date.now() > end) throw new Error(`window ${label} did not run its step`);
    }
  };
  const windows = () => shell.call("window:get_all_windows", {});
  const snapshot = async (label, name) => {
    const size = await shell.call("test:snapshot", { label, path: `${window.__E2E_SCREENSHOTS__}/${name}.png` });
    await report(`snapshot ${name} ${size.width}x${size.height}`);
  };

  const subject = "Harbour walk on Saturday";
  let step = "start";
  try {
    step = "accounts";
    const { account, tree, inbox } = await accountInbox();
    await report(`account ${text(account)} ${text(tree.querySelector(".account-header .row-subtitle"))}`);

    step = "inbox";
    inbox.closest("button").click();
    await waitFor("the Inbox listing", () => text(document.querySelector(".list-title")) === "INBOX" &&
      withText(".thread-row .thread-subject", subject));
    const subjects = Array.from(document.querySelectorAll(".thread-row .thread-subject")).map(text);
    await report(`inbox ${text(document.querySelector(".list-unread"))}: ${subjects.join(" | ")}`);

    step = "read";
    const row = () => withText(".thread-row .thread-subject", subject).closest(".thread-row");
    row().querySelector(".thread-main").click();
    const pane = document.querySelector(".detail-pane");
    // The body is shown as plain text or, when the daemon gives an HTML body, in its frame.
    const body = () => {
      const frame = pane.querySelector(".message-body iframe");
      if (frame) return text(frame.contentDocument && frame.contentDocument.body);
      // The plain-text layout breaks lines with <br>, which only the rendered text shows.
      const plain = pane.querySelector(".message-body");
      return plain ? plain.innerText.trim() : "";
    };
    await waitFor("the message", () => text(pane.querySelector(".message-subject")) === subject && body().includes("lighthouse"));
    await report(`read ${text(pane.querySelector(".message-from"))}: ${subject}: ${body().replace(/\s*\n\s*/g, " / ")}`);

    step = "star";
    labelled("Star message", row()).click();
    await waitFor("the star", () => labelled("Unstar message", row()));
    await report("starred");
    // The pending line follows the queued changes until the daemon has replayed them.
    await waitFor("the changes to reach the server", () => !document.querySelector('[data-testid="pending-line"]'), 60000);
    const retry = withText(".sidebar-foot button", "Retry failed change");
    await report(retry ? `change failed: ${text(document.querySelector('[data-testid="status-line"]'))}` : "changes done");

    step = "reply";
    const before = await windows();
    labelled("Reply to message", pane).click();
    const compose = await waitFor("the compose window",
      async () => (await windows()).find((label) => label.startsWith("compose-") && !before.includes(label)));
    const form = await inWindow(compose, async ({ waitFor, text, setValue }) => {
      const to = await waitFor("the reply form", () => document.querySelector("#compose-to"));
      const body = document.querySelector("#compose-body");
      setValue(body, "Ten is fine. See you there!\n\n" + body.value);
      return `${text(document.querySelector(".compose-heading"))} | ${document.querySelector("#compose-from").value} | ` +
        `${to.value} | ${document.querySelector("#compose-subject").value}`;
    });
    await report(`compose ${form}`);
    await snapshot(compose, "compose");
    await inWindow(compose, async ({ waitFor }) => {
      const send = await waitFor("Send", () => document.querySelector('.compose-form button[type="submit"]:not([disabled])'));
      send.click();
      return null;
    });
    await waitFor("the sent notice", () => /^(Sent|Queued) /.test(text(document.querySelector('[data-testid="status-line"]'))), 60000);
    const notice = text(document.querySelector('[data-testid="status-line"]')).replace(/[0-9a-f]{8}-[0-9a-f-]{27}/, "<id>");
    await report(`sent ${notice}`);
    await waitFor("the compose window to close", async () => !(await windows()).includes(compose));
    await report("compose closed");
    await snapshot("main", "main");

    step = "settings";
    withText(".sidebar-settings-button", "Settings").click();
    await waitFor("the settings window", async () => (await windows()).includes("settings"));
    const held = await inWindow("settings", async ({ waitFor, text }) => {
      const select = await waitFor("the fetch interval", () => document.querySelector(".wrenbox-fetch-settings select:not([disabled])"));
      const row = await waitFor("the account row", () => document.querySelector(".wrenbox-account-table tbody tr td:nth-child(2)")?.parentElement);
      return `${Array.from(row.cells).map(text).join(" | ")} | ${select.selectedOptions[0].textContent}`;
    });
    await report(`settings ${held}`);
    const changed = await inWindow("settings", async ({ waitFor, setValue }) => {
      const select = document.querySelector(".wrenbox-fetch-settings select");
      setValue(select, "600");
      await waitFor("the saved interval", () => !select.disabled && select.value === "600" &&
        !document.querySelector(".wrenbox-fetch-settings .spinner"));
      const error = document.querySelector('.wrenbox-settings-message[role="alert"]');
      return error ? `error ${error.textContent}` : select.selectedOptions[0].textContent;
    });
    await report(`interval ${changed}`);
    await snapshot("settings", "settings");
    await shell.call("window:close", { label: "settings" });
  } catch (failure) {
    await report(`failed at ${step}: ${failure}`);
    await report(`detail: ${text(document.querySelector(".detail-pane"))}`);
    await report(`status: ${text(document.querySelector('[data-testid="status-line"]'))}`);
    for (const label of await windows()) if (label !== "main") await shell.call("window:close", { label });
  }
  await shell.call("window:close", {});
})();
