import { describe, expect, it } from "vitest";
import { parseCssColor, relativeLuminance } from "../../src/message-view/colorRepair";
import {
  FRAME_HEAD_TEXT,
  INLINE_BASE,
  buildFrameDocument,
  containsTag,
  framePolicyMeta,
  hasRemoteContent,
} from "../../src/message-view/frameDocument";
import { linkAddress, linkLabel } from "../../src/message-view/linkOverlays";

const POLICY = framePolicyMeta() + INLINE_BASE;
const wholeDocument = (content: string) =>
  "<!doctype html>\n" + POLICY + ["<html>", "<head>", FRAME_HEAD_TEXT, "</head>", "<body>", content, "</body>", "</html>"].join("\n");

describe("frame source documents", () => {
  it.each([
    ["a fragment is wrapped, its markup unchanged", "  <p>Hello <b>there</b></p>\n", wholeDocument("<p>Hello <b>there</b></p>")],
    ["plain text keeps its lines, and < and & show as written", "a < b\nTom &amp; Jerry", wholeDocument('<pre class="wrenbox-plainish-text">a &lt; b\nTom &amp;amp; Jerry</pre>')],
    ["comparisons are not tags", "1 < 2 and 3 > 2", wholeDocument('<pre class="wrenbox-plainish-text">1 &lt; 2 and 3 > 2</pre>')],
    ["a web address in angle brackets is text", "Details: <https://ci.example.org/job/42>\nBy Ann <ann@example.org>", wholeDocument('<pre class="wrenbox-plainish-text">Details: &lt;https://ci.example.org/job/42>\nBy Ann &lt;ann@example.org></pre>')],
    ["a document with a head gets the head text after its start tag", '<html><head lang="en"><title>T</title></head><body><p>x</p></body></html>', `${POLICY}<html><head lang="en">${FRAME_HEAD_TEXT}<title>T</title></head><body><p>x</p></body></html>`],
    ["a header element before the head is not the head", "<html><header>h</header><HEAD><title>T</title></HEAD><body><p>x</p></body></html>", `${POLICY}<html><header>h</header><HEAD>${FRAME_HEAD_TEXT}<title>T</title></HEAD><body><p>x</p></body></html>`],
    ["a document without a head gets one after its html tag", "<html><body><div>x</div></body></html>", `${POLICY}<html><head>${FRAME_HEAD_TEXT}</head><body><div>x</div></body></html>`],
    // The body of a mail's own document is HTML text: its entities are the mail's encoding and stay.
    ["a body of only text becomes the pre element, and nothing else changes", "<html><head><title>T</title></head><BODY class=\"m\">\n  Line one\n  a < b &amp; c\n</BODY>\n</html>", `${POLICY}<html><head>${FRAME_HEAD_TEXT}<title>T</title></head><BODY class="m"><pre class="wrenbox-plainish-text">Line one\n  a &lt; b &amp; c</pre></BODY>\n</html>`],
    ["a replacement text with dollar signs is taken literally", "<html><body>$& $1 $$</body></html>", `${POLICY}<html><head>${FRAME_HEAD_TEXT}</head><body><pre class="wrenbox-plainish-text">$& $1 $$</pre></body></html>`],
  ])("%s", (_name, html, expected) => {
    expect(buildFrameDocument(html)).toBe(expected);
  });

  it.each([
    ["an element before the head", '<img src="https://t.example/p.gif"><html><head><title>T</title></head><body><p>x</p></body></html>', `${POLICY}<img src="https://t.example/p.gif"><html><head>${FRAME_HEAD_TEXT}<title>T</title></head><body><p>x</p></body></html>`],
    ["a doctype, a comment and a processing instruction", '<?xml version="1.0"?>\n<!-- m --><!DOCTYPE html PUBLIC "x">\n<html><body><p>x</p></body></html>', `<?xml version="1.0"?>\n<!-- m --><!DOCTYPE html PUBLIC "x">\n${POLICY}<html><head>${FRAME_HEAD_TEXT}</head><body><p>x</p></body></html>`],
    ["a body tag before the html tag", '<body background="https://t.example/b.png"><p>x</p>', `<!doctype html>\n${POLICY}<html>\n<head>\n${FRAME_HEAD_TEXT}\n</head>\n<body>\n<body background="https://t.example/b.png"><p>x</p>\n</body>\n</html>`],
  ])("the policy stands before the first element of %s", (_name, html, expected) => {
    expect(buildFrameDocument(html)).toBe(expected);
  });

  it("lets nothing load by default, keeps links inside the mail, and loads the web's images, styles and fonts once the reader asks", () => {
    expect(POLICY).toBe(
      `<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'none'; object-src 'none'; frame-src 'none'; form-action 'none'; img-src data: cid:; style-src 'unsafe-inline'; font-src data:"><base href="about:srcdoc">`,
    );
    expect(buildFrameDocument("<p>x</p>", true)).toContain(
      `<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'none'; object-src 'none'; frame-src 'none'; form-action 'none'; img-src data: cid: http: https:; style-src 'unsafe-inline' http: https:; font-src data: http: https:">`,
    );
    // A mail with its remote content is loaded from an address of its own, its base.
    expect(buildFrameDocument("<p>x</p>", true)).not.toContain(framePolicyMeta());
    expect(buildFrameDocument("<p>x</p>", true)).not.toContain(INLINE_BASE);
  });

  it.each([
    ['<img src="https://t.example/p.gif">', true],
    ["<img srcset='//t.example/p.gif 2x'>", true],
    ['<video poster="http://t.example/p.jpg"></video>', true],
    ['<link rel="stylesheet" href="https://t.example/s.css">', true],
    ['<table background="https://t.example/b.png">', true],
    ["<style>@import 'https://t.example/s.css';</style>", true],
    ['<style>@font-face { src: url("https://t.example/f.woff") }</style>', true],
    ["<div style=\"background:url( //t.example/b.png)\">x</div>", true],
    ['<base href="https://t.example/"><img src="p.gif">', true],
    ['<p>See <a href="https://example.org/">the site</a> or https://example.org/ itself.</p>', false],
    ['<img src="data:image/png;base64,AAAA"><img src="cid:logo@x">', false],
    ["plain text about url(https://x.example/)", true],
    ["", false],
  ])("%j has remote content: %s", (html, expected) => {
    expect(hasRemoteContent(html)).toBe(expected);
  });

  it("carries the dark base styles", () => {
    expect(FRAME_HEAD_TEXT.indexOf('<meta charset="utf-8">')).toBe(0);
    expect(FRAME_HEAD_TEXT).toContain(":root { color-scheme: dark; }");
    expect(FRAME_HEAD_TEXT).toContain("a { color: rgb(103, 232, 249); }");
  });

  it.each([
    ["<p>", true],
    ["</div>", true],
    ["<br/>", true],
    ["<o:p class=x>", true],
    ["<https://ci.example.org/job/42>", false],
    ["<HTTP://x.test/>", false],
    ["<svn+ssh://repo.test/trunk>", false],
    ["<1a>", false],
    ["< p>", false],
    ["<p", false],
    ["a <b c", false],
    ["x<y and y>z", true],
  ])("%j holds a tag: %s", (text, expected) => {
    expect(containsTag(text)).toBe(expected);
  });
});

describe("link addresses and labels", () => {
  it.each([
    ["https://Example.COM", "https://example.com/"],
    ["  HTTP://Example.com/a?b=1#c ", "http://example.com/a?b=1#c"],
    ["//cdn.example.org/x", "https://cdn.example.org/x"],
    ["#section", null],
    ["", null],
    [null, null],
    ["/relative/path", null],
    ["page.html", null],
    ["mailto:a@example.com", null],
    ["javascript:alert(1)", null],
    ["tel:+123", null],
    ["data:text/html,x", null],
    ["file:///etc/passwd", null],
  ])("%j opens %j", (href, expected) => {
    expect(linkAddress(href)).toBe(expected);
  });

  it.each([
    ["  Read the notes \n", "https://example.com/x", "Read the notes"],
    ["", "https://example.com:8443/x", "https://example.com:8443"],
    [null, "http://example.com/", "http://example.com"],
    ["", "not a url", "(invalid URL)"],
  ])("text %j at %j is labelled %j", (text, url, label) => {
    expect(linkLabel(text, url)).toBe(label);
  });
});

describe("colour parsing", () => {
  it.each([
    ["transparent", { red: 0, green: 0, blue: 0, alpha: 0 }],
    ["rgb(0, 0, 0)", { red: 0, green: 0, blue: 0, alpha: 1 }],
    [" RGBA(255, 128, 0, 0.25) ", { red: 255, green: 128, blue: 0, alpha: 0.25 }],
    ["rgb(10 20 30 / 50%)", { red: 10, green: 20, blue: 30, alpha: 0.5 }],
    ["rgb(100%, 50%, 0%)", { red: 255, green: 127.5, blue: 0, alpha: 1 }],
    ["rgb(300, -5, 20, 2)", { red: 255, green: 0, blue: 20, alpha: 1 }],
    ["rgb(1, 2)", null],
    ["rgb(a, 2, 3)", null],
    ["rgb(1, 2, 3, x)", null],
    ["#000000", null],
    ["color(srgb 0 0 0)", null],
  ])("%j", (text, expected) => {
    expect(parseCssColor(text)).toEqual(expected);
  });

  it.each([
    [{ red: 0, green: 0, blue: 0 }, 0],
    [{ red: 255, green: 255, blue: 255 }, 1],
    [{ red: 255, green: 0, blue: 0 }, 0.2126],
    [{ red: 10, green: 10, blue: 10 }, (10 / 255 / 12.92)],
    [{ red: 128, green: 128, blue: 128 }, ((128 / 255 + 0.055) / 1.055) ** 2.4],
  ])("luminance of %j", (color, expected) => {
    expect(relativeLuminance(color)).toBeCloseTo(expected, 6);
  });

  it("draws the repair lines where the rules say", () => {
    // #1f2933 is the demo mail's text: dark enough to repair; #ffffff is a light background.
    expect(relativeLuminance(parseCssColor("rgb(31, 41, 51)")!)).toBeLessThanOrEqual(0.08);
    expect(relativeLuminance(parseCssColor("rgb(255, 247, 214)")!)).toBeGreaterThanOrEqual(0.2);
  });
});
