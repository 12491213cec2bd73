import { describe, expect, it } from "vitest";
import type { MessageSummaryView } from "../../src/lib/records";
import { olderMessages, plainTextBlocks } from "../../src/message-view/messageRules";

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
