// Driving script of desktop_open_html.sh, run by the desktop's test hook after
// page_helpers.js, with window.__PROBE__ = { bigs, small, runs, moves }: the subjects of the
// large HTML mails and of a small one beside them, how often to open each large one, and the
// log of the pointer moves pointer_moves.py sends over the window. Each run shows the small
// mail, then clicks a large one and reports, in milliseconds from the click, when the pane
// first said it was loading, when the message's header showed, when its frame first showed
// the top of the mail and when it held what it shows of the mail at its own height, and the
// longest a pointer move sent meanwhile waited for the page to handle it; then the page's
// marks of the mail's work. Last, the bare get_message round trip of each large mail.
(async () => {
  const shell = window.__WRENBOX_SHELL__;
  const report = (line) => shell.call("test:report", { line });
  const { waitFor, text, withText, accountInbox } = pageHelpers();
  const { bigs, small, runs, moves } = window.__PROBE__;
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
  // The pointer moves the page handled: their place, which numbers them (as
  // pointer_moves.py does), and when. Moves over the window come here however busy the page
  // is, only late; the mail's frame is kept out of their way.
  const WIDTH = 200, HEIGHT = 400, LEFT = 20, TOP = 200;
  const handled = [];
  window.addEventListener("mousemove", (event) => {
    handled.push({ mod: (event.screenY - TOP) * WIDTH + (event.screenX - LEFT), at: performance.timeOrigin + performance.now() });
  }, { capture: true, passive: true });
  // The longest a move sent between two times waited for the page: until the page handled
  // it or a later move (moves sent while the page is busy arrive as the latest of them).
  const longestWait = async (from, to) => {
    const sent = String(await shell.call("test:read_file", { path: moves })).split("\n").filter(Boolean)
      .map((line) => line.split(" ").map(Number)).map(([seq, at]) => ({ seq, at }))
      .filter((move) => move.at >= from - 1000 && move.at <= to + 3000);
    const byPlace = new Map();
    for (const move of sent) byPlace.set(move.seq % (WIDTH * HEIGHT), [...(byPlace.get(move.seq % (WIDTH * HEIGHT)) ?? []), move]);
    // A handled move is the latest move sent to its place before the page handled it.
    const answers = handled.filter(({ at }) => at >= from).map(({ mod, at }) => {
      const move = (byPlace.get(mod) ?? []).filter((m) => m.at <= at).pop();
      return move ? { seq: move.seq, at } : null;
    }).filter(Boolean).sort((x, y) => x.seq - y.seq);
    let longest = 0, count = 0, next = 0;
    for (const move of sent) {
      if (move.at < from || move.at > to) continue;
      while (next < answers.length && answers[next].seq < move.seq) next += 1;
      if (next === answers.length) return { longest: Infinity, count };
      count += 1;
      longest = Math.max(longest, answers[next].at - move.at);
    }
    return { longest, count };
  };
  // Checked on every animation frame from the click until the mail shows: the first time
  // the page could show each stage.
  // Meanwhile a message posted to itself, one task after another, finds the stretches the
  // page's thread was taken (longer than 50 ms), for where the input waited.
  const busyStretches = (start, until) => {
    const stretches = [];
    const channel = new MessageChannel();
    let last = performance.now();
    channel.port1.onmessage = () => {
      const now = performance.now();
      if (now - last > 50) stretches.push([Math.round(last - start), Math.round(now - last)]);
      last = now;
      if (!until.done) channel.port2.postMessage(null);
    };
    channel.port2.postMessage(null);
    return stretches;
  };
  const stages = (big, start) =>
    new Promise((resolve) => {
      const seen = {};
      const until = { done: false };
      const stretches = busyStretches(start, until);
      const check = () => {
        const now = performance.now() - start;
        if (seen.loading === undefined && /loading/i.test(text(pane().querySelector(".detail-empty, .detail-loading, .html-frame-loading")))) seen.loading = now;
        if (seen.header === undefined && subjectShown() === big) seen.header = now;
        if (seen.header !== undefined && seen.top === undefined && frameShowing()) seen.top = now;
        if (seen.top !== undefined && wholeShown()) {
          until.done = true;
          resolve({ ...seen, shown: now, stretches });
        }
        else requestAnimationFrame(check);
      };
      check();
    });
  const round = (ms) => Math.round(ms);
  try {
    await report(`window at ${window.screenX},${window.screenY}, ${window.outerWidth}x${window.outerHeight}`);
    const { inbox } = await accountInbox();
    inbox.closest("button").click();
    await waitFor("the Inbox listing", () => [small, ...bigs].every((subject) => withText(".thread-row .thread-subject", subject)));
    for (let i = 1; i <= runs; i += 1) {
      for (const big of bigs) {
        await clickRow(small);
        await waitFor("the small mail", () => subjectShown() === small, 120000);
        const start = performance.now();
        await clickRow(big);
        const seen = await stages(big, start);
        const shownAt = performance.timeOrigin + performance.now();
        // Where the time went: the page's own marks of the mail's work (a build without them shows none).
        await new Promise((resolve) => setTimeout(resolve, 3000));
        const wait = await longestWait(performance.timeOrigin + start, shownAt);
        const clipped = Boolean(withText(".detail-pane button", "Show the whole message"));
        await report(`${big}, open ${i}: header ${round(seen.header)} ms, top of the mail ${round(seen.top)} ms, ` +
          `${clipped ? "first part" : "whole mail"} ${round(seen.shown)} ms, ` +
          (seen.loading === undefined ? "no loading state" : `loading state at ${round(seen.loading)} ms`) +
          `; longest wait for input ${round(wait.longest)} ms (${wait.count} pointer moves)`);
        await report(`   page busy (from ms, for ms): ${seen.stretches.map(([from, length]) => `${from}+${length}`).join(", ")}`);
        const marks = performance.getEntriesByType("mark").filter((mark) => mark.name.startsWith("wrenbox:mail-") && mark.startTime >= start);
        if (marks.length > 0) await report(`   marks: ${marks.map((mark) => `${mark.name.slice(13)} ${round(mark.startTime - start)}`).join(", ")}`);
      }
    }
    const threads = await shell.invoke("list_threads", { accountId: "wren", mailbox: "INBOX", limit: 10, offset: 0, query: null });
    for (const big of bigs) {
      const thread = threads.find((t) => t.latest?.subject === big);
      const messages = await shell.invoke("get_thread", { accountId: "wren", threadId: thread.threadId, mailbox: "INBOX" });
      const start = performance.now();
      const detail = await shell.invoke("get_message", { accountId: "wren", envelopeHash: messages[0].envelopeHash });
      await report(`${big}, get_message alone: ${round(performance.now() - start)} ms for ${detail.bodyHtml.length} characters of HTML`);
    }
  } catch (failure) {
    await report(`failed: ${failure}`);
  }
  await shell.call("window:close", {});
})();
