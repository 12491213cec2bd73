// Driving script of desktop_open_html.sh, run by the desktop's test hook after
// page_helpers.js, with window.__PROBE__ = { big, small, runs }: the subjects of the large
// HTML mail and of a small one beside it, and how often to open the large one. Each run
// shows the small mail, then clicks the large one and reports, in milliseconds from the
// click, when the pane first said it was loading, when the message's header showed, when
// its frame first showed the top of the mail and when it held the whole mail at its own
// height, and the page's marks of the mail's work; then the bare get_message round trip
// of the same mail, without any view.
(async () => {
  const shell = window.__WRENBOX_SHELL__;
  const report = (line) => shell.call("test:report", { line });
  const { waitFor, text, withText, accountInbox } = pageHelpers();
  const { big, small, runs } = window.__PROBE__;
  const pane = () => document.querySelector(".detail-pane") || document.createElement("section");
  const subjectShown = () => text(pane().querySelector(".message-subject"));
  // The listing may be drawn anew between two looks at it: a row is looked for until it is there.
  const clickRow = async (subject) => {
    const row = await waitFor(`the row of ${subject}`, () => withText(".thread-row .thread-subject", subject)?.closest(".thread-row"));
    row.querySelector(".thread-main").click();
  };
  // The mail's frame, once it holds the new mail's document at a height of its own:
  // its top is readable. The whole mail is shown once the document is complete and the
  // frame is as tall as what it holds.
  const frameShowing = () => {
    const frame = pane().querySelector(".message-body iframe");
    const inner = frame && frame.contentDocument;
    const height = frame ? parseInt(frame.style.height, 10) : 0;
    return inner && inner.URL !== "about:blank" && inner.body && height > 1 ? { inner, height } : null;
  };
  const wholeShown = () => {
    const showing = frameShowing();
    return showing !== null && showing.inner.readyState === "complete" && showing.height >= showing.inner.documentElement.scrollHeight - 1;
  };
  // Checked on every animation frame from the click until the whole mail shows: the
  // first time the page could show each stage.
  const stages = (start) =>
    new Promise((resolve) => {
      const seen = {};
      const check = () => {
        const now = performance.now() - start;
        if (seen.loading === undefined && /loading/i.test(text(pane().querySelector(".detail-empty, .detail-loading, .html-frame-loading")))) seen.loading = now;
        if (seen.header === undefined && subjectShown() === big) seen.header = now;
        if (seen.header !== undefined && seen.top === undefined && frameShowing()) seen.top = now;
        if (seen.top !== undefined && wholeShown()) resolve({ ...seen, shown: now });
        else requestAnimationFrame(check);
      };
      check();
    });
  const round = (ms) => Math.round(ms);
  try {
    const { inbox } = await accountInbox();
    inbox.closest("button").click();
    await waitFor("the Inbox listing", () => withText(".thread-row .thread-subject", big) && withText(".thread-row .thread-subject", small));
    for (let i = 1; i <= runs; i += 1) {
      await clickRow(small);
      await waitFor("the small mail", () => subjectShown() === small, 120000);
      const start = performance.now();
      await clickRow(big);
      const seen = await stages(start);
      await report(`open ${i}: header ${round(seen.header)} ms, top of the mail ${round(seen.top)} ms, whole mail ${round(seen.shown)} ms, ` +
        (seen.loading === undefined ? "no loading state" : `loading state at ${round(seen.loading)} ms`));
      // Where the time went: the page's own marks of the mail's work (a build without them shows none).
      await new Promise((resolve) => setTimeout(resolve, 3000));
      const marks = performance.getEntriesByType("mark").filter((mark) => mark.name.startsWith("wrenbox:mail-") && mark.startTime >= start);
      if (marks.length > 0) await report(`   marks: ${marks.map((mark) => `${mark.name.slice(13)} ${round(mark.startTime - start)}`).join(", ")}`);
    }
    const threads = await shell.invoke("list_threads", { accountId: "wren", mailbox: "INBOX", limit: 10, offset: 0, query: null });
    const thread = threads.find((t) => t.latest?.subject === big);
    const messages = await shell.invoke("get_thread", { accountId: "wren", threadId: thread.threadId, mailbox: "INBOX" });
    const start = performance.now();
    const detail = await shell.invoke("get_message", { accountId: "wren", envelopeHash: messages[0].envelopeHash });
    await report(`get_message alone: ${round(performance.now() - start)} ms for ${detail.bodyHtml.length} characters of HTML`);
  } catch (failure) {
    await report(`failed: ${failure}`);
  }
  await shell.call("window:close", {});
})();
