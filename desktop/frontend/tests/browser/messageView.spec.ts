import { expect, test, type Locator, type Page, type Route } from "@playwright/test";
import { appUrl, detailPane, openMainWindow, statusLine, threadRow } from "./app";
import { fixtureSummary, oneMessageDaemon } from "./oneMessage";
import { installStandInShell, releaseHeld, shellRecord, type Answer } from "./standInShell";
import { FIRST_PART_LENGTH, firstPartOf } from "../../src/message-view/longMail";

function messageFrame(page: Page): Locator {
  return detailPane(page).locator("iframe.wrenbox-html-message-frame");
}

/** Reads the frame's document from the page, as the page itself may (same origin, no script inside). */
function inFrame<T>(page: Page, read: (document: Document) => T): Promise<T> {
  return page.evaluate(`(${read.toString()})(document.querySelector("iframe.wrenbox-html-message-frame").contentDocument)`) as Promise<T>;
}

/** How far the frame's height is from its document's: 0 once the frame has followed the last layout. */
async function frameHeightMismatch(page: Page): Promise<number> {
  const box = await messageFrame(page).boundingBox();
  const contentHeight = await inFrame(page, (d) => d.documentElement.scrollHeight);
  return box ? Math.abs(box.height - contentHeight) : Number.POSITIVE_INFINITY;
}

test.describe("an HTML demo message", () => {
  test("sits in its sealed frame, sized to its content, with a button over its link", async ({ page }) => {
    await openMainWindow(page);
    const frame = messageFrame(page);
    await expect(frame).toHaveAttribute("sandbox", "allow-same-origin");
    await expect(frame).toHaveAttribute("referrerpolicy", "no-referrer");
    await expect(frame).toHaveAttribute("title", "HTML body for Release 2.4 is ready for Thursday");
    expect(await frame.getAttribute("srcdoc")).toContain("script-src 'none'; object-src 'none'; frame-src 'none'; form-action 'none'");

    const link = detailPane(page).getByRole("button", { name: "Open Read the release notes in browser" });
    await expect(link).toHaveAttribute("title", "https://release-notes.northwind.example/2.4");
    // The frame takes the height of the mail: the whole card shows and nothing inside scrolls.
    await expect.poll(async () => (await frame.boundingBox())?.height ?? 0).toBeGreaterThan(300);
    await expect.poll(() => frameHeightMismatch(page)).toBeLessThanOrEqual(1);

    // The button lies exactly over the link inside the frame, once the overlays follow the last layout.
    await expect
      .poll(async () => {
        const frameBox = (await frame.boundingBox())!;
        const anchor = await inFrame(page, (d) => {
          const r = d.querySelector("a")!.getBoundingClientRect();
          return { x: r.left, y: r.top, width: r.width, height: r.height };
        });
        const button = (await link.boundingBox())!;
        return Math.max(Math.abs(button.x - (frameBox.x + anchor.x)), Math.abs(button.y - (frameBox.y + anchor.y)), Math.abs(button.width - anchor.width));
      })
      .toBeLessThanOrEqual(1);
    // The demo backend opens nothing and refuses nothing.
    await link.click();
    await expect(page.locator(".status-line--error")).toHaveCount(0);
  });
});

function summaryOf(subject: string) {
  return fixtureSummary({ subject, size: 2048 });
}

/** A daemon with one account whose Inbox holds one message, by default an HTML one. */
function oneMessageAnswers(subject: string, bodyHtml: string, openLink: Answer, bodyText = ""): Record<string, Answer> {
  return { ...oneMessageDaemon({ subject, bodyHtml, bodyText, size: 2048 }), open_external_url: openLink };
}

const FIXTURE_HTML = `<html><head><title>Fixture</title>
<script>document.documentElement.setAttribute("data-script-ran", "1"); parent.__scriptRan = true;</script>
</head><body>
<p id="dark" style="color:#111111">Dark text on nothing</p>
<table style="background:#ffffff"><tr><td id="cell" style="color:#000000">Black on white</td></tr></table>
<p id="faint" style="color:rgba(0, 0, 0, 0.3)">Faint text</p>
<img id="broken" alt="" src="https://images.wrenbox.test/missing.png" onerror="document.documentElement.setAttribute('data-onerror-ran', '1'); parent.__onerrorRan = true">
<div style="width:110px"><a href="HTTPS://Example.COM">Read the whole quarterly report online</a></div>
<p><a href="#top">anchor</a> <a href="mailto:x@acme.test">mail</a> <a href="/relative">relative</a> <a href="javascript:parent.__linkRan=true">script</a> <a href="//cdn.acme.test/doc">cdn</a> <a href="https://fail.acme.test/x">refused</a></p>
<img id="late" alt="" src="https://images.wrenbox.test/late.svg">
</body></html>`;

const LATE_IMAGE = '<svg xmlns="http://www.w3.org/2000/svg" width="300" height="400"><rect width="300" height="400" fill="#345"/></svg>';

async function openFixtureMail(page: Page, late: { release?: () => Promise<void> }) {
  await installStandInShell(page, { answers: oneMessageAnswers("Fixture with script", FIXTURE_HTML, { ok: null }) });
  await page.route("https://images.wrenbox.test/missing.png", (route) => route.fulfill({ status: 404, body: "" }));
  let held: Route | undefined;
  const arrived = new Promise<void>((resolve) => {
    void page.route("https://images.wrenbox.test/late.svg", (route) => {
      held = route;
      resolve();
    });
  });
  late.release = async () => {
    await arrived;
    await held!.fulfill({ status: 200, contentType: "image/svg+xml", body: LATE_IMAGE });
  };
  await page.goto(appUrl("/"));
  await expect(messageFrame(page)).toHaveAttribute("title", "HTML body for Fixture with script");
}

test.describe("a fixture mail with a script, an event attribute, dark text and a late image", () => {
  test("runs no script, repairs the text, lays buttons over web links only and grows with the image", async ({ page }) => {
    const late: { release?: () => Promise<void> } = {};
    await openFixtureMail(page, late);
    const pane = detailPane(page);

    // The first measurement is in: the overlays are laid out.
    const report = pane.getByRole("button", { name: "Open Read the whole quarterly report online in browser" });
    await expect.poll(() => report.count()).toBeGreaterThanOrEqual(2);
    for (const box of await report.all()) await expect(box).toHaveAttribute("title", "https://example.com/");
    await expect(pane.getByRole("button", { name: "Open cdn in browser" })).toHaveAttribute("title", "https://cdn.acme.test/doc");
    for (const name of ["anchor", "mail", "relative", "script"]) {
      await expect(pane.getByRole("button", { name: `Open ${name} in browser` })).toHaveCount(0);
    }

    // The broken image has fired its error event, and neither the script nor the attribute ran.
    await expect.poll(() => inFrame(page, (d) => (d.getElementById("broken") as HTMLImageElement).complete)).toBe(true);
    expect(await inFrame(page, (d) => [d.documentElement.getAttribute("data-script-ran"), d.documentElement.getAttribute("data-onerror-ran")])).toEqual([null, null]);
    expect(await page.evaluate(() => [typeof (window as unknown as Record<string, unknown>).__scriptRan, typeof (window as unknown as Record<string, unknown>).__onerrorRan])).toEqual(["undefined", "undefined"]);

    // Dark text on no background is lightened; dark on white and faint text keep their colours.
    // The repair runs after the document is in: wait for it, never read it once.
    await expect
      .poll(() =>
        inFrame(page, (d) => {
          const colour = (id: string) => {
            const element = d.getElementById(id)!;
            const span = element.querySelector("[data-wrenbox-color-repair]");
            return span ? `repaired ${getComputedStyle(span).color}` : getComputedStyle(element).color;
          };
          return [colour("dark"), colour("cell"), colour("faint")];
        }),
      )
      .toEqual(["repaired rgb(250, 245, 255)", "rgb(0, 0, 0)", "rgba(0, 0, 0, 0.3)"]);

    // The late image (400 pixels high), a remote one, loads once the reader asks
    // for the mail's remote content, and grows the frame to the new content height.
    const frame = messageFrame(page);
    await pane.getByRole("button", { name: "Load remote content" }).click();
    await expect.poll(() => inFrame(page, (d) => d.URL.startsWith("blob:") && !!d.getElementById("late"))).toBe(true);
    await expect.poll(() => frameHeightMismatch(page)).toBeLessThanOrEqual(1);
    const before = (await frame.boundingBox())!.height;
    await late.release!();
    await expect.poll(async () => (await frame.boundingBox())!.height).toBeGreaterThanOrEqual(before + 350);
    await expect.poll(() => frameHeightMismatch(page)).toBeLessThanOrEqual(1);
  });

  test("opens links through the native command: click and middle click once each, right click never", async ({ page }) => {
    await openFixtureMail(page, {});
    const cdn = detailPane(page).getByRole("button", { name: "Open cdn in browser" });
    await cdn.click();
    await cdn.click({ button: "middle" });
    await cdn.click({ button: "right" });
    await cdn.focus();
    await page.keyboard.press("Enter");
    await expect.poll(async () => (await shellRecord(page)).invokes.filter(([c]) => c === "open_external_url").map(([, a]) => a.url)).toEqual([
      "https://cdn.acme.test/doc",
      "https://cdn.acme.test/doc",
      "https://cdn.acme.test/doc",
    ]);
    expect(await page.evaluate(() => typeof (window as unknown as Record<string, unknown>).__linkRan)).toBe("undefined");
  });
});

/** Lets the page render the given number of frames. */
function animationFrames(page: Page, count: number): Promise<void> {
  return page.evaluate(
    (n) =>
      new Promise<void>((done) => {
        const step = (left: number) => (left === 0 ? done() : requestAnimationFrame(() => step(left - 1)));
        step(n);
      }),
    count,
  );
}

const PARAGRAPHS = "<p>First paragraph of the mail.</p><p>Second paragraph of the mail.</p>";

test.describe("HTML mails whose layout is sized by the frame's viewport", () => {
  for (const [name, html] of [
    ["html and body at 100% height with padding", `<html><head><style>html,body{height:100%} body{padding:24px}</style></head><body>${PARAGRAPHS}</body></html>`],
    ["a body of at least the viewport's height with padding", `<!doctype html><html><head><style>body{min-height:100vh;padding:30px 20px}</style></head><body>${PARAGRAPHS}</body></html>`],
    ["a table of 100% height with a footer", `<html><head><style>html,body{height:100%}</style></head><body><table width="100%" height="100%"><tr><td>${PARAGRAPHS}</td></tr></table><p style="padding:12px">Footer: unsubscribe</p></body></html>`],
  ]) {
    test(`${name}: the frame settles at the content's height`, async ({ page }) => {
      await installStandInShell(page, { answers: oneMessageAnswers(name, html, { ok: null }) });
      await page.goto(appUrl("/"));
      const frame = messageFrame(page);
      await expect.poll(async () => (await frame.boundingBox())?.height ?? 0).toBeGreaterThan(40);
      // Each new height must not enlarge the content again: after many frames
      // of layout and measuring, the height has stopped moving.
      await animationFrames(page, 30);
      const settled = (await frame.boundingBox())!.height;
      await animationFrames(page, 30);
      expect((await frame.boundingBox())!.height).toBe(settled);
      // Two short paragraphs and some padding: nowhere near the window's height.
      expect(settled).toBeLessThan(400);
      await expect(frame.contentFrame().getByText("Second paragraph of the mail.")).toBeVisible();
    });
  }
});

test.describe("a refused link", () => {
  test("shows the command's own text in the status line", async ({ page }) => {
    const html = '<p><a href="https://fail.acme.test/x">refused</a></p>';
    await installStandInShell(page, { answers: oneMessageAnswers("Refused link", html, { error: "Failed to open link: No such file or directory" }) });
    await page.goto(appUrl("/"));
    await detailPane(page).getByRole("button", { name: "Open refused in browser" }).click();
    await expect(statusLine(page)).toHaveText("Failed to open link: No such file or directory.");
  });
});

test.describe("a message whose detail is on its way", () => {
  test("has its listed header shown and is said to be loading, not waiting for a choice, until it shows", async ({ page }) => {
    await installStandInShell(page, { answers: oneMessageDaemon({ subject: "Slow to come" }), held: ["get_message"] });
    await page.goto(appUrl("/"));
    const pane = detailPane(page);
    await expect(pane.getByRole("status")).toHaveText("Loading message");
    await expect(pane.locator(".message-subject")).toHaveText("Slow to come");
    await expect(pane.locator(".message-sender-name")).toHaveText("Fixture Sender");
    await expect(pane.getByText("Select a message")).toHaveCount(0);
    await releaseHeld(page, "get_message");
    await expect(pane.locator(".message-subject")).toHaveText("Slow to come");
    await expect(pane.getByRole("status")).toHaveCount(0);
  });
});

test.describe("a long HTML mail", () => {
  // Dark text to repair, links to cover and a remote image to offer, many times over.
  const html = `<html><head><title>Catalogue</title></head><body><img src="https://images.wrenbox.test/logo.png" alt="">
${Array.from({ length: 3000 }, (_, i) => `<p style="color:#222">Item ${i} <a href="https://shop.acme.test/${i}">see item ${i}</a></p>`).join("\n")}
</body></html>`;

  /** The mail's first part shown, then the whole at the reader's request. */
  async function showWholeMail(page: Page): Promise<void> {
    const pane = detailPane(page);
    await expect(pane.getByRole("button", { name: "Open see item 0 in browser" })).toHaveCount(1);
    await pane.getByRole("button", { name: "Show the whole message" }).click();
    await expect(pane.getByRole("button", { name: "Open see item 2999 in browser" })).toHaveCount(1);
  }

  test("is given to its frame by its first part, and whole only when the reader asks, fetching nothing", async ({ page }) => {
    const asked: string[] = [];
    await page.route("https://images.wrenbox.test/**", (route) => {
      asked.push(route.request().url());
      return route.abort();
    });
    await installStandInShell(page, { answers: oneMessageDaemon({ subject: "Catalogue", bodyHtml: html, bodyText: "Catalogue" }) });
    await page.goto(appUrl("/"));
    const pane = detailPane(page);
    await expect(pane.getByRole("button", { name: "Open see item 0 in browser" })).toHaveCount(1);
    await expect.poll(() => frameSettled(page)).toBe(true);

    // What the frame parses and lays out in one go is the first part: a bounded length, whatever the mail's.
    const given = (await messageFrame(page).getAttribute("srcdoc")) ?? "";
    expect(given.length).toBeLessThan(FIRST_PART_LENGTH + 4096);
    const items = await inFrame(page, (d) => d.querySelectorAll("p").length);
    expect(items).toBeGreaterThan(0);
    expect(items).toBeLessThan(3000);
    // Each link the first part holds has its button (its last item may be cut before its link).
    const links = await inFrame(page, (d) => d.querySelectorAll("a[href]").length);
    expect(links).toBeGreaterThanOrEqual(items - 1);
    await expect(pane.locator(".html-frame-link")).toHaveCount(links);
    await expect(pane.getByText("This message is long: only its first part is shown.")).toBeVisible();
    await expect(pane.getByRole("button", { name: "Load remote content" })).toBeVisible();

    await pane.getByRole("button", { name: "Show the whole message" }).click();
    await expect(pane.getByRole("button", { name: "Open see item 2999 in browser" })).toHaveCount(1);
    expect(await inFrame(page, (d) => d.querySelectorAll("p").length)).toBe(3000);
    await expect(pane.getByRole("button", { name: "Show the whole message" })).toHaveCount(0);
    // The whole is sealed as the first part was: its remote image waits for the reader's word.
    await expect.poll(() => frameSettled(page)).toBe(true);
    await expect.poll(() => messageFrame(page).getAttribute("srcdoc")).toContain("img-src data: cid:;");
    await expect(pane.getByRole("button", { name: "Load remote content" })).toBeVisible();
    expect(asked).toEqual([]);
  });

  /**
   * The mail without a text version (a reply quotes the text of its HTML), from a bridge
   * that gives its first part when asked for that, as the desktop's does; opened.
   */
  async function openByFirstPart(page: Page): Promise<void> {
    await page.route("https://images.wrenbox.test/**", (route) => route.abort());
    const daemon = oneMessageDaemon({ subject: "Catalogue", bodyHtml: html, bodyText: "" });
    const whole = (daemon.get_message as { ok: Record<string, unknown> }).ok;
    await installStandInShell(page, {
      answers: { ...daemon, "get_message:first part": { ok: { ...whole, bodyHtml: firstPartOf(html), bodyHtmlClipped: true } } },
    });
    await page.goto(appUrl("/"));
    await expect(detailPane(page).getByRole("button", { name: "Open see item 0 in browser" })).toHaveCount(1);
  }

  /** For each get_message the page sent, whether it asked for the first part alone. */
  async function messageFetches(page: Page): Promise<boolean[]> {
    const { invokes } = await shellRecord(page);
    return invokes.filter(([command]) => command === "get_message").map(([, args]) => args.firstPart === true);
  }

  test("crosses to the page by its first part, and whole only when the reader asks", async ({ page }) => {
    await openByFirstPart(page);
    const pane = detailPane(page);
    await expect.poll(() => frameSettled(page)).toBe(true);

    // Opening the mail hands the page its first part alone: the whole was never asked for.
    expect(firstPartOf(html).length).toBeLessThan(html.length / 2);
    expect(await messageFetches(page)).toEqual([true]);
    expect(await inFrame(page, (d) => d.querySelectorAll("p").length)).toBeLessThan(3000);
    await expect(pane.getByText("This message is long: only its first part is shown.")).toBeVisible();

    // The reader's request asks for the whole once, and the frame shows all of it, still sealed.
    await pane.getByRole("button", { name: "Show the whole message" }).click();
    await expect(pane.getByRole("button", { name: "Open see item 2999 in browser" })).toHaveCount(1);
    expect(await messageFetches(page)).toEqual([true, false]);
    await expect(pane.getByRole("button", { name: "Show the whole message" })).toHaveCount(0);
    await expect.poll(() => frameSettled(page)).toBe(true);
    await expect.poll(() => messageFrame(page).getAttribute("srcdoc")).toContain("img-src data: cid:;");
  });

  test("says it is cut where the mail starts: one notice, with its button, before the mail's first content", async ({ page }) => {
    await openByFirstPart(page);
    const pane = detailPane(page);
    await expect.poll(() => frameSettled(page)).toBe(true);
    const notice = pane.getByRole("group", { name: "Long message" });
    await expect(notice).toHaveText(/^This message is long: only its first part is shown\.\s*Show the whole message$/);
    await expect(pane.getByText("This message is long: only its first part is shown.")).toHaveCount(1);

    // Under the message's heading, above the frame that shows the mail and its first item.
    const [heading, bar, frame] = await Promise.all([pane.locator(".message-sender-row"), notice, messageFrame(page)].map((l) => l.boundingBox()));
    expect(bar!.y).toBeGreaterThanOrEqual(heading!.y + heading!.height);
    expect(bar!.y + bar!.height).toBeLessThanOrEqual(frame!.y);
    const firstItem = await pane.getByRole("button", { name: "Open see item 0 in browser" }).boundingBox();
    expect(bar!.y + bar!.height).toBeLessThanOrEqual(firstItem!.y);
  });

  test("is quoted whole by a reply while it is shown by its first part", async ({ page }) => {
    await openByFirstPart(page);
    await detailPane(page).getByRole("button", { name: "Reply to message" }).click();
    // The draft is handed to its window through local storage; here it stays there to be read.
    await expect.poll(() => page.evaluate(() => Object.keys(localStorage).filter((key) => key.startsWith("wrenbox-compose-draft:")).length)).toBe(1);
    const body = await page.evaluate(() => {
      const key = Object.keys(localStorage).find((k) => k.startsWith("wrenbox-compose-draft:"))!;
      return (JSON.parse(localStorage.getItem(key)!) as { body: string }).body;
    });
    expect(body).toContain("> Item 2999 see item 2999");
    expect(await messageFetches(page)).toEqual([true, false]);
  });

  test("is read, built and attached to once, however often its view is drawn again", async ({ page }) => {
    // Each attachment to a frame document observes its size with an observer of its own.
    await page.addInitScript(() => {
      const Observer = window.ResizeObserver;
      const counts = { observers: 0 };
      (window as unknown as { __counts: typeof counts }).__counts = counts;
      window.ResizeObserver = class extends Observer {
        constructor(callback: ResizeObserverCallback) {
          super(callback);
          counts.observers += 1;
        }
      };
    });
    await page.route("https://images.wrenbox.test/**", (route) => route.abort());
    await installStandInShell(page, {
      answers: { ...oneMessageDaemon({ subject: "Catalogue", bodyHtml: html, bodyText: "Catalogue" }), set_message_flags: { ok: { operationId: "op-1" } } },
    });
    await page.goto(appUrl("/"));
    const pane = detailPane(page);
    await showWholeMail(page);
    await expect.poll(() => frameSettled(page)).toBe(true);
    // The whole window, this view with it, is drawn again for each change of the message's flag.
    const shown = page.getByTestId("single-message");
    await shown.getByRole("button", { name: "Star message" }).click();
    // The flag is drawn changed before the change is sent.
    await expect.poll(async () => (await shellRecord(page)).invokes.some(([command]) => command === "set_message_flags")).toBe(true);
    await expect(pane.getByRole("button", { name: "Load remote content" })).toBeVisible();

    const counts = await page.evaluate(() => ({
      observers: (window as unknown as { __counts: { observers: number } }).__counts.observers,
      read: performance.getEntriesByName("wrenbox:mail-body-read").length,
      built: performance.getEntriesByName("wrenbox:mail-document-built").length,
      attached: performance.getEntriesByName("wrenbox:mail-document-attached").length,
      laid: performance.getEntriesByName("wrenbox:mail-links-laid").length,
    }));
    // Once for the first part, once for the whole.
    expect(counts).toEqual({ observers: 2, read: 2, built: 2, attached: 2, laid: 2 });
  });

  test("has its header shown and is said to be loading before its frame is given the mail", async ({ page }) => {
    // What each animation frame is about to paint, from the first that shows the message's header.
    await page.addInitScript(() => {
      const painted: { loading: boolean; given: boolean }[] = [];
      (window as unknown as { __painted: typeof painted }).__painted = painted;
      const look = () => {
        const pane = document.querySelector(".detail-pane");
        if (pane?.querySelector(".message-subject")) {
          const frame = pane.querySelector<HTMLIFrameElement>(".message-body iframe");
          painted.push({
            loading: pane.querySelector(".html-frame-loading, .detail-loading") !== null,
            given: frame !== null && (frame.hasAttribute("srcdoc") || frame.hasAttribute("src")),
          });
        }
        if (painted.length < 200) requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    });
    await page.route("https://images.wrenbox.test/**", (route) => route.abort());
    await installStandInShell(page, { answers: oneMessageDaemon({ subject: "Catalogue", bodyHtml: html, bodyText: "Catalogue" }) });
    await page.goto(appUrl("/"));
    await expect(detailPane(page).getByRole("button", { name: "Open see item 0 in browser" })).toHaveCount(1);

    const painted = await page.evaluate(() => (window as unknown as { __painted: { loading: boolean; given: boolean }[] }).__painted);
    // The header and the loading state were painted by themselves, then the frame was given the mail.
    expect(painted[0]).toEqual({ loading: true, given: false });
    expect(painted.some((frame) => frame.given)).toBe(true);
  });

  test("has the colours of each of its elements read once to repair its dark text", async ({ page }) => {
    // The repair reads computed colours through the frame window's getComputedStyle:
    // each read is counted there, on whichever window the frame's document comes with.
    await page.addInitScript(() => {
      const counts = { colourReads: 0 };
      (window as unknown as { __counts: typeof counts }).__counts = counts;
      // A frame's window object may or may not outlive its first, empty document, and
      // the count it carries with it: each window is counted on once.
      const counters = new WeakSet<Window["getComputedStyle"]>();
      const contentDocument = Object.getOwnPropertyDescriptor(HTMLIFrameElement.prototype, "contentDocument")!.get!;
      Object.defineProperty(HTMLIFrameElement.prototype, "contentDocument", {
        configurable: true,
        get(this: HTMLIFrameElement) {
          const document = contentDocument.call(this) as Document | null;
          const view = document?.defaultView;
          if (view && !counters.has(view.getComputedStyle)) {
            const read = view.getComputedStyle.bind(view);
            const counter = (element: Element, pseudo?: string | null) => {
              counts.colourReads += 1;
              return read(element, pseudo);
            };
            counters.add(counter);
            view.getComputedStyle = counter;
          }
          return document;
        },
      });
    });
    await page.route("https://images.wrenbox.test/**", (route) => route.abort());
    await installStandInShell(page, { answers: oneMessageDaemon({ subject: "Catalogue", bodyHtml: html, bodyText: "Catalogue" }) });
    await page.goto(appUrl("/"));
    // The first part's reads are its own: the whole's are counted from when it is asked for.
    await expect(detailPane(page).getByRole("button", { name: "Open see item 0 in browser" })).toHaveCount(1);
    await page.evaluate(() => ((window as unknown as { __counts: { colourReads: number } }).__counts.colourReads = 0));
    await showWholeMail(page);
    await expect.poll(() => frameSettled(page)).toBe(true);

    // Every item's dark text is repaired; its link, light already, is not.
    const repaired = await inFrame(page, (d) => d.querySelectorAll("[data-wrenbox-color-repair]").length);
    expect(repaired).toBe(3000);
    // The mail's own elements: each text node's parent and that parent's ancestors, read at most once each.
    const elements = await inFrame(page, (d) => d.querySelectorAll("*").length - d.querySelectorAll("[data-wrenbox-color-repair]").length);
    const reads = await page.evaluate(() => (window as unknown as { __counts: { colourReads: number } }).__counts.colourReads);
    expect(reads).toBeGreaterThan(0);
    expect(reads).toBeLessThanOrEqual(elements);
  });

  test("has the buttons over its links laid out once, however often it is measured again", async ({ page }) => {
    await page.route("https://images.wrenbox.test/**", (route) => route.abort());
    await installStandInShell(page, { answers: oneMessageDaemon({ subject: "Catalogue", bodyHtml: html, bodyText: "Catalogue" }) });
    await page.goto(appUrl("/"));
    const pane = detailPane(page);
    await showWholeMail(page);
    await expect.poll(() => frameSettled(page)).toBe(true);
    await expect.poll(() => frameHeightMismatch(page)).toBeLessThanOrEqual(1);
    const before = (await messageFrame(page).boundingBox())!.height;

    // The mail grows below its last link: it is measured again, and its links have not moved.
    await inFrame(page, (d) => {
      const below = d.createElement("div");
      below.style.height = "400px";
      d.body.appendChild(below);
    });
    await expect.poll(async () => (await messageFrame(page).boundingBox())!.height).toBeGreaterThanOrEqual(before + 400);
    await expect(pane.locator(".html-frame-link")).toHaveCount(3000);
    // Laid out once for the first part, once for the whole, and not again.
    expect(await page.evaluate(() => performance.getEntriesByName("wrenbox:mail-links-laid").length)).toBe(2);
  });
});

test.describe("a plain-text mail, whose HTML body the daemon gives as its text", () => {
  test("shows the whole text in the plain-text layout, angle-bracketed addresses and line breaks kept", async ({ page }) => {
    const text = "Hello team,\n\nThe build is green.\nDetails: <https://ci.example.org/job/42>\nAsk Ann <ann@acme.test> for access.";
    await installStandInShell(page, { answers: oneMessageAnswers("Build report", text, { ok: null }, text) });
    await page.goto(appUrl("/"));
    const body = detailPane(page).getByTestId("single-message").locator(".plain-body");
    await expect(body.locator("p")).toHaveText([
      "Hello team,",
      "The build is green.Details: <https://ci.example.org/job/42>Ask Ann <ann@acme.test> for access.",
    ]);
    await expect(body.locator("p").last().locator("br")).toHaveCount(2);
    expect(await body.innerText()).toBe("Hello team,\n\nThe build is green.\nDetails: <https://ci.example.org/job/42>\nAsk Ann <ann@acme.test> for access.");
    await expect(messageFrame(page)).toHaveCount(0);
  });
});

test.describe("the conversation view", () => {
  test("shows older messages as sections that open on a click, and stars them at once", async ({ page }) => {
    await openMainWindow(page);
    await threadRow(page, "Re: Planning session next week").locator(".thread-main").click();
    const pane = detailPane(page);
    const conversation = pane.getByTestId("conversation");
    await expect(conversation.locator(".conversation-sender")).toHaveText(["Work", "Jonas Berg"]);
    await expect(conversation.locator(".conversation-subject")).toHaveText(["Planning session next week", "Re: Planning session next week"]);
    // The latest message is in full at the bottom; it has no HTML part, so its
    // text shows in the plain-text layout, quote marks kept.
    const latest = conversation.locator(".message-block").last();
    await expect(latest.locator(".message-sender-name")).toHaveText("Amara Osei");
    await expect(latest.locator(".plain-body")).toContainText("> Could we move the planning session to Wednesday afternoon?");
    await expect(latest.locator("iframe")).toHaveCount(0);

    const first = conversation.locator(".conversation-section").first();
    await first.locator(".conversation-header").click();
    await expect(first.locator(".message-subject")).toHaveText("Planning session next week");
    await expect(first.locator(".message-mailbox")).toHaveCount(0);
    await expect(first.locator(".plain-body")).toContainText("This message comes from the browser preview's demo data.");
    // A second click neither closes the section nor loads it again.
    await first.locator(".conversation-header").click();
    await expect(first.locator(".message-block")).toHaveCount(1);

    await first.getByRole("button", { name: "Star message" }).click();
    await expect(first.getByRole("button", { name: "Unstar message" })).toHaveAttribute("title", "Unstar");
    await first.getByRole("button", { name: "Unstar message" }).click();
    await expect(first.getByRole("button", { name: "Star message" })).toBeVisible();

    // Picking one message of the expanded thread row shows it alone.
    await threadRow(page, "Re: Planning session next week").getByRole("button", { name: "Expand thread" }).click();
    await page.locator(".thread-message", { hasText: "Jonas Berg" }).click();
    await expect(pane.getByTestId("single-message").locator(".message-sender-name")).toHaveText("Jonas Berg");
    await expect(pane.getByTestId("conversation")).toHaveCount(0);
  });

  test("opens at the top of the newest message, its subject and sender in view", async ({ page }) => {
    // A low window: the newest message is taller than the pane.
    await page.setViewportSize({ width: 1400, height: 360 });
    await openMainWindow(page);
    await threadRow(page, "Re: Planning session next week").locator(".thread-main").click();
    const conversation = detailPane(page).getByTestId("conversation");
    const latest = conversation.locator(".message-block").last();
    await expect(latest.locator(".message-sender-name")).toHaveText("Amara Osei");
    await expect.poll(() => conversation.evaluate((pane) => pane.scrollHeight > pane.clientHeight)).toBe(true);
    await expect
      .poll(async () => {
        const paneBox = (await conversation.boundingBox())!;
        const top = (await latest.locator(".message-subject").boundingBox())!;
        return top.y >= paneBox.y && top.y + top.height <= paneBox.y + paneBox.height;
      })
      .toBe(true);
    await expect(latest.locator(".message-sender-name")).toBeInViewport();
  });

  test("a plain-text message shows paragraphs and a bulleted list", async ({ page }) => {
    await openMainWindow(page);
    await threadRow(page, "Weekly infrastructure digest").locator(".thread-main").click();
    const body = detailPane(page).getByTestId("single-message").locator(".plain-body");
    await expect(body.locator("li")).toHaveCount(3);
    await expect(body.locator("li").first()).toHaveText("The staging database moved to the new storage pool; backups run at 02:00 now.");
    await expect(detailPane(page).locator(".message-mailbox")).toHaveText("Inbox");
    await expect(detailPane(page).getByRole("button", { name: "Mark read" }).or(detailPane(page).getByRole("button", { name: "Mark unread" }))).toBeVisible();
  });
});

// A mail that reaches for a tracking server in every way an HTML body can.
const TRACKER = "https://tracker.wrenbox.test";
const TRACKING_HTML = `<img src="${TRACKER}/before-head.gif" alt=""><html><head>
<link rel="stylesheet" href="${TRACKER}/link.css">
<style>@import url("${TRACKER}/import.css"); @font-face { font-family: Tracked; src: url("${TRACKER}/font.woff"); } .tracked { background-image: url("${TRACKER}/css-background.gif"); font-family: Tracked; }</style>
</head><body>
<p class="tracked">This month's news</p>
<img id="pixel" src="${TRACKER}/pixel.gif" alt="">
<img srcset="${TRACKER}/srcset.gif 1x" alt="">
<table background="${TRACKER}/table-background.gif"><tr><td>A table</td></tr></table>
<video poster="${TRACKER}/poster.gif" src="${TRACKER}/video.mp4"></video>
<audio src="${TRACKER}/audio.mp3" autoplay></audio>
<iframe srcdoc="<img src='${TRACKER}/child-frame.gif'>"></iframe>
<object data="${TRACKER}/object.bin"></object>
<svg width="10" height="10"><image href="${TRACKER}/svg-image.gif" width="10" height="10"/></svg>
<img id="inline" src="data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==" alt="">
</body></html>`;

const GIF = Buffer.from("R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==", "base64");

/** Answers every request to the tracking server and lists the paths asked for, in order. */
async function countTracking(page: Page): Promise<string[]> {
  const asked: string[] = [];
  await page.route(`${TRACKER}/**`, (route) => {
    const path = new URL(route.request().url()).pathname;
    asked.push(path);
    if (path.endsWith(".gif")) return route.fulfill({ status: 200, contentType: "image/gif", body: GIF });
    if (path.endsWith(".css")) return route.fulfill({ status: 200, contentType: "text/css", body: "p { margin: 0 }" });
    return route.fulfill({ status: 404, body: "" });
  });
  return asked;
}

/** Two threads whose messages have the same HTML body. */
function twoMessageAnswers(bodyHtml: string): Record<string, Answer> {
  const first = { ...summaryOf("First newsletter"), envelopeHash: "9001", threadId: "first@acme.test", messageId: "first@acme.test" };
  const second = { ...summaryOf("Second newsletter"), envelopeHash: "9002", threadId: "second@acme.test", messageId: "second@acme.test", timestamp: first.timestamp - 60 };
  const thread = (latest: typeof first) => ({ accountId: "acme", threadId: latest.threadId, latest, messageCount: 1, unreadCount: 0, hasAttachments: false, latestTimestamp: latest.timestamp });
  return {
    ...oneMessageAnswers("First newsletter", bodyHtml, { ok: null }),
    list_threads: { ok: [thread(first), thread(second)] },
    get_thread: { ok: [first] },
    get_message: { ok: { summary: null, bodyText: "", bodyHtml, headersJson: "{}", rawSize: 2048 } },
  };
}

/** Whether the frame's document has loaded with every image settled, loaded or refused. */
function frameSettled(page: Page): Promise<boolean> {
  return inFrame(page, (d) => d.readyState === "complete" && Array.from(d.images).every((image) => image.complete)).catch(() => false);
}

/** The first of two tracking newsletters, shown; the paths the tracking server was asked for. */
async function openTrackingMail(page: Page): Promise<{ asked: string[]; pane: Locator }> {
  const asked = await countTracking(page);
  await installStandInShell(page, { answers: twoMessageAnswers(TRACKING_HTML) });
  await page.goto(appUrl("/"));
  const pane = detailPane(page);
  await expect(pane.locator(".message-subject")).toHaveText("First newsletter");
  return { asked, pane };
}

test.describe("an HTML mail with remote content", () => {
  test("fetches nothing until the reader asks, then its images, styles and fonts but no media or frames", async ({ page }) => {
    const { asked, pane } = await openTrackingMail(page);
    await expect.poll(() => frameSettled(page)).toBe(true);
    await expect.poll(() => inFrame(page, (d) => (d.getElementById("inline") as HTMLImageElement).naturalWidth)).toBe(1);
    expect(asked).toEqual([]);

    await pane.getByRole("button", { name: "Load remote content" }).click();
    await expect.poll(() => inFrame(page, (d) => (d.getElementById("pixel") as HTMLImageElement | null)?.naturalWidth ?? 0)).toBe(1);
    await expect
      .poll(() => [...new Set(asked)].sort())
      .toEqual(expect.arrayContaining(["/before-head.gif", "/css-background.gif", "/import.css", "/link.css", "/pixel.gif", "/srcset.gif", "/table-background.gif"]));
    // An inline frame of the mail's own is part of the mail, and shares the choice made for it.
    expect(asked.filter((path) => /video|audio|object/.test(path))).toEqual([]);
    await expect(pane.getByRole("button", { name: "Load remote content" })).toHaveCount(0);
  });

  test("forgets the choice when the view shows another message", async ({ page }) => {
    const { asked, pane } = await openTrackingMail(page);
    await pane.getByRole("button", { name: "Load remote content" }).click();
    await expect.poll(() => asked.includes("/pixel.gif")).toBe(true);

    for (const subject of ["Second newsletter", "First newsletter"]) {
      await threadRow(page, subject).locator(".thread-main").click();
      await expect(pane.locator(".message-subject")).toHaveText(subject);
      await expect(pane.getByRole("button", { name: "Load remote content" })).toBeVisible();
      await expect.poll(() => messageFrame(page).getAttribute("srcdoc")).toContain("img-src data: cid:;");
    }
  });
});

test.describe("a link to a place in the same mail", () => {
  const html = `<html><body><p><a href="#part-three">Go to part three</a></p>
<div style="height:2400px">The first two parts.</div>
<h2 id="part-three">Part three</h2><p>The end of the mail.</p></body></html>`;

  test("scrolls to its target inside the frame and keeps the mail shown", async ({ page }) => {
    await installStandInShell(page, { answers: oneMessageAnswers("Table of contents", html, { ok: null }) });
    await page.setViewportSize({ width: 1400, height: 600 });
    await page.goto(appUrl("/"));
    const pane = detailPane(page);
    const frame = messageFrame(page);
    await expect.poll(async () => (await frame.boundingBox())?.height ?? 0).toBeGreaterThan(2400);
    await expect(pane.getByRole("button", { name: "Load remote content" })).toHaveCount(0);
    const heading = frame.contentFrame().getByRole("heading", { name: "Part three" });
    const scroller = pane.getByTestId("single-message");
    const headingInView = async () => {
      const box = await heading.boundingBox();
      const view = await scroller.boundingBox();
      return !!box && !!view && box.y >= view.y && box.y + box.height <= view.y + view.height;
    };
    expect(await headingInView()).toBe(false);

    // A click on the link lands on the button laid over it.
    await pane.getByRole("button", { name: "Go to Go to part three in this message" }).click();
    await expect.poll(headingInView).toBe(true);
    await expect.poll(() => inFrame(page, (d) => [d.URL, d.getElementById("part-three")?.textContent ?? null])).toEqual(["about:srcdoc", "Part three"]);
    await expect.poll(async () => (await frame.boundingBox())?.height ?? 0).toBeGreaterThan(2400);

    // Followed from the keyboard inside the frame, the link stays within the mail too.
    await frame.contentFrame().getByText("Go to part three").focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => inFrame(page, (d) => [d.URL, d.getElementById("part-three")?.textContent ?? null])).toEqual(["about:srcdoc#part-three", "Part three"]);
    await expect.poll(async () => (await frame.boundingBox())?.height ?? 0).toBeGreaterThan(2400);
  });
});
