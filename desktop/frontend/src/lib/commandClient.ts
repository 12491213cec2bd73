// The page's one way to the native commands. Every operation builds the
// argument object with its keys in a fixed order, fills the defaults the
// native side relies on, and hands the call to the page's backend: the shell's
// command bridge inside the desktop program, the demo backend in a browser.
import { BackendError } from "./backendError";
import type { CommandArgs, CommandBackend } from "./commandBackend";
import { FallbackBackend } from "./fallbackBackend";
import type {
  AccountSettingsDraft,
  AccountSettingsView,
  AccountView,
  DaemonSettingsView,
  DaemonStatusView,
  FlushReportView,
  MailboxView,
  MessageDetailView,
  MessageSummaryView,
  MutationReceiptView,
  OutboxEntryView,
  PendingOperationView,
  SendResultView,
  SyncReportView,
  ThreadSummaryView,
} from "./records";
import { plainFailureText } from "./plainFailure";
import { isInsideShell, shellBridge } from "./shell";

export type { CommandArgs, CommandBackend };
export { BackendError };

/**
 * The text a view shows for a failed call: the daemon's own sentence, never the bridge's
 * status form it arrives in (every window shows its failures through this).
 */
export function errorText(failure: unknown): string {
  return plainFailureText(failure instanceof Error ? failure.message : String(failure));
}

/** Passes each call unchanged to the shell's command bridge. */
export class DesktopBackend implements CommandBackend {
  invoke(command: string, args: CommandArgs): Promise<unknown> {
    const bridge = shellBridge();
    if (!bridge) return Promise.reject("The desktop shell is not available.");
    return bridge.invoke(command, args);
  }
}

function orNull<T>(value: T | null | undefined): T | null {
  return value ?? null;
}

function orDefault<T>(value: T | null | undefined, fallback: T): T {
  return value ?? fallback;
}

export interface ListThreadsOptions {
  accountId: string;
  mailbox?: string | null;
  limit?: number | null;
  offset?: number | null;
  query?: string | null;
}

export interface SetFlagsOptions {
  accountId: string;
  mailboxHash: string;
  envelopeHash: string;
  seen?: boolean | null;
  flagged?: boolean | null;
}

export interface MoveMessageArgs {
  accountId: string;
  sourceMailboxHash: string;
  destinationMailbox: string;
  envelopeHash: string;
}

export interface DeleteMessageArgs {
  accountId: string;
  mailboxHash: string;
  envelopeHash: string;
}

export interface ListPendingOptions {
  accountId?: string | null;
  includeFinished?: boolean | null;
  limit?: number | null;
}

export interface EnqueueSendOptions {
  accountId: string;
  from?: string | null;
  to: string[];
  subject: string;
  body: string;
  inReplyTo?: string | null;
  references?: string[] | null;
  flush?: boolean | null;
}

export interface ListOutboxOptions {
  accountId?: string | null;
  includeSent?: boolean | null;
  limit?: number | null;
}

/**
 * One operation per native command the page calls. The client adds no
 * caching, retry or conversion: a result or failure reaches the caller as the
 * backend gave it. Calls may overlap freely; views drop stale results.
 */
export class CommandClient {
  private backendSlot: CommandBackend | undefined;

  constructor(private readonly chooseBackend: () => CommandBackend = defaultBackend) {}

  /** The backend of this page, chosen on the first call and kept. */
  get backend(): CommandBackend {
    this.backendSlot ??= this.chooseBackend();
    return this.backendSlot;
  }

  private call<T>(command: string, args: CommandArgs): Promise<T> {
    return this.backend.invoke(command, args) as Promise<T>;
  }

  /** Where the daemon is, whether it answers, and its cache's revision; never fails. */
  daemonStatus(): Promise<DaemonStatusView> {
    return this.call("daemon_status", {});
  }

  getDaemonSettings(): Promise<DaemonSettingsView> {
    return this.call("get_daemon_settings", {});
  }

  saveDaemonSettings(inboxFetchIntervalSeconds: number): Promise<DaemonSettingsView> {
    return this.call("save_daemon_settings", { inboxFetchIntervalSeconds });
  }

  listAccounts(): Promise<AccountView[]> {
    return this.call("list_accounts", {});
  }

  listAccountSettings(): Promise<AccountSettingsView[]> {
    return this.call("list_account_settings", {});
  }

  saveAccountSettings(account: AccountSettingsDraft): Promise<AccountSettingsView[]> {
    return this.call("save_account_settings", { account });
  }

  removeAccountSettings(id: string): Promise<AccountSettingsView[]> {
    return this.call("remove_account_settings", { id });
  }

  listMailboxes(accountId: string): Promise<MailboxView[]> {
    return this.call("list_mailboxes", { accountId });
  }

  listThreads(options: ListThreadsOptions): Promise<ThreadSummaryView[]> {
    return this.call("list_threads", {
      accountId: options.accountId,
      mailbox: orNull(options.mailbox),
      limit: orDefault(options.limit, 100),
      offset: orDefault(options.offset, 0),
      query: orNull(options.query),
    });
  }

  getThread(accountId: string, threadId: string, mailbox?: string | null): Promise<MessageSummaryView[]> {
    return this.call("get_thread", { accountId, threadId, mailbox: orNull(mailbox) });
  }

  /**
   * A message's detail. By its first part, a long HTML body comes clipped (bodyHtmlClipped):
   * the page is not handed, nor made to parse, megabytes it does not show.
   */
  getMessage(accountId: string, envelopeHash: string, options: { firstPart?: boolean } = {}): Promise<MessageDetailView> {
    return this.call("get_message", options.firstPart ? { accountId, envelopeHash, firstPart: true } : { accountId, envelopeHash });
  }

  syncMail(accountId?: string | null, mailbox?: string | null): Promise<SyncReportView> {
    return this.call("sync_mail", { accountId: orNull(accountId), mailbox: orNull(mailbox) });
  }

  setMessageFlags(options: SetFlagsOptions): Promise<MutationReceiptView> {
    return this.call("set_message_flags", {
      accountId: options.accountId,
      mailboxHash: options.mailboxHash,
      envelopeHash: options.envelopeHash,
      seen: orNull(options.seen),
      flagged: orNull(options.flagged),
    });
  }

  /** The caller's object goes out unchanged: no defaults, no filtering. */
  moveMessage(args: MoveMessageArgs): Promise<MutationReceiptView> {
    return this.call("move_message", args as unknown as CommandArgs);
  }

  /** The caller's object goes out unchanged: no defaults, no filtering. */
  deleteMessage(args: DeleteMessageArgs): Promise<MutationReceiptView> {
    return this.call("delete_message", args as unknown as CommandArgs);
  }

  listPendingOperations(options: ListPendingOptions = {}): Promise<PendingOperationView[]> {
    return this.call("list_pending_operations", {
      accountId: orNull(options.accountId),
      includeFinished: orDefault(options.includeFinished, false),
      limit: orDefault(options.limit, 100),
    });
  }

  retryPendingOperation(operationId: string): Promise<PendingOperationView> {
    return this.call("retry_pending_operation", { operationId });
  }

  enqueueSend(options: EnqueueSendOptions): Promise<SendResultView> {
    return this.call("enqueue_send", {
      accountId: options.accountId,
      from: orNull(options.from),
      to: options.to,
      subject: options.subject,
      body: options.body,
      inReplyTo: orNull(options.inReplyTo),
      references: orDefault(options.references, []),
      flush: orDefault(options.flush, false),
    });
  }

  listOutbox(options: ListOutboxOptions = {}): Promise<OutboxEntryView[]> {
    return this.call("list_outbox", {
      accountId: orNull(options.accountId),
      includeSent: orDefault(options.includeSent, true),
      limit: orDefault(options.limit, 50),
    });
  }

  flushOutbox(accountId?: string | null): Promise<FlushReportView> {
    return this.call("flush_outbox", { accountId: orNull(accountId) });
  }

  /** Takes a message that was never sent out of the outbox for good. */
  deleteOutboxMessage(outboxId: string): Promise<null> {
    return this.call("delete_outbox_message", { outboxId });
  }

  openExternalUrl(url: string): Promise<void> {
    return this.call("open_external_url", { url });
  }
}

function defaultBackend(): CommandBackend {
  return isInsideShell() ? new DesktopBackend() : new FallbackBackend();
}

/** The page's client: one per page, so one backend (and demo store) per window. */
export const commands = new CommandClient();
