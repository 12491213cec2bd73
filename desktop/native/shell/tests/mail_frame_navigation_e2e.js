// Drives the main window of wrenbox-desktop for the frame-navigation test: run by the test
// hook after page_helpers.js, with window.__REMOTE__ giving the counting web server's
// address and the file in which it lists the paths it was asked for. The shown mail tries
// to leave for that server (a refresh in its head, its links, a form); at each step the
// script makes the mail try every way it can, then lets the page itself fetch a marker
// image from the server, and reports once the marker is in: by then a refresh the mail
// scheduled at its load has had its turn, and every request that reached the server is
// in the list.
(async () => {
  const shell = window.__WRENBOX_SHELL__;
  const report = (line) => shell.call("test:report", { line });
  const { waitFor, text, withText, accountInbox } = pageHelpers();
  const { requests, pane, offer, frameDocument, settled } = mailFrameHelpers(shell, window.__REMOTE__.log);
  // The mail in its frame, settled, from inline source or from an address of its own.
  const mailShown = (inline) => {
    const document = frameDocument();
    return document && document.getElementById("leave") && (document.URL === "about:srcdoc") === inline &&
      settled(document) && document;
  };
  let markers = 0;
  // The page's own request for a marker image, answered once the server has noted it.
  const marker = () =>
    new Promise((resolve) => {
      const image = new Image();
      image.onload = image.onerror = resolve;
      image.src = `${window.__REMOTE__.server}/marker/${(markers += 1)}.gif`;
    });
  // Every way the mail has to leave, tried by a reader's click on each link and a submission.
  const tryToLeave = (document) => {
    for (const link of document.querySelectorAll("a")) link.click();
    document.querySelector("form").requestSubmit();
  };
  const away = (paths) => paths.filter((path) => !path.startsWith("/marker/") && !path.startsWith("/images/"));
  // Where the frame is and what reached the server besides markers and the mail's images.
  const state = async (inline) => {
    await marker();
    const document = await waitFor("the mail to be shown again", () => mailShown(inline));
    const left = away(await requests());
    return `frame on ${inline ? "about:srcdoc" : document.URL.split(":")[0] + ":"}, ${left.length} navigations reached the server` +
      (left.length ? ` (${left.join(" ")})` : "");
  };

  let step = "start";
  try {
    step = "inline";
    const { inbox } = await accountInbox();
    inbox.closest("button").click();
    await waitFor("the mail", () => mailShown(true), 60000);
    await report(`shown: ${await state(true)}`);
    tryToLeave(frameDocument());
    await report(`links and form tried: ${await state(true)}`);

    step = "remote content";
    offer().click();
    await waitFor("the mail with its remote content", () => mailShown(false), 60000);
    await report(`after the choice: ${await state(false)}`);
    tryToLeave(frameDocument());
    await report(`links and form tried: ${await state(false)}`);
  } catch (failure) {
    await report(`failed at ${step}: ${failure}`);
    await report(`detail: ${text(pane())}`);
    await report(`requests: ${(await requests()).join(" ")}`);
  }
  await shell.call("window:close", {});
})();
