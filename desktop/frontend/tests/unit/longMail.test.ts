import { describe, expect, it } from "vitest";
import { FIRST_PART_LENGTH, firstPartOf, isLongMail } from "../../src/message-view/longMail";
import { shownHtml } from "../../src/message-view/messageRules";

const filler = (length: number) => "x".repeat(length);

describe("the first part of a long mail", () => {
  it.each([
    ["a mail within the length is whole", filler(FIRST_PART_LENGTH), filler(FIRST_PART_LENGTH)],
    ["a long mail ends before the last tag that starts within the length", `<p>${filler(FIRST_PART_LENGTH - 4)}</p><p>${filler(50)}</p>`, `<p>${filler(FIRST_PART_LENGTH - 4)}`],
    ["a tag running past the length is left out whole", `<p>${filler(FIRST_PART_LENGTH - 5)}<a href="https://x.test/">y</a>`, `<p>${filler(FIRST_PART_LENGTH - 5)}`],
    ["text without tags is cut at the length", filler(FIRST_PART_LENGTH + 10), filler(FIRST_PART_LENGTH)],
    ["a character outside the Basic Multilingual Plane is never cut in two", `${filler(FIRST_PART_LENGTH - 1)}😀${filler(10)}`, filler(FIRST_PART_LENGTH - 1)],
  ])("%s", (_name, html, expected) => {
    expect(firstPartOf(html)).toBe(expected);
    expect(isLongMail(html)).toBe(html !== expected);
  });
});

describe("what the frame shows of an HTML body", () => {
  const remoteLate = `<p>${filler(FIRST_PART_LENGTH)}</p><img src="https://tracker.test/pixel.gif">`;

  it.each([
    ["a long mail's first part, which refers to nothing on the web", false, { clipped: true, remoteContent: false }],
    ["the whole when the reader asked, its remote content with it", true, { clipped: false, remoteContent: true }],
  ])("%s", (_name, whole, expected) => {
    const shown = shownHtml(remoteLate, whole);
    expect({ clipped: shown.clipped, remoteContent: shown.remoteContent }).toEqual(expected);
    expect(shown.html.length).toBe(whole ? remoteLate.length : FIRST_PART_LENGTH);
  });
});
