import { describe, expect, it } from "vitest";
import type { AccountView, MailboxView, PendingOperationView, ThreadSummaryView } from "../../src/lib/records";
import {
  DEFAULT_SELECTION,
  defaultMailbox,
  findSpecialMailbox,
  mailboxStructureKey,
  mailboxTree,
  mergeThreadLists,
  neverSyncedTargets,
  nextExpandedAccounts,
  resolveSelection,
  SPECIAL_FOLDERS,
  specialTargets,
  syncNotice,
  trashMailboxOf,
} from "../../src/main-window/folders";
import {
  adjustMailboxCounts,
  evaluatePoll,
  failedChangeText,
  finalFailureText,
  initialFollowed,
  pendingLineText,
} from "../../src/main-window/pendingChanges";

function box(accountId: string, hash: string, path: string, name = path, specialUsage = "", unseen = 0, total = 0): MailboxView {
  return { accountId, hash, path, name, specialUsage, subscribed: true, unseen, total };
}

const A: AccountView = { id: "a", displayName: "A", identity: "a@x" };
const B: AccountView = { id: "b", displayName: "", identity: "" };

describe("special mailboxes", () => {
  it.each([
    ["special use wins over an earlier name match", [box("a", "1", "Old Archive"), box("a", "2", "Keep", "Keep", "Archive")], "2"],
    ["backslash and case are ignored", [box("a", "1", "Keep", "Keep", " \\archive ")], "1"],
    ["name needle in any case", [box("a", "1", "INBOX"), box("a", "2", "Lists/ARCHIVED")], "2"],
    ["none", [box("a", "1", "INBOX")], undefined],
  ])("%s", (_name, mailboxes, hash) => {
    expect(findSpecialMailbox(mailboxes, ["Archive"], "archive")?.hash).toBe(hash);
  });
});

describe("the trash an account's Delete moves to", () => {
  it.each([
    ["special use wins over an earlier trash can", [box("a", "1", "Trash"), box("a", "2", "Bin", "Bin", "\\Trash")], "2"],
    ["else the mailbox the sidebar draws as the trash can", [box("a", "1", "INBOX"), box("a", "2", "Deleted Items")], "2"],
    ["by name in any case", [box("a", "1", "INBOX"), box("a", "2", "[Gmail]/TRASH", "TRASH")], "2"],
    ["a sent or archive mailbox whose name mentions deleted mail is not it", [box("a", "1", "Sent Deleted"), box("a", "2", "Archive/Trash", "Trash", "Archive")], undefined],
    ["none", [box("a", "1", "INBOX"), box("a", "2", "Archive")], undefined],
  ])("%s", (_name, mailboxes, hash) => {
    expect(trashMailboxOf(mailboxes)?.hash).toBe(hash);
  });
});

describe("mailboxes of another user's or a shared namespace", () => {
  // Every user of the server reads Public/: nothing goes there, and nothing is taken from
  // there, unless the user opens it.
  const shared = (hash: string, path: string, specialUsage = ""): MailboxView => ({
    ...box("a", hash, path, path.slice(path.lastIndexOf("/") + 1), specialUsage),
    personal: false,
  });
  const archive = SPECIAL_FOLDERS.find((folder) => folder.id === "archive")!;
  const inbox = SPECIAL_FOLDERS.find((folder) => folder.id === "inbox")!;
  it.each([
    ["the archive: the user's own by name over a shared one by use", () => findSpecialMailbox([shared("1", "Public/Archive", "Archive"), box("a", "2", "Old mail/Archives", "Archives")], ["Archive"], "archive"), "2"],
    ["the archive: none but a shared one", () => findSpecialMailbox([box("a", "1", "INBOX"), shared("2", "Public/Archive", "Archive")], ["Archive"], "archive"), undefined],
    ["the trash: the user's own by name over a shared one by use", () => trashMailboxOf([shared("1", "Public/Trash", "Trash"), box("a", "2", "Deleted Items")]), "2"],
    ["the trash: none but a shared one", () => trashMailboxOf([box("a", "1", "INBOX"), shared("2", "Public/Trash", "Trash")]), undefined],
    ["the unified Archive", () => specialTargets(archive, [A], { a: [shared("1", "Public/Archive", "Archive")] })[0]?.mailbox, undefined],
    ["the unified Inbox", () => specialTargets(inbox, [A], { a: [shared("1", "Public/Inbox"), box("a", "2", "INBOX", "INBOX", "Inbox")] })[0]?.mailbox, "2"],
    ["the account's default mailbox", () => defaultMailbox([shared("1", "Public/Lists"), box("a", "2", "Work")]), "2"],
    ["one that does not say counts as the user's own", () => trashMailboxOf([box("a", "1", "Trash", "Trash", "Trash")]), "1"],
  ])("%s", (_name, pick, hash) => {
    expect(pick()?.hash).toBe(hash);
  });

  it("changes the mailbox structure when a mailbox turns out to be shared", () => {
    const listed = [box("a", "1", "Public/Archive", "Archive", "Archive")];
    expect(mailboxStructureKey([A], { a: listed })).not.toBe(mailboxStructureKey([A], { a: [shared("1", "Public/Archive", "Archive")] }));
  });
});

describe("mailboxes that look never synced", () => {
  const thread = { accountId: "a", threadId: "t" } as ThreadSummaryView;
  const full = { account: A, mailbox: box("a", "1", "INBOX", "Inbox", "", 0, 5) };
  const empty = { account: A, mailbox: box("a", "2", "Archive", "Archive", "", 0, 0) };
  const query = { specialId: null, accountId: "a", mailboxKey: "INBOX", query: "" };
  it.each([
    ["the server holds mail, the cache lists none", [full], [[]], "", ["1"]],
    ["the cache lists threads", [full], [[thread]], "", []],
    ["an empty mailbox", [empty], [[]], "", []],
    ["a search that finds nothing", [full], [[]], "words", []],
    ["only the never-synced target of several", [full, { ...full, mailbox: { ...full.mailbox, hash: "3" } }], [[thread], []], "", ["3"]],
    ["a mailbox that only holds what moves put there", [{ ...full, mailbox: { ...full.mailbox, hash: "4", synced: false } }], [[thread]], "", ["4"]],
    ["an empty mailbox never synced", [{ ...empty, mailbox: { ...empty.mailbox, synced: false } }], [[]], "", ["2"]],
    ["a synced mailbox with threads", [{ ...full, mailbox: { ...full.mailbox, synced: true } }], [[thread]], "", []],
    ["a search in a mailbox never synced", [{ ...full, mailbox: { ...full.mailbox, synced: false } }], [[thread]], "words", []],
  ])("%s", (_name, targets, lists, text, hashes) => {
    expect(neverSyncedTargets({ ...query, query: text }, targets, lists).map((t) => t.mailbox.hash)).toEqual(hashes);
  });
});

describe("resolveSelection", () => {
  const map = { a: [box("a", "1", "Work"), box("a", "2", "INBOX")], b: [] as MailboxView[] };
  it.each([
    ["special folder stays", { specialId: "archive", accountId: null, mailboxKey: null }, { specialId: "archive", accountId: null, mailboxKey: null }],
    ["known mailbox stays", { specialId: null, accountId: "a", mailboxKey: "Work" }, { specialId: null, accountId: "a", mailboxKey: "Work" }],
    ["vanished mailbox moves to the account's inbox", { specialId: null, accountId: "a", mailboxKey: "Gone" }, { specialId: null, accountId: "a", mailboxKey: "INBOX" }],
    ["account without mailboxes moves to the first account that has one", { specialId: null, accountId: "b", mailboxKey: "INBOX" }, { specialId: null, accountId: "a", mailboxKey: "INBOX" }],
    ["unknown account likewise", { specialId: null, accountId: "zz", mailboxKey: "INBOX" }, { specialId: null, accountId: "a", mailboxKey: "INBOX" }],
  ] as const)("%s", (_name, selection, expected) => {
    expect(resolveSelection(selection as never, [A, B], map)).toEqual(expected);
  });

  it("falls back to the default selection without mailboxes", () => {
    expect(resolveSelection({ specialId: null, accountId: "b", mailboxKey: "x" }, [B], { b: [] })).toEqual(DEFAULT_SELECTION);
  });
});

describe("special-folder merge", () => {
  const thread = (accountId: string, threadId: string, latestTimestamp: number): ThreadSummaryView => ({
    accountId, threadId, latest: null, messageCount: 1, unreadCount: 0, hasAttachments: false, latestTimestamp,
  });
  it("sorts newest first, keeps account order on ties and keeps 100", () => {
    const first = Array.from({ length: 100 }, (_, i) => thread("a", `a${i}`, 1000 - i * 2));
    const second = Array.from({ length: 100 }, (_, i) => thread("b", `b${i}`, 1000 - i * 2));
    const merged = mergeThreadLists([first, second]);
    expect(merged).toHaveLength(100);
    expect(merged.slice(0, 4).map((t) => t.threadId)).toEqual(["a0", "b0", "a1", "b1"]);
    expect(merged[99].threadId).toBe("b49");
  });
});

describe("mailbox structure", () => {
  it("ignores counts and reacts to names, paths and uses", () => {
    const before = mailboxStructureKey([A], { a: [box("a", "1", "INBOX", "Inbox", "Inbox", 3, 9)] });
    expect(mailboxStructureKey([A], { a: [box("a", "1", "INBOX", "Inbox", "\\inbox", 0, 1)] })).toBe(before);
    expect(mailboxStructureKey([A], { a: [box("a", "1", "INBOX", "Posteingang", "Inbox")] })).not.toBe(before);
    expect(mailboxStructureKey([A, B], { a: [box("a", "1", "INBOX", "Inbox", "Inbox")] })).not.toBe(before);
  });
});

describe("expanded accounts", () => {
  it("opens new accounts and keeps a collapsed one collapsed", () => {
    expect(nextExpandedAccounts([], [], [A, B])).toEqual(["a", "b"]);
    expect(nextExpandedAccounts(["b"], ["a", "b"], [A, B])).toEqual(["b"]);
    expect(nextExpandedAccounts(["b"], ["a", "b"], [A, B, { id: "c", displayName: "", identity: "" }])).toEqual(["b", "c"]);
    expect(nextExpandedAccounts(["a", "b"], ["a", "b"], [B])).toEqual(["b"]);
  });
});

describe("sync notices", () => {
  const report = (mailboxesSynced: number, messagesStored: number) => ({ accountsSynced: 1, mailboxesSynced, messagesSeen: 0, messagesStored });
  it.each([
    [[report(1, 1)], "Synced 1 mailbox, stored 1 message."],
    [[report(1, 0), report(1, 0)], "Synced 2 mailboxes, stored 0 messages."],
    [[report(0, 3)], "Synced 0 mailboxes, stored 3 messages."],
  ])("%#", (reports, text) => {
    expect(syncNotice(reports)).toBe(text);
  });
});

function op(id: string, status: string, kind = "set_flags", attempts = 1, lastError = ""): PendingOperationView {
  return {
    id, accountId: "a", kind, status, sourceMailboxHash: "", destinationMailbox: "", destinationMailboxHash: "", envelopeHash: "",
    seen: null, flagged: null, attempts, maxAttempts: 3, lastError, createdAt: 0, updatedAt: 0, nextAttemptAt: 0, completedAt: 0,
  };
}

describe("pending-change texts", () => {
  it.each([
    [1, "1 server change pending"],
    [2, "2 server changes pending"],
    [0, "0 server changes pending"],
  ])("%d", (n, text) => expect(pendingLineText(n)).toBe(text));

  it("says that a queued change waits to be retried, without calling it failed", () => {
    expect(pendingLineText(2, "Connecting to imap.example.org:993 failed: Connection refused")).toBe(
      "2 server changes pending, waiting to retry: Connecting to imap.example.org:993 failed: Connection refused",
    );
  });

  it("says what a change held behind another waits for, unless a change waits to be retried", () => {
    expect(pendingLineText(1, null, "Waits for the move of this message to `Archive`")).toBe(
      "1 server change pending; waits for the move of this message to `Archive`",
    );
    expect(pendingLineText(2, "Connection refused", "Waits for the move of this message to `Archive`")).toBe(
      "2 server changes pending, waiting to retry: Connection refused",
    );
  });

  it.each([
    [op("1", "failed", "set_flags", 3, ""), "Flag update failed after 3 attempts: Unknown error"],
    [op("1", "failed", "move_message", 2, "NO [TRYCREATE]"), "Message move failed after 2 attempts: NO [TRYCREATE]"],
    [op("1", "failed", "delete_message", 3, "gone"), "Message delete failed after 3 attempts: gone"],
    [op("1", "failed", "copy_message", 1, "x"), "Message copy failed after 1 attempts: x"],
  ])("%#", (operation, text) => expect(failedChangeText(operation)).toBe(text));

  // The daemon's reason without the chain of what it was doing; the server's words after
  // it whole, whatever they hold, and one full stop.
  it.each([
    [op("1", "failed", "set_flags", 1, "Setting IMAP flags failed: this folder does not let you star messages"),
     "Flag update was not made and cannot be retried: this folder does not let you star messages."],
    [op("1", "failed", "move_message", 1, "IMAP copy/move failed: this folder does not let you move messages out of it; " +
      "the server answered UID MOVE with NO [NOPERM] Permission denied: no 'te' right here."),
     "Message move was not made and cannot be retried: this folder does not let you move messages out of it; " +
      "the server answered UID MOVE with NO [NOPERM] Permission denied: no 'te' right here."],
    [op("1", "failed", "copy_message", 1, "Copy failed: the mailbox was renumbered on the server; the change was not applied"),
     "Message copy was not made and cannot be retried: the mailbox was renumbered on the server."],
  ])("final %#", (operation, text) => expect(finalFailureText(operation)).toBe(text));
});

describe("pending-change poll", () => {
  it.each([
    ["open operations stay followed", ["1", "2"], [op("1", "queued"), op("2", "running")], ["1", "2"], 0, []],
    ["succeeded ones finish", ["1", "2"], [op("1", "succeeded"), op("2", "queued")], ["2"], 1, []],
    ["an id missing from the answer stays followed", ["1", "old"], [op("1", "succeeded")], ["old"], 1, []],
    ["every failure is reported, in followed order", ["1", "2", "3"], [op("2", "failed"), op("3", "queued"), op("1", "failed")], ["3"], 2, ["1", "2"]],
  ])("%s", (_name, followed, operations, still, finished, failedIds) => {
    const outcome = evaluatePoll(followed, operations);
    expect(outcome.stillFollowed).toEqual(still);
    expect(outcome.finished).toBe(finished);
    expect(outcome.failed.map((f) => f.id)).toEqual(failedIds);
  });

  it("keeps a change that waits for the server followed and open, with its error", () => {
    const waiting = op("1", "queued", "move_message", 0, "Connection refused");
    const outcome = evaluatePoll(["1", "2"], [waiting, op("2", "queued")]);
    expect(outcome.stillFollowed).toEqual(["1", "2"]);
    expect(outcome.finished).toBe(0);
    expect(outcome.failed).toEqual([]);
    expect(outcome.waitingError).toBe("Connection refused");
    expect(outcome.heldWords).toBeNull();
  });

  it("gives the words of a followed change held behind another, and none once it runs", () => {
    const held = { ...op("2", "queued"), waitsFor: "Waits for the move of this message to `Archive`", waitsForOperationId: "1" };
    const outcome = evaluatePoll(["1", "2"], [op("1", "queued", "move_message", 0, "Connection refused"), held]);
    expect(outcome.heldWords).toBe("Waits for the move of this message to `Archive`");
    expect(outcome.waitingError).toBe("Connection refused");
    expect(evaluatePoll(["2"], [{ ...held, status: "running" }]).heldWords).toBeNull();
    expect(evaluatePoll(["2"], [op("2", "queued")]).heldWords).toBeNull();
  });

  it("follows only open operations found at start, after those already followed", () => {
    expect(initialFollowed(["9"], [op("1", "queued"), op("2", "failed"), op("9", "running"), op("3", "running")])).toEqual(["9", "1", "3"]);
  });
});

describe("count arithmetic", () => {
  const map = { a: [box("a", "1", "INBOX", "Inbox", "", 1, 5), box("a", "2", "Archive", "Archive", "", 0, 0)] };
  it.each([
    ["never below zero", "1", -6, -4, [0, 0]],
    ["raises both", "2", 1, 1, [1, 1]],
  ])("%s", (_name, hash, total, unseen, expected) => {
    const next = adjustMailboxCounts(map, "a", hash, total, unseen);
    const changed = next.a.find((m) => m.hash === hash)!;
    expect([changed.total, changed.unseen]).toEqual(expected);
  });

  it.each([
    ["unknown account", "zz", "1", 1],
    ["unknown hash", "a", "9", 1],
    ["no change", "a", "1", 0],
  ])("leaves the map alone for %s", (_name, account, hash, change) => {
    expect(adjustMailboxCounts(map, account, hash, change, change)).toBe(map);
  });
});

describe("mailbox nesting", () => {
  const box = (path: string, name: string): MailboxView => ({ accountId: "a", hash: `h-${path}`, path, name, specialUsage: "", subscribed: true, total: 0, unseen: 0 });
  it("puts children under their parents with their leaf names, whatever the delimiter", () => {
    const listed = [box("INBOX", "Inbox"), box("Receipts", "Receipts"), box("Archive", "Archive"), box("Archive/Receipts", "Receipts"), box("Archive/2026", "2026"), box("Lists.rust", "rust"), box("Lists", "Lists"), box("Old/2019", "2019")];
    expect(mailboxTree(listed).map((e) => [e.mailbox.path, e.depth, e.label])).toEqual([
      ["INBOX", 0, "Inbox"],
      ["Receipts", 0, "Receipts"],
      ["Archive", 0, "Archive"],
      ["Archive/Receipts", 1, "Receipts"],
      ["Archive/2026", 1, "2026"],
      ["Lists", 0, "Lists"],
      ["Lists.rust", 1, "rust"],
      // Its parent is not listed: it stays at the top under its whole path.
      ["Old/2019", 0, "Old/2019"],
    ]);
  });

  it("leaves out the children of a folded mailbox, grandchildren included", () => {
    const listed = [box("INBOX", "INBOX"), box("Projects", "Projects"), box("Projects/Q3", "Q3"), box("Projects/Q3/Plans", "Plans"), box("Zed", "Zed")];
    const entries = mailboxTree(listed, (m) => m.path === "Projects");
    expect(entries.map((e) => [e.mailbox.path, e.hasChildren])).toEqual([
      ["INBOX", false],
      ["Projects", true],
      ["Zed", false],
    ]);
  });
});

describe("levels of the hierarchy without mail", () => {
  const level = (hash: string, path: string, specialUsage = ""): MailboxView => ({ ...box("a", hash, path, path, specialUsage), selectable: false });
  const accounts = [A];

  it.each([
    ["is never an account's default mailbox", [level("1", "Projects"), box("a", "2", "Projects/Q3", "Q3")], "Projects/Q3"],
    ["is never the inbox, whatever its name", [level("1", "Inbox"), box("a", "2", "INBOX/Mail", "Mail")], "INBOX/Mail"],
    ["is never kept as the selection", [level("1", "Projects"), box("a", "2", "INBOX")], "INBOX"],
  ])("%s", (_name, mailboxes, path) => {
    const selection = { specialId: null, accountId: "a", mailboxKey: "Projects" };
    expect(resolveSelection(selection, accounts, { a: mailboxes }).mailboxKey).toBe(path);
  });

  it("is no special folder's target, neither by its use nor by its name", () => {
    expect(findSpecialMailbox([level("1", "Archive", "Archive")], ["Archive"], "archive")).toBeUndefined();
    expect(findSpecialMailbox([level("1", "Archive"), box("a", "2", "Archive/2026", "2026")], ["Archive"], "archive")?.hash).toBe("2");
  });

  it("changes the mailbox structure when it becomes one", () => {
    const listed = [box("a", "1", "Projects")];
    expect(mailboxStructureKey(accounts, { a: listed })).not.toBe(mailboxStructureKey(accounts, { a: [level("1", "Projects")] }));
  });
});
