import { describe, expect, it } from "vitest";
import type { MessageSummaryView } from "../../src/lib/records";
import { hasHtmlBody, olderMessages, plainTextBlocks } from "../../src/message-view/messageRules";

describe("plain-text layout", () => {
  it.each([
    ["", []],
    [" \n\n ", []],
    ["Hello,\n\nSecond line one  \nline two", [
      { kind: "paragraph", lines: ["Hello,"], emphasised: false },
      { kind: "paragraph", lines: ["Second line one", "line two"], emphasised: false },
    ]],
    ["- one\n  - two", [{ kind: "list", items: ["one", "two"] }]],
    ["- one\nplain", [{ kind: "paragraph", lines: ["- one", "plain"], emphasised: false }]],
    ["Agenda:", [{ kind: "paragraph", lines: ["Agenda:"], emphasised: true }]],
    [`${"x".repeat(79)}:`, [{ kind: "paragraph", lines: [`${"x".repeat(79)}:`], emphasised: false }]],
    [`${"x".repeat(78)}:`, [{ kind: "paragraph", lines: [`${"x".repeat(78)}:`], emphasised: true }]],
    ["a\r\n\r\nb\r\nc", [
      { kind: "paragraph", lines: ["a"], emphasised: false },
      { kind: "paragraph", lines: ["b", "c"], emphasised: false },
    ]],
    ["a\n\n\n\nb", [
      { kind: "paragraph", lines: ["a"], emphasised: false },
      { kind: "paragraph", lines: ["b"], emphasised: false },
    ]],
  ])("%j", (text, blocks) => {
    expect(plainTextBlocks(text)).toEqual(blocks);
  });
});

describe("a conversation's older messages", () => {
  const message = (envelopeHash: string, timestamp: number): MessageSummaryView =>
    ({ accountId: "work", mailboxHash: "in", envelopeHash, timestamp }) as MessageSummaryView;
  const latest = message("c", 300);

  it.each([
    ["none while the thread's list is not loaded", [], []],
    ["oldest first, without the shown message", [latest, message("b", 200), message("a", 100)], ["a", "b"]],
    ["equal timestamps keep the list's order", [message("y", 100), message("x", 100), latest], ["y", "x"]],
    ["the same message in another mailbox is another message", [{ ...latest, mailboxHash: "archive" }, latest], ["c"]],
  ])("%s", (_name, thread, expected) => {
    expect(olderMessages(thread, latest).map((m) => m.envelopeHash)).toEqual(expected);
  });
});

describe("which body a message shows", () => {
  const CI_TEXT = "Hello team,\n\nThe build is green.\nDetails: <https://ci.example.org/job/42>";
  it.each([
    ["a plain-text mail, whose HTML body is its text", CI_TEXT, CI_TEXT, false],
    ["the same with CRLF line ends in the HTML body", CI_TEXT, CI_TEXT.replace(/\n/g, "\r\n"), false],
    ["two text parts, joined with and without a line break", "part one\npart two", "part onepart two", false],
    ["no HTML body at all", "text", "  \n", false],
    ["an HTML part", "Hello team", "<p>Hello team</p>", true],
    ["an HTML part with no text version", "", "<p>Hi</p>", true],
  ])("%s", (_name, bodyText, bodyHtml, html) => {
    expect(hasHtmlBody({ bodyText, bodyHtml })).toBe(html);
  });

  // A long body that came by its first part is the beginning of the HTML the daemon gave.
  it.each([
    ["a long plain-text mail: its text's beginning", CI_TEXT, CI_TEXT.slice(0, 30), false],
    ["the same, cut within its white space", CI_TEXT, "Hello team,\r\n\r", false],
    ["an HTML part's beginning", "Hello team", "<p>Hello", true],
    ["a text that differs before the cut", CI_TEXT, "Hello tram", true],
  ])("%s", (_name, bodyText, bodyHtml, html) => {
    expect(hasHtmlBody({ bodyText, bodyHtml, bodyHtmlClipped: true })).toBe(html);
    // Not clipped, a mere beginning of the text is a body of its own.
    if (!html) expect(hasHtmlBody({ bodyText, bodyHtml })).toBe(true);
  });
});
