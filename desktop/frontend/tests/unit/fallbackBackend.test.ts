import { describe, expect, it } from "vitest";
import { BackendError } from "../../src/lib/backendError";
import { FallbackBackend } from "../../src/lib/fallbackBackend";
import type {
  AccountSettingsView,
  AccountView,
  MailboxView,
  MessageSummaryView,
  OutboxEntryView,
  PendingOperationView,
  ThreadSummaryView,
} from "../../src/lib/records";

const NOW = 1_750_000_000;

function backend() {
  return new FallbackBackend(NOW);
}

async function call<T>(b: FallbackBackend, command: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await b.invoke(command, args)) as T;
}

function ageOf(message: MessageSummaryView | null | undefined): number {
  return NOW - (message?.timestamp ?? NOW);
}

describe("fallback backend", () => {
  it("answers later, never within the call", async () => {
    const b = backend();
    let settled = false;
    const pending = b.invoke("nope", {}).catch(() => (settled = true));
    expect(settled).toBe(false);
    await pending;
    expect(settled).toBe(true);
  });

  it("fails an unknown command with a BackendError naming it", async () => {
    const failure = (await backend().invoke("drop_tables", {}).catch((e: unknown) => e)) as BackendError;
    expect(failure).toBeInstanceOf(BackendError);
    expect(failure.message).toBe("Unsupported command drop_tables");
  });

  it("reports a pretend healthy daemon", async () => {
    const status = await call<Record<string, unknown>>(backend(), "daemon_status");
    expect(status).toMatchObject({ connected: true, status: "browser shim", version: "0.1.0", error: null });
  });

  it.each([
    [0, false],
    [86401, false],
    [2.5, false],
    [1, true],
    [86400, true],
  ])("save_daemon_settings %s accepted: %s", async (value, accepted) => {
    const b = backend();
    const result = b.invoke("save_daemon_settings", { inboxFetchIntervalSeconds: value });
    if (!accepted) {
      await expect(result).rejects.toThrow("Inbox fetch interval must be between 1 and 86400 seconds");
      expect(await call(b, "get_daemon_settings")).toEqual({ inboxFetchIntervalSeconds: 300 });
    } else {
      await result;
      expect(await call(b, "get_daemon_settings")).toEqual({ inboxFetchIntervalSeconds: value });
    }
  });

  it("lists two accounts and their mailboxes in stored order", async () => {
    const b = backend();
    const accounts = await call<AccountView[]>(b, "list_accounts");
    expect(accounts.map((a) => Object.keys(a))).toEqual([["id", "displayName", "identity"], ["id", "displayName", "identity"]]);
    const first = await call<MailboxView[]>(b, "list_mailboxes", { accountId: accounts[0].id });
    expect(first.map((m) => [m.path, m.specialUsage, m.unseen, m.total])).toEqual([
      ["INBOX", "Inbox", 7, 42],
      ["Sent", "Sent", 0, 18],
      ["Drafts", "Drafts", 3, 3],
      ["Archive", "Archive", 0, 188],
      ["Trash", "Trash", 0, 2],
    ]);
    const second = await call<MailboxView[]>(b, "list_mailboxes", { accountId: accounts[1].id });
    expect(second.map((m) => [m.path, m.unseen, m.total])).toEqual([["INBOX", 2, 19], ["Sent", 0, 6], ["Archive", 0, 73]]);
    const hashes = [...first, ...second].map((m) => m.hash);
    expect(new Set(hashes).size).toBe(8);
  });

  it("lists the first account's threads newest first with the three-message thread third", async () => {
    const b = backend();
    const threads = await call<ThreadSummaryView[]>(b, "list_threads", { accountId: "work", mailbox: null, limit: 100, offset: 0, query: null });
    expect(threads.map((t) => ageOf(t.latest))).toEqual([600, 1200, 3900, 8600, 90000, 93600, 99600, 172800, 178200]);
    expect(threads[2]).toMatchObject({ messageCount: 3, unreadCount: 1 });
    expect(threads[2].latest?.envelopeHash).toBe("10005");
    const thread = await call<MessageSummaryView[]>(b, "get_thread", { accountId: "work", threadId: threads[2].threadId, mailbox: null });
    expect(thread.map((m) => m.envelopeHash)).toEqual(["10003", "10004", "10005"]);
    expect(thread.map((m) => m.threadDepth)).toEqual([0, 1, 2]);
  });

  it.each([
    ["mailbox by path", { mailbox: "INBOX" }, 11],
    ["mailbox by name", { mailbox: "Inbox" }, 11],
    ["unknown mailbox selects the whole account", { mailbox: "Nowhere" }, 11],
    ["archive has nothing yet", { mailbox: "Archive" }, 0],
    ["query on the sender", { query: "  TRAVEL desk " }, 1],
    ["query on the preview", { query: "plum cake" }, 0],
    ["paged", { limit: 3, offset: 10 }, 1],
  ])("list_messages: %s", async (_name, args, expected) => {
    const messages = await call<MessageSummaryView[]>(backend(), "list_messages", { accountId: "work", mailbox: null, limit: 50, offset: 0, query: null, ...args });
    expect(messages).toHaveLength(expected);
  });

  it("gives a message's detail, and nothing for an unknown hash", async () => {
    const b = backend();
    const detail = await call<{ bodyHtml: string; headersJson: string; rawSize: number }>(b, "get_message", { accountId: "x", envelopeHash: "10001" });
    expect(detail.bodyHtml).toContain("<!DOCTYPE html>");
    expect(detail.headersJson).toBe("{}");
    expect(detail.rawSize).toBe(8192);
    expect(await call(b, "get_message", { accountId: "work", envelopeHash: "nope" })).toBeUndefined();
  });

  it("marks a message seen once and records a finished flag update", async () => {
    const b = backend();
    const args = { accountId: "work", mailboxHash: "wi01", envelopeHash: "10001", seen: true, flagged: null };
    const receipt = await call<{ operationId: string }>(b, "set_message_flags", args);
    expect(receipt).toEqual({ operationId: "mock-operation-1" });
    await call(b, "set_message_flags", args);
    const inbox = (await call<MailboxView[]>(b, "list_mailboxes", { accountId: "work" }))[0];
    expect(inbox.unseen).toBe(6);
    const open = await call<PendingOperationView[]>(b, "list_pending_operations", { accountId: null, includeFinished: false, limit: 100 });
    expect(open).toEqual([]);
    const all = await call<PendingOperationView[]>(b, "list_pending_operations", { accountId: null, includeFinished: true, limit: 100 });
    expect(all.map((op) => [op.id, op.kind, op.status, op.seen, op.flagged])).toEqual([
      ["mock-operation-2", "set_flags", "succeeded", true, null],
      ["mock-operation-1", "set_flags", "succeeded", true, null],
    ]);
  });

  it("never lowers an unseen counter below zero", async () => {
    const b = backend();
    b.store.mailboxes[0].unseen = 0;
    await call(b, "set_message_flags", { accountId: "work", mailboxHash: "wi01", envelopeHash: "10002", seen: true, flagged: null });
    expect(b.store.mailboxes[0].unseen).toBe(0);
  });

  it("moves a message to the archive and deletes another", async () => {
    const b = backend();
    await call(b, "move_message", { accountId: "work", sourceMailboxHash: "wi01", destinationMailbox: "Archive", envelopeHash: "10006" });
    const archived = await call<MessageSummaryView[]>(b, "list_messages", { accountId: "work", mailbox: "Archive", limit: 50, offset: 0, query: null });
    expect(archived.map((m) => m.envelopeHash)).toEqual(["10006"]);
    await call(b, "delete_message", { accountId: "work", mailboxHash: "wi01", envelopeHash: "10007" });
    const all = await call<PendingOperationView[]>(b, "list_pending_operations", { accountId: "work", includeFinished: true, limit: 100 });
    expect(all.map((op) => [op.kind, op.destinationMailboxHash, op.sourceMailboxHash])).toEqual([
      ["delete_message", "", "wi01"],
      ["move_message", "wa04", "wi01"],
    ]);
    expect(b.store.messages.some((m) => m.envelopeHash === "10007")).toBe(false);
  });

  it("takes a mailbox's hash before another mailbox's path or name, as the daemon does", async () => {
    const b = backend();
    b.store.mailboxes.push({ accountId: "work", hash: "Archive", path: "Old/Archive", name: "Archive", specialUsage: "", subscribed: true, total: 0, unseen: 0 });
    await call(b, "move_message", { accountId: "work", sourceMailboxHash: "wi01", destinationMailbox: "wt05", envelopeHash: "10006" });
    await call(b, "move_message", { accountId: "work", sourceMailboxHash: "wi01", destinationMailbox: "Archive", envelopeHash: "10007" });
    const listed = (mailbox: string) =>
      call<MessageSummaryView[]>(b, "list_messages", { accountId: "work", mailbox, limit: 50, offset: 0, query: null }).then((list) => list.map((m) => m.envelopeHash));
    expect(await listed("wt05")).toEqual(["10006"]);
    expect(await listed("Archive")).toEqual(["10007"]);
    expect(await listed("wa04")).toEqual([]);
  });

  it("retries a known operation and refuses an unknown one", async () => {
    const b = backend();
    await call(b, "copy_message", { accountId: "work", sourceMailboxHash: "wi01", destinationMailbox: "Archive", envelopeHash: "10001" });
    const retried = await call<PendingOperationView>(b, "retry_pending_operation", { operationId: "mock-operation-1" });
    expect(retried).toMatchObject({ status: "succeeded", attempts: 2, lastError: "" });
    await expect(b.invoke("retry_pending_operation", { operationId: "ghost" })).rejects.toThrow("No pending operation `ghost`");
  });

  it("queues, flushes and lists outgoing mail", async () => {
    const b = backend();
    const send = { accountId: "work", from: null, to: ["a@x.example"], subject: "s", body: "b", inReplyTo: null, references: [], flush: false };
    expect(await call(b, "enqueue_send", send)).toEqual({ outboxId: "mock-outbox-1", flush: null, flushError: null });
    const queued = await call<OutboxEntryView[]>(b, "list_outbox", { accountId: null, includeSent: false, limit: 50 });
    expect(queued).toMatchObject([{ status: "queued", attempts: 0, sentAt: 0 }]);
    expect(await call(b, "flush_outbox", { accountId: null })).toEqual({ attempted: 1, sent: 1, failed: 0, refused: [] });
    expect(await call(b, "flush_outbox", { accountId: null })).toEqual({ attempted: 1, sent: 1, failed: 0, refused: [] });
    expect(await call(b, "list_outbox", { accountId: null, includeSent: false, limit: 50 })).toEqual([]);
    const sent = await call<OutboxEntryView[]>(b, "list_outbox", { accountId: "work", includeSent: true, limit: 50 });
    expect(sent).toMatchObject([{ status: "sent", attempts: 1 }]);
    expect(await call(b, "enqueue_send", { ...send, flush: true })).toEqual({ outboxId: "mock-outbox-2", flush: { attempted: 1, sent: 1, failed: 0, refused: [] }, flushError: null });
  });

  it("removes an unsent message from the outbox and keeps a sent one", async () => {
    const b = backend();
    const send = { accountId: "work", from: null, to: ["a@x.example"], subject: "s", body: "b", inReplyTo: null, references: [] };
    await call(b, "enqueue_send", { ...send, flush: false });
    await call(b, "enqueue_send", { ...send, flush: true });
    expect(await call(b, "delete_outbox_message", { outboxId: "mock-outbox-1" })).toBeNull();
    await expect(b.invoke("delete_outbox_message", { outboxId: "mock-outbox-1" })).rejects.toThrow("No outbox message with id `mock-outbox-1`");
    await expect(b.invoke("delete_outbox_message", { outboxId: "mock-outbox-2" })).rejects.toThrow("Outbox message `mock-outbox-2` was already sent");
    expect(await call(b, "list_outbox", { accountId: null, includeSent: true, limit: 50 })).toMatchObject([{ id: "mock-outbox-2" }]);
  });

  it("saves, renames and removes account settings", async () => {
    const b = backend();
    const [work] = await call<AccountSettingsView[]>(b, "list_account_settings");
    const draft = {
      id: " zeta ", originalId: null, displayName: " Zeta ", identity: "z@x.example",
      imap: { ...work.imap }, smtp: { ...work.smtp }, password: { source: "raw", value: "" },
    };
    let saved = await call<AccountSettingsView[]>(b, "save_account_settings", { account: draft });
    expect(saved.map((a) => a.id)).toEqual(["home", "work", "zeta"]);
    expect(saved[2].imap).toMatchObject({ passwordConfigured: false, passwordSource: "raw" });
    await expect(b.invoke("save_account_settings", { account: { ...draft, id: "home" } })).rejects.toThrow("Account id `home` is already configured");
    saved = await call(b, "save_account_settings", { account: { ...draft, id: "alpha", originalId: "work" } });
    expect(saved.find((a) => a.id === "alpha")?.imap).toMatchObject({ passwordConfigured: true, passwordSource: "command" });
    expect(saved.map((a) => a.id)).toEqual(["alpha", "home", "zeta"]);
    await expect(b.invoke("remove_account_settings", { id: "work" })).rejects.toThrow("No account configured with id `work`");
    expect((await call<AccountSettingsView[]>(b, "remove_account_settings", { id: "zeta" })).map((a) => a.id)).toEqual(["alpha", "home"]);
  });

  it("keeps each page's store apart", async () => {
    const first = backend();
    const second = backend();
    await call(first, "save_daemon_settings", { inboxFetchIntervalSeconds: 60 });
    expect(await call(second, "get_daemon_settings")).toEqual({ inboxFetchIntervalSeconds: 300 });
  });
});
