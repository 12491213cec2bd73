// Drives the main window of wrenbox-desktop for the remote-content test: run by the test
// hook after page_helpers.js, with window.__REMOTE__ giving the counting web server's
// address, the file in which it lists the paths it was asked for, and the paths the older
// mail's remote content loads once the reader asks for it. Each step waits until the shown
// mail's frame has settled (its document loaded, every image loaded or refused) and then
// reports what the server had seen; the server notes a request before answering it, so a
// request made by a settled document is in the list. The step that lets a mail's content
// load waits further, until each of those loads has ended in the frame: the loads that
// style sheets make begin only after the document has settled, and one counted late would
// read as a request of the next mail, whose content is blocked.
(async () => {
  const shell = window.__WRENBOX_SHELL__;
  const report = (line) => shell.call("test:report", { line });
  const { waitFor, text, withText, accountInbox } = pageHelpers();
  const { requests, pane, offer, frameDocument, settled, endedLoads } = mailFrameHelpers(shell, window.__REMOTE__.log);
  // The mail with this subject shown in its frame, from inline source (`inline`) or from
  // an address of its own, its document settled.
  const shown = (subject, inline) =>
    waitFor(`${subject} to settle`, () => {
      const document = frameDocument();
      return text(pane().querySelector(".message-subject")) === subject && document &&
        (document.URL === "about:srcdoc") === inline && document.body && settled(document);
    });
  // The requests the server has seen since it had seen `earlier`, counted, and named by
  // their paths when there are any.
  const newRequests = async (earlier) => {
    const since = (await requests()).slice(earlier.length);
    return `${since.length} new requests${since.length > 0 ? `: ${since.join(" ")}` : ""}`;
  };
  const open = (subject) => withText(".thread-row .thread-subject", subject).closest(".thread-row").querySelector(".thread-main").click();

  let step = "start";
  try {
    step = "newest";
    const { inbox } = await accountInbox();
    inbox.closest("button").click();
    await waitFor("the Inbox listing", () => withText(".thread-row .thread-subject", "Spring newsletter"));
    await shown("Weekly digest", true);
    await waitFor("the offer", offer);
    await report(`newest shown by itself: Weekly digest, ${(await requests()).length} requests, offer shown`);

    step = "inline document";
    // An inline document of the page's own, without any policy: only the shell stands
    // between its image and the server.
    const probe = document.createElement("iframe");
    probe.srcdoc = `<img src="${window.__REMOTE__.server}/unguarded/probe.gif">`;
    document.body.appendChild(probe);
    const image = await waitFor("the probe's image", () => {
      const inner = probe.contentDocument;
      return inner && inner.URL === "about:srcdoc" && settled(inner) && inner.images[0];
    });
    await report(`inline document without a policy: ${(await requests()).length} requests, ` +
      (image.naturalWidth === 0 ? "image refused" : "image loaded"));
    probe.remove();

    step = "older";
    open("Spring newsletter");
    await shown("Spring newsletter", true);
    await waitFor("the offer", offer);
    await report(`opened by a click: Spring newsletter, ${(await requests()).length} requests, offer shown`);

    step = "choice";
    offer().click();
    await shown("Spring newsletter", false);
    await waitFor("the pixel", () => frameDocument().getElementById("pixel").naturalWidth > 0);
    await waitFor("the remote content's loads to end", () => {
      const ended = endedLoads(frameDocument());
      return window.__REMOTE__.loads.every((path) => ended.includes(path));
    });
    const chosen = await requests();
    await report(`after the choice: ${[...new Set(chosen)].sort().join(" ")}`);

    step = "newest again";
    open("Weekly digest");
    await shown("Weekly digest", true);
    await waitFor("the offer", offer);
    await report(`newest again: offer shown, ${await newRequests(chosen)}`);

    step = "older again";
    open("Spring newsletter");
    await shown("Spring newsletter", true);
    await waitFor("the offer", offer);
    await report(`older again: offer shown, ${await newRequests(chosen)}`);
  } catch (failure) {
    await report(`failed at ${step}: ${failure}`);
    await report(`detail: ${text(pane())}`);
    await report(`requests: ${(await requests()).join(" ")}`);
  }
  await shell.call("window:close", {});
})();
