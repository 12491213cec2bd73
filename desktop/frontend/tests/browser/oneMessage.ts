import type { Answer } from "./standInShell";

const ACCOUNT = { id: "acme", displayName: "Acme", identity: "me@acme.test" };
const INBOX = { accountId: "acme", hash: "101", path: "INBOX", name: "Inbox", specialUsage: "Inbox", subscribed: true, total: 1, unseen: 0 };

export interface OneMessage {
  subject?: string;
  /** The From text of the summary, as the daemon writes it. */
  from?: string;
  /** The message's own headers, as the headers JSON gives them. */
  headers?: Record<string, string>;
  bodyText?: string;
  bodyHtml?: string;
  /** The message's size in bytes, the summary's and the raw message's. */
  size?: number;
}

/** The summary of the one read message in the Inbox of the account "acme", sent a minute ago. */
export function fixtureSummary({ subject = "Fixture", from = "Fixture Sender <fixture@acme.test>", size = 512 }: OneMessage = {}) {
  return {
    accountId: "acme", mailboxHash: "101", envelopeHash: "9001", messageId: "fixture@acme.test", inReplyTo: "", references: [],
    parentMessageId: "", threadId: "fixture@acme.test", threadDepth: 0, subject, from,
    to: "me@acme.test", timestamp: Math.floor(Date.now() / 1000) - 60, seen: true, flagged: false, replied: false, hasAttachments: false, size,
  };
}

/** The answers of a daemon with one account whose Inbox holds one read message, by default the plain-text "Fixture". */
export function oneMessageDaemon(message: OneMessage = {}): Record<string, Answer> {
  const { headers = {}, bodyText = "Body of the fixture.", bodyHtml = "" } = message;
  const summary = fixtureSummary(message);
  const thread = { accountId: "acme", threadId: summary.threadId, latest: summary, messageCount: 1, unreadCount: 0, hasAttachments: false, latestTimestamp: summary.timestamp };
  return {
    list_pending_operations: { ok: [] },
    list_accounts: { ok: [ACCOUNT] },
    list_mailboxes: { ok: [INBOX] },
    list_threads: { ok: [thread] },
    get_thread: { ok: [summary] },
    get_message: { ok: { summary, bodyText, bodyHtml, headersJson: JSON.stringify(headers), rawSize: summary.size } },
  };
}
