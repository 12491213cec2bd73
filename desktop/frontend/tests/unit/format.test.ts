import { describe, expect, it } from "vitest";
import { composeSentNotice } from "../../src/compose/composeEvents";
import { parseAddressList } from "../../src/lib/addressList";
import { formatMessageDate, senderAddress, senderName } from "../../src/lib/format";
import { mailboxIcon } from "../../src/main-window/mailboxIcon";
import { Archive, Clock, FileText, Inbox, Send, Trash2 } from "lucide-react";

describe("sender name and address", () => {
  it.each([
    ['"Berg, Jonas" <jonas@x.example>', "Berg, Jonas", "<jonas@x.example>"],
    ["Jonas Berg <jonas@x.example>", "Jonas Berg", "<jonas@x.example>"],
    ["jonas@x.example", "jonas@x.example", ""],
    ["<jonas@x.example>", "<jonas@x.example>", "<jonas@x.example>"],
    ["  ", "Unknown", ""],
    ["Amara Osei", "Amara Osei", ""],
    ["a <> b", "a <> b", ""],
    // The daemon writes a name as it reads, brackets and all: the address ends the entry.
    ["<b>News</b> Desk <news@example.net>", "<b>News</b> Desk", "<news@example.net>"],
    ["Ann <ann@x.example>, Bo <bo@x.example>", "Ann", "<ann@x.example>"],
  ])("%j", (from, name, address) => {
    expect(senderName(from)).toBe(name);
    expect(senderAddress(from)).toBe(address);
  });

  it.each([
    ['"<b>News</b> Desk" <news@example.net>', "<news@example.net>"],
    ['"a \\"quoted\\" <x@y>" <real@example.net>', "<real@example.net>"],
    ["News (<fake@x>) <real@example.net>", "<real@example.net>"],
    ["real@example.net (News <fake@x>)", "<real@example.net>"],
    ["Team: Ann <ann@example.net>, bo@example.net;", "<ann@example.net>"],
    ["<@relay.example:route@example.net>", "<route@example.net>"],
  ])("the address of the From header %j", (header, address) => {
    expect(senderAddress("Shown Name <daemon@example.net>", header)).toBe(address);
  });

  it("falls back to the daemon's text when the header gives no address", () => {
    for (const header of [null, "", "undisclosed-recipients:;", "<>"]) {
      expect(senderAddress("<b>News</b> Desk <news@example.net>", header)).toBe("<news@example.net>");
    }
  });
});

describe("address lists", () => {
  it.each([
    ['"Last, First" <a@x>, b@y (Bee), Group: c@z, "D" <d@w>;', [["Last, First", "a@x"], ["", "b@y"], ["", "c@z"], ["D", "d@w"]]],
    ['"unclosed <x@y>', []],
    ["Amara Osei", []],
    ["", []],
  ])("%j", (text, expected) => {
    expect(parseAddressList(text).map((m) => [m.name, m.address])).toEqual(expected);
  });
});

describe("message dates", () => {
  const now = new Date(2026, 0, 1, 12, 0, 0);
  const at = (...parts: [number, number, number, number?, number?]) => new Date(parts[0], parts[1], parts[2], parts[3] ?? 9, parts[4] ?? 5).getTime() / 1000;
  it.each([
    ["zero", 0, ""],
    ["same day", at(2026, 0, 1, 9, 5), new Date(2026, 0, 1, 9, 5).toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" })],
    ["31 December seen on 1 January", at(2025, 11, 31), new Date(2025, 11, 31).toLocaleDateString(undefined, { month: "short", day: "numeric", year: "numeric" })],
  ])("%s", (_name, timestamp, text) => {
    expect(formatMessageDate(timestamp, now)).toBe(text);
  });

  it("says Yesterday within the year and month and day before", () => {
    const later = new Date(2026, 4, 10, 8, 0);
    expect(formatMessageDate(new Date(2026, 4, 9, 23, 0).getTime() / 1000, later)).toBe("Yesterday");
    expect(formatMessageDate(new Date(2026, 4, 8, 23, 0).getTime() / 1000, later)).toBe(
      new Date(2026, 4, 8).toLocaleDateString(undefined, { month: "short", day: "numeric" }),
    );
  });
});

describe("compose-sent notices", () => {
  it.each([
    [{ attempted: 2, sent: 0, failed: 2 }, "Queued o1; failed, will retry."],
    [{ attempted: 3, sent: 2, failed: 1 }, "Queued o1; 2 sent, 1 failed, will retry."],
    [{ attempted: 1, sent: 1, failed: 0 }, "Sent o1."],
    [{ attempted: 1, sent: 0, failed: 0 }, "Queued o1; no messages were sent."],
    [{ attempted: 0, sent: 0, failed: 0 }, "Queued o1."],
  ])("%j", (counts, notice) => {
    expect(composeSentNotice({ outboxId: "o1", ...counts })).toBe(notice);
  });
});

describe("mailbox icons", () => {
  it.each([
    [{ specialUsage: "", name: "Consent forms", path: "Consent forms" }, Send],
    [{ specialUsage: "", name: "Deleted Items", path: "Deleted Items" }, Trash2],
    [{ specialUsage: "\\Sent", name: "Outgoing", path: "Outgoing" }, Send],
    [{ specialUsage: "", name: "Junk", path: "Junk" }, Inbox],
    [{ specialUsage: "", name: "Sent Archive", path: "Sent Archive" }, Send],
    [{ specialUsage: "Drafts", name: "Drafts", path: "Drafts" }, FileText],
    [{ specialUsage: "Archive", name: "Old", path: "Old" }, Archive],
    [{ specialUsage: "", name: "Snoozed", path: "Snoozed" }, Clock],
  ])("%j", (mailbox, icon) => {
    expect(mailboxIcon(mailbox)).toBe(icon);
  });
});
