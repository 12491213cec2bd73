import { describe, expect, it } from "vitest";
import { composeSentNotice } from "../../src/compose/composeEvents";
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
  ])("%j", (from, name, address) => {
    expect(senderName(from)).toBe(name);
    expect(senderAddress(from)).toBe(address);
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
