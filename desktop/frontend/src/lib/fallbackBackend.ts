// The command backend of a page opened outside the desktop shell: it answers
// every native command from an in-memory demo store, shaped like the records
// the desktop program returns. It reaches no daemon, network or storage; its
// state lives as long as the page. Single-threaded like the page itself.
import { BackendError } from "./backendError";
import type { CommandArgs, CommandBackend } from "./commandBackend";
import { createDemoStore, type DemoStore } from "./demoData";
import type {
  AccountSettingsDraft,
  AccountSettingsView,
  AccountView,
  MailboxView,
  MessageSummaryView,
  MutationReceiptView,
  PendingOperationView,
  ThreadSummaryView,
} from "./records";

const pageLoadedAt = Math.floor(Date.now() / 1000);

// The commands that only read the store; every other one may change it.
const READ_COMMANDS = new Set([
  "daemon_status",
  "get_daemon_settings",
  "list_accounts",
  "list_account_settings",
  "list_mailboxes",
  "list_messages",
  "list_threads",
  "get_thread",
  "get_message",
  "list_pending_operations",
  "list_outbox",
  "open_external_url",
]);

function nowSeconds(): number {
  return Math.floor(Date.now() / 1000);
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function optionalBool(value: unknown): boolean | null {
  return typeof value === "boolean" ? value : null;
}

function count(value: unknown, fallback: number): number {
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}

/** Groups messages by thread id (else message id), newest thread first. */
export function groupIntoThreads(messages: MessageSummaryView[]): ThreadSummaryView[] {
  const groups = new Map<string, MessageSummaryView[]>();
  for (const message of messages) {
    const key = message.threadId || message.messageId;
    const members = groups.get(key);
    if (members) members.push(message);
    else groups.set(key, [message]);
  }
  const threads: ThreadSummaryView[] = [];
  for (const [threadId, members] of groups) {
    let latest: MessageSummaryView | null = null;
    for (const member of members) {
      if (!latest || member.timestamp > latest.timestamp) latest = member;
    }
    threads.push({
      accountId: latest?.accountId ?? members[0]?.accountId ?? "",
      threadId,
      latest,
      messageCount: members.length,
      unreadCount: members.filter((member) => !member.seen).length,
      hasAttachments: members.some((member) => member.hasAttachments),
      latestTimestamp: latest?.timestamp ?? 0,
    });
  }
  // Array.prototype.sort is stable, so equal timestamps keep their order.
  return threads.sort((a, b) => b.latestTimestamp - a.latestTimestamp);
}

export class FallbackBackend implements CommandBackend {
  readonly store: DemoStore;

  constructor(now: number = pageLoadedAt) {
    this.store = createDemoStore(now);
  }

  async invoke(command: string, args: CommandArgs): Promise<unknown> {
    // Every answer and every failure arrives later, never within the call.
    await Promise.resolve();
    if (!READ_COMMANDS.has(command)) this.store.revision += 1;
    return this.answer(command, args ?? {});
  }

  private answer(command: string, args: CommandArgs): unknown {
    const store = this.store;
    switch (command) {
      case "open_external_url":
        return undefined;
      case "daemon_status":
        return {
          endpoint: "demo://wrenboxd",
          connected: true,
          status: "browser shim",
          version: "0.1.0",
          error: null,
          cacheRevision: String(store.revision),
        };
      case "get_daemon_settings":
        return { ...store.daemonSettings };
      case "save_daemon_settings":
        return this.saveDaemonSettings(args.inboxFetchIntervalSeconds);
      case "list_accounts":
        return store.accountSettings.map((a): AccountView => ({ id: a.id, displayName: a.displayName, identity: a.identity }));
      case "list_account_settings":
        return this.accountSettingsCopy();
      case "save_account_settings":
        return this.saveAccountSettings(args.account as AccountSettingsDraft);
      case "remove_account_settings":
        return this.removeAccountSettings(text(args.id));
      case "list_mailboxes":
        return store.mailboxes.filter((m) => m.accountId === args.accountId);
      case "list_messages":
        return this.page(this.select(args), args);
      case "list_threads":
        return this.page(groupIntoThreads(this.select(args)), args);
      case "get_thread":
        return this.getThread(args);
      case "get_message":
        return store.details.get(text(args.envelopeHash));
      case "sync_mail":
        return { accountsSynced: 1, mailboxesSynced: 5, messagesSeen: 42, messagesStored: 3 };
      case "set_message_flags":
        return this.setFlags(args);
      case "copy_message":
        return this.record("copy_message", args);
      case "move_message":
        return this.moveMessage(args);
      case "delete_message":
        return this.deleteMessage(args);
      case "list_pending_operations":
        return this.listPending(args);
      case "retry_pending_operation":
        return this.retry(text(args.operationId));
      case "enqueue_send":
        return this.enqueueSend(args);
      case "list_outbox":
        return this.listOutbox(args);
      case "flush_outbox":
        return this.flushOutbox();
      case "delete_outbox_message":
        return this.deleteOutboxMessage(text(args.outboxId));
      default:
        throw new BackendError(`Unsupported command ${command}`);
    }
  }

  private saveDaemonSettings(value: unknown) {
    if (typeof value !== "number" || !Number.isInteger(value) || value < 1 || value > 86400) {
      throw new BackendError("Inbox fetch interval must be between 1 and 86400 seconds");
    }
    this.store.daemonSettings = { inboxFetchIntervalSeconds: value };
    return { ...this.store.daemonSettings };
  }

  private accountSettingsCopy(): AccountSettingsView[] {
    return this.store.accountSettings.map((a) => ({ ...a, imap: { ...a.imap }, smtp: { ...a.smtp } }));
  }

  private saveAccountSettings(draft: AccountSettingsDraft): AccountSettingsView[] {
    const id = text(draft.id).trim();
    const previousId = text(draft.originalId).trim();
    const settings = this.store.accountSettings;
    const isNew = previousId === "";
    if (settings.some((a) => a.id === id) && (isNew || id !== previousId)) {
      throw new BackendError(`Account id \`${id}\` is already configured`);
    }
    const previous = settings.find((a) => a.id === (isNew ? id : previousId));
    const password = draft.password ?? { source: "", value: "" };
    const given = text(password.value) !== "";
    const passwordConfigured = (before: boolean | undefined) => given || (before ?? false);
    const passwordSource = (before: string | undefined) => (given || previous === undefined ? text(password.source) : (before ?? ""));
    const record: AccountSettingsView = {
      id,
      displayName: text(draft.displayName).trim(),
      identity: text(draft.identity).trim(),
      imap: {
        serverHostname: text(draft.imap.serverHostname).trim(),
        serverUsername: text(draft.imap.serverUsername).trim(),
        serverPort: draft.imap.serverPort,
        useTls: draft.imap.useTls,
        useStarttls: draft.imap.useStarttls,
        passwordConfigured: passwordConfigured(previous?.imap.passwordConfigured),
        passwordSource: passwordSource(previous?.imap.passwordSource),
      },
      smtp: {
        serverHostname: text(draft.smtp.serverHostname).trim(),
        serverUsername: text(draft.smtp.serverUsername).trim(),
        serverPort: draft.smtp.serverPort,
        security: draft.smtp.security,
        requireAuth: draft.smtp.requireAuth,
        saveSent: draft.smtp.saveSent,
        sentMailbox: text(draft.smtp.sentMailbox).trim(),
        passwordConfigured: passwordConfigured(previous?.smtp.passwordConfigured),
        passwordSource: passwordSource(previous?.smtp.passwordSource),
      },
    };
    const index = previous ? settings.indexOf(previous) : -1;
    if (index >= 0) settings[index] = record;
    else settings.push(record);
    settings.sort((a, b) => a.id.localeCompare(b.id));
    return this.accountSettingsCopy();
  }

  private removeAccountSettings(id: string): AccountSettingsView[] {
    const index = this.store.accountSettings.findIndex((a) => a.id === id);
    if (index < 0) throw new BackendError(`No account configured with id \`${id}\``);
    this.store.accountSettings.splice(index, 1);
    return this.accountSettingsCopy();
  }

  /** The account's mailbox a selector names, as the daemon resolves it: a hash match first. */
  private findMailbox(accountId: string, key: string): MailboxView | undefined {
    const own = this.store.mailboxes.filter((m) => m.accountId === accountId);
    return own.find((m) => m.hash === key) ?? own.find((m) => m.path === key || m.name === key);
  }

  /** The messages list_messages and list_threads work on, in stored order. */
  private select(args: CommandArgs): MessageSummaryView[] {
    const accountId = text(args.accountId);
    const found = this.findMailbox(accountId, text(args.mailbox));
    let selected = this.store.messages.filter((m) => m.accountId === accountId && (!found || m.mailboxHash === found.hash));
    const query = text(args.query).trim().toLowerCase();
    if (query) {
      selected = selected.filter((m) => [m.from, m.subject, m.preview ?? ""].join(" ").toLowerCase().includes(query));
    }
    return selected;
  }

  private page<T>(items: T[], args: CommandArgs): T[] {
    const offset = count(args.offset, 0);
    return items.slice(offset, offset + count(args.limit, items.length));
  }

  private getThread(args: CommandArgs): MessageSummaryView[] {
    const mailbox = text(args.mailbox);
    return this.store.messages
      .filter((m) => m.accountId === args.accountId && m.threadId === args.threadId && (!mailbox || m.mailboxHash === mailbox))
      .sort((a, b) => a.timestamp - b.timestamp);
  }

  private updateMessage(envelopeHash: string, change: Partial<MessageSummaryView>, accountId?: string, mailboxHash?: string) {
    const store = this.store;
    store.messages = store.messages.map((m) => {
      if (m.envelopeHash !== envelopeHash) return m;
      if (accountId !== undefined && m.accountId !== accountId) return m;
      if (mailboxHash !== undefined && m.mailboxHash !== mailboxHash) return m;
      const changed = { ...m, ...change };
      const detail = store.details.get(envelopeHash);
      if (detail) store.details.set(envelopeHash, { ...detail, summary: changed });
      return changed;
    });
  }

  private adjustUnseen(accountId: string, mailboxHash: string, delta: number) {
    const box = this.store.mailboxes.find((m) => m.accountId === accountId && m.hash === mailboxHash);
    if (box) box.unseen = Math.max(0, box.unseen + delta);
  }

  private record(kind: string, args: CommandArgs, destinationHash = ""): MutationReceiptView {
    const list = this.store.pendingOperations;
    const now = nowSeconds();
    const operation: PendingOperationView = {
      id: `mock-operation-${list.length + 1}`,
      accountId: text(args.accountId),
      kind,
      status: "succeeded",
      sourceMailboxHash: text(args.mailboxHash) || text(args.sourceMailboxHash),
      destinationMailbox: text(args.destinationMailbox),
      destinationMailboxHash: destinationHash,
      envelopeHash: text(args.envelopeHash),
      seen: optionalBool(args.seen),
      flagged: optionalBool(args.flagged),
      attempts: 1,
      maxAttempts: 3,
      lastError: "",
      createdAt: now,
      updatedAt: now,
      nextAttemptAt: now,
      completedAt: now,
      finalFailure: false,
    };
    list.unshift(operation);
    return { operationId: operation.id };
  }

  private setFlags(args: CommandArgs): MutationReceiptView {
    const accountId = text(args.accountId);
    const mailboxHash = text(args.mailboxHash);
    const envelopeHash = text(args.envelopeHash);
    const before = this.store.messages.find(
      (m) => m.accountId === accountId && m.mailboxHash === mailboxHash && m.envelopeHash === envelopeHash,
    );
    const seen = optionalBool(args.seen);
    const flagged = optionalBool(args.flagged);
    const change: Partial<MessageSummaryView> = {};
    if (seen !== null) change.seen = seen;
    if (flagged !== null) change.flagged = flagged;
    this.updateMessage(envelopeHash, change, accountId, mailboxHash);
    if (before && seen !== null && seen !== before.seen) this.adjustUnseen(accountId, mailboxHash, seen ? -1 : 1);
    return this.record("set_flags", args);
  }

  private moveMessage(args: CommandArgs): MutationReceiptView {
    const destination = this.findMailbox(text(args.accountId), text(args.destinationMailbox));
    if (destination) this.updateMessage(text(args.envelopeHash), { mailboxHash: destination.hash });
    return this.record("move_message", args, destination?.hash ?? "");
  }

  private deleteMessage(args: CommandArgs): MutationReceiptView {
    const envelopeHash = text(args.envelopeHash);
    this.store.messages = this.store.messages.filter((m) => m.envelopeHash !== envelopeHash);
    return this.record("delete_message", args);
  }

  private listPending(args: CommandArgs): PendingOperationView[] {
    const accountId = text(args.accountId);
    return this.store.pendingOperations
      .filter((op) => (!accountId || op.accountId === accountId) && (args.includeFinished === true || op.status !== "succeeded"))
      .slice(0, count(args.limit, Number.MAX_SAFE_INTEGER));
  }

  private retry(operationId: string): PendingOperationView {
    const operation = this.store.pendingOperations.find((op) => op.id === operationId);
    if (!operation) throw new BackendError(`No pending operation \`${operationId}\``);
    const now = nowSeconds();
    operation.status = "succeeded";
    operation.attempts += 1;
    operation.lastError = "";
    operation.updatedAt = now;
    operation.completedAt = now;
    return operation;
  }

  private enqueueSend(args: CommandArgs) {
    const outbox = this.store.outbox;
    const flush = args.flush === true;
    const now = nowSeconds();
    const id = `mock-outbox-${outbox.length + 1}`;
    outbox.unshift({
      id,
      accountId: text(args.accountId),
      status: flush ? "sent" : "queued",
      attempts: flush ? 1 : 0,
      lastError: "",
      createdAt: now,
      updatedAt: now,
      sentAt: flush ? now : 0,
    });
    return { outboxId: id, flush: flush ? { attempted: 1, sent: 1, failed: 0, refused: [] } : null, flushError: null };
  }

  private listOutbox(args: CommandArgs) {
    const accountId = text(args.accountId);
    return this.store.outbox
      .filter((entry) => (!accountId || entry.accountId === accountId) && (args.includeSent === true || entry.status !== "sent"))
      .slice(0, count(args.limit, Number.MAX_SAFE_INTEGER));
  }

  private deleteOutboxMessage(id: string): null {
    const outbox = this.store.outbox;
    const index = outbox.findIndex((entry) => entry.id === id);
    if (index < 0) throw new BackendError(`No outbox message with id \`${id}\``);
    if (outbox[index].status === "sent") throw new BackendError(`Outbox message \`${id}\` was already sent`);
    outbox.splice(index, 1);
    return null;
  }

  private flushOutbox() {
    const now = nowSeconds();
    // As the daemon does: a failed message is tried again with the queued ones.
    for (const entry of this.store.outbox) {
      if (entry.status === "sent") continue;
      entry.status = "sent";
      entry.attempts += 1;
      entry.updatedAt = now;
      entry.sentAt = now;
    }
    return { attempted: 1, sent: 1, failed: 0, refused: [] };
  }
}
