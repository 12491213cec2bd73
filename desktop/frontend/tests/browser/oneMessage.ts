import type { Answer } from "./standInShell";

const ACCOUNT = { id: "acme", displayName: "Acme", identity: "me@acme.test" };
const INBOX = { accountId: "acme", hash: "101", path: "INBOX", name: "Inbox", specialUsage: "Inbox", subscribed: true, total: 1, unseen: 0 };

export interface OneMessage {
  /** The From text of the summary, as the daemon writes it. */
  from?: string;
  /** The message's own headers, as the headers JSON gives them. */
  headers?: Record<string, string>;
}

/** The answers of a daemon with one account whose Inbox holds one read plain-text message, "Fixture". */
export function oneMessageDaemon({ from = "Fixture Sender <fixture@acme.test>", headers = {} }: OneMessage = {}): Record<string, Answer> {
  const summary = {
    accountId: "acme", mailboxHash: "101", envelopeHash: "9001", messageId: "fixture@acme.test", inReplyTo: "", references: [],
    parentMessageId: "", threadId: "fixture@acme.test", threadDepth: 0, subject: "Fixture", from,
    to: "me@acme.test", timestamp: Math.floor(Date.now() / 1000) - 60, seen: true, flagged: false, replied: false, hasAttachments: false, size: 512,
  };
  const thread = { accountId: "acme", threadId: summary.threadId, latest: summary, messageCount: 1, unreadCount: 0, hasAttachments: false, latestTimestamp: summary.timestamp };
  return {
    list_pending_operations: { ok: [] },
    list_accounts: { ok: [ACCOUNT] },
    list_mailboxes: { ok: [INBOX] },
    list_threads: { ok: [thread] },
    get_thread: { ok: [summary] },
    get_message: { ok: { summary, bodyText: "Body of the fixture.", bodyHtml: "", headersJson: JSON.stringify(headers), rawSize: 512 } },
  };
}
