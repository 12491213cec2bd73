// The JSON records the native commands answer with (camelCase keys). The
// front-end reads them by name; the desktop program writes every key.

export interface AccountView {
  id: string;
  displayName: string;
  identity: string;
}

export interface MailboxView {
  accountId: string;
  hash: string;
  path: string;
  name: string;
  specialUsage: string;
  subscribed: boolean;
  total: number;
  unseen: number;
  /** False for a level of the server's hierarchy that holds no mail (\Noselect); absent counts as true. */
  selectable?: boolean;
  /** False while no sync of the mailbox itself has completed (what moves put there is not all of it); absent from an older daemon. */
  synced?: boolean;
  /** False for a mailbox of another user's or a shared namespace (a "Public/Sent" every user of the server reads); absent from an older daemon: the user's own. */
  personal?: boolean;
  /** True when the daemon's last listing of the account showed mail or changes this mailbox's cached list lacks until it is synced (new mail another client put there is counted, not yet listed); absent from an older daemon. */
  behindListing?: boolean;
}

export interface MessageSummaryView {
  accountId: string;
  mailboxHash: string;
  envelopeHash: string;
  messageId: string;
  inReplyTo: string;
  references: string[];
  parentMessageId: string;
  threadId: string;
  threadDepth: number;
  subject: string;
  from: string;
  to: string;
  timestamp: number;
  seen: boolean;
  flagged: boolean;
  replied: boolean;
  hasAttachments: boolean;
  size: number;
  /** Only the browser fallback's demo records carry a preview line. */
  preview?: string;
}

export interface ThreadSummaryView {
  accountId: string;
  threadId: string;
  latest: MessageSummaryView | null;
  messageCount: number;
  unreadCount: number;
  hasAttachments: boolean;
  latestTimestamp: number;
}

export interface MessageDetailView {
  summary: MessageSummaryView | null;
  bodyText: string;
  bodyHtml: string;
  /** bodyHtml holds only the first part of a long HTML body; the whole is asked for apart. */
  bodyHtmlClipped?: boolean;
  headersJson: string;
  rawSize: number;
}

export interface OutboxEntryView {
  id: string;
  accountId: string;
  status: string;
  attempts: number;
  lastError: string;
  createdAt: number;
  updatedAt: number;
  sentAt: number;
}

/** A sent message that did not reach every recipient: who was refused, and the server's reason. */
export interface RefusedRecipientsView {
  outboxId: string;
  accountId: string;
  /** One per recipient: "RCPT TO <address> refused: " and the server's reply. */
  refusals: string[];
}

export interface FlushReportView {
  attempted: number;
  sent: number;
  failed: number;
  /** The sent messages that did not reach every recipient. */
  refused: RefusedRecipientsView[];
}

export type PendingOperationKind = "set_flags" | "copy_message" | "move_message" | "delete_message";
export type PendingOperationStatus = "queued" | "running" | "succeeded" | "failed";

export interface PendingOperationView {
  id: string;
  accountId: string;
  kind: PendingOperationKind | string;
  status: PendingOperationStatus | string;
  sourceMailboxHash: string;
  destinationMailbox: string;
  destinationMailboxHash: string;
  envelopeHash: string;
  seen: boolean | null;
  flagged: boolean | null;
  attempts: number;
  maxAttempts: number;
  lastError: string;
  createdAt: number;
  updatedAt: number;
  nextAttemptAt: number;
  completedAt: number;
  /** Failed, and a retry cannot mend it: Dismiss, not Retry. Absent from an older daemon. */
  finalFailure?: boolean;
  /**
   * Queued behind an earlier change (of its message, or the move that brings it where it
   * acts): what it waits for, in the daemon's words, and that change's id. Empty when
   * nothing holds it back; absent from an older daemon.
   */
  waitsFor?: string;
  waitsForOperationId?: string;
}

export interface SyncReportView {
  accountsSynced: number;
  mailboxesSynced: number;
  messagesSeen: number;
  messagesStored: number;
}

export interface DaemonStatusView {
  endpoint: string;
  connected: boolean;
  status: string;
  version: string | null;
  error: string | null;
  /**
   * A mark of the daemon's cache: the same text while nothing was written to it, another
   * after any write. Null while the daemon cannot be reached, and absent or null from a
   * daemon that does not give one.
   */
  cacheRevision?: string | null;
}

export interface MutationReceiptView {
  operationId: string;
}

export interface DaemonSettingsView {
  inboxFetchIntervalSeconds: number;
}

export interface SendResultView {
  outboxId: string;
  /** The report of the flush that followed the queueing, when one was asked for and ran. */
  flush: FlushReportView | null;
  /**
   * Why that flush failed, when it did. The message is queued all the same
   * and the daemon's periodic flush sends it later.
   */
  flushError: string | null;
}

export interface ImapSettingsView extends ImapSettingsDraft {
  passwordConfigured: boolean;
  passwordSource: string;
}

export interface SmtpSettingsView extends SmtpSettingsDraft {
  passwordConfigured: boolean;
  passwordSource: string;
}

export interface AccountSettingsView {
  id: string;
  displayName: string;
  identity: string;
  imap: ImapSettingsView;
  smtp: SmtpSettingsView;
}

export interface ImapSettingsDraft {
  serverHostname: string;
  serverUsername: string;
  serverPort: number;
  useTls: boolean;
  useStarttls: boolean;
}

export interface SmtpSettingsDraft {
  serverHostname: string;
  serverUsername: string;
  serverPort: number;
  security: string;
  requireAuth: boolean;
  saveSent: boolean;
  sentMailbox: string;
}

export interface PasswordSettingsDraft {
  source: string;
  value: string;
}

export interface AccountSettingsDraft {
  id: string;
  originalId?: string | null;
  displayName: string;
  identity: string;
  imap: ImapSettingsDraft;
  smtp: SmtpSettingsDraft;
  password: PasswordSettingsDraft;
}
