// Demo content for the browser fallback backend: two accounts, their
// mailboxes and fourteen messages whose timestamps are offsets from `now`.
import type {
  AccountSettingsView,
  DaemonSettingsView,
  MailboxView,
  MessageDetailView,
  MessageSummaryView,
  OutboxEntryView,
  PendingOperationView,
} from "./records";

export interface DemoStore {
  daemonSettings: DaemonSettingsView;
  accountSettings: AccountSettingsView[];
  mailboxes: MailboxView[];
  messages: MessageSummaryView[];
  details: Map<string, MessageDetailView>;
  outbox: OutboxEntryView[];
  pendingOperations: PendingOperationView[];
  /** Raised by every command that may change the store: the demo daemon's cache revision. */
  revision: number;
}

const MESSAGE_ID_DOMAIN = "demo.wrenbox.invalid";
const FALLBACK_NOTE =
  "This message comes from the browser preview's demo data. In the desktop program the same commands reach the WrenBox daemon.";

interface DemoAccount {
  id: string;
  displayName: string;
  identity: string;
  host: string;
}

const FIRST: DemoAccount = { id: "work", displayName: "Work", identity: "mira.kovac@northwind.example", host: "mail.northwind.example" };
const SECOND: DemoAccount = { id: "home", displayName: "Home", identity: "mira@kovac-family.example", host: "imap.kovac-family.example" };

function accountSettings(account: DemoAccount): AccountSettingsView {
  return {
    id: account.id,
    displayName: account.displayName,
    identity: account.identity,
    imap: {
      serverHostname: account.host,
      serverUsername: account.identity,
      serverPort: 993,
      useTls: true,
      useStarttls: false,
      passwordConfigured: true,
      passwordSource: "command",
    },
    smtp: {
      serverHostname: account.host,
      serverUsername: account.identity,
      serverPort: 465,
      security: "tls",
      requireAuth: true,
      saveSent: true,
      sentMailbox: "Sent",
      passwordConfigured: true,
      passwordSource: "command",
    },
  };
}

function mailbox(accountId: string, hash: string, path: string, name: string, specialUsage: string, unseen: number, total: number): MailboxView {
  return { accountId, hash, path, name, specialUsage, subscribed: true, total, unseen };
}

function demoMailboxes(): MailboxView[] {
  return [
    mailbox(FIRST.id, "wi01", "INBOX", "Inbox", "Inbox", 7, 42),
    mailbox(FIRST.id, "ws02", "Sent", "Sent", "Sent", 0, 18),
    mailbox(FIRST.id, "wd03", "Drafts", "Drafts", "Drafts", 3, 3),
    mailbox(FIRST.id, "wa04", "Archive", "Archive", "Archive", 0, 188),
    mailbox(FIRST.id, "wt05", "Trash", "Trash", "Trash", 0, 2),
    mailbox(SECOND.id, "hi06", "INBOX", "Inbox", "Inbox", 2, 19),
    mailbox(SECOND.id, "hs07", "Sent", "Sent", "Sent", 0, 6),
    mailbox(SECOND.id, "ha08", "Archive", "Archive", "Archive", 0, 73),
  ];
}

interface MessageSeed {
  envelopeHash: string;
  account?: DemoAccount;
  mailboxHash?: string;
  age: number;
  seen: boolean;
  from: string;
  subject: string;
  preview: string;
  messageId?: string;
  threadId?: string;
  inReplyTo?: string;
  references?: string[];
  parentMessageId?: string;
  threadDepth?: number;
  bodyText?: string;
  bodyHtml?: string;
}

function summaryOf(seed: MessageSeed, now: number): MessageSummaryView {
  const account = seed.account ?? FIRST;
  const messageId = seed.messageId ?? `${seed.envelopeHash}@${MESSAGE_ID_DOMAIN}`;
  return {
    accountId: account.id,
    mailboxHash: seed.mailboxHash ?? (account === FIRST ? "wi01" : "hi06"),
    envelopeHash: seed.envelopeHash,
    messageId,
    inReplyTo: seed.inReplyTo ?? "",
    references: seed.references ?? [],
    parentMessageId: seed.parentMessageId ?? "",
    threadId: seed.threadId ?? messageId,
    threadDepth: seed.threadDepth ?? 0,
    subject: seed.subject,
    from: seed.from,
    to: account.identity,
    timestamp: now - seed.age,
    seen: seed.seen,
    flagged: false,
    replied: false,
    hasAttachments: false,
    size: 8192,
    preview: seed.preview,
  };
}

const RELEASE_HTML = `<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Release 2.4 is ready</title>
<style>body{margin:0;font-family:Helvetica,Arial,sans-serif;color:#1f2933;background:#f4f5f7}</style></head>
<body>
<table role="presentation" width="100%" cellpadding="0" cellspacing="0" style="background:#f4f5f7;padding:24px 0">
<tr><td align="center">
<table role="presentation" width="560" cellpadding="0" cellspacing="0" style="background:#ffffff;border-radius:8px;overflow:hidden">
<tr><td style="background:#3b2a8f;color:#ffffff;padding:20px 28px;font-size:20px;font-weight:bold">Northwind Release Desk</td></tr>
<tr><td style="padding:24px 28px;font-size:15px;line-height:1.6">
<p>Hi Mira,</p>
<p>Release 2.4 passed its final checks this morning and is ready for the rollout window on Thursday.</p>
<div style="background:#fff7d6;border-left:4px solid #e0a800;padding:12px 16px;margin:16px 0">Rollout starts Thursday 09:00 UTC. Please keep the on-call channel open until 11:00.</div>
<p style="text-align:center;margin:24px 0"><a href="https://release-notes.northwind.example/2.4" style="background:#3b2a8f;color:#ffffff;padding:10px 22px;border-radius:4px;text-decoration:none;font-weight:bold">Read the release notes</a></p>
<p>Thanks,<br>The release desk</p>
</td></tr></table>
</td></tr></table>
</body></html>`;

const WEEKLY_DIGEST_TEXT = `Hello Mira,

Here is what changed in the shared infrastructure this week. Nothing needs your action, but a few items are worth a look before the planning meeting.

- The staging database moved to the new storage pool; backups run at 02:00 now.
- Build agents were upgraded; clean builds are about a fifth faster.
- The old VPN endpoint will be switched off at the end of the month.

Have a good weekend,
Platform Team

This is an automated message. Replies to this address are not read.
Northwind Platform Team - Weekly infrastructure digest`;

const THREAD_ROOT_ID = `10003@${MESSAGE_ID_DOMAIN}`;
const FIRST_REPLY_ID = `10004@${MESSAGE_ID_DOMAIN}`;

const QUOTED_REPLY = `Works for me. I'll bring the numbers from the second quarter.

> Could we move the planning session to Wednesday afternoon?
> The room on the third floor is free from 14:00.
>> Agenda: budget, hiring plan, the office move.`;

function demoSeeds(): MessageSeed[] {
  return [
    {
      envelopeHash: "10001", age: 600, seen: false,
      from: "Northwind Release Desk <releases@northwind.example>",
      subject: "Release 2.4 is ready for Thursday",
      preview: "Release 2.4 passed its final checks and is ready for the rollout window.",
      bodyHtml: RELEASE_HTML,
    },
    {
      envelopeHash: "10002", age: 1200, seen: false,
      from: "Platform Team <platform@northwind.example>",
      subject: "Weekly infrastructure digest",
      preview: "Here is what changed in the shared infrastructure this week.",
      bodyText: WEEKLY_DIGEST_TEXT,
    },
    {
      envelopeHash: "10003", age: 8200, seen: true,
      from: `${FIRST.displayName} <${FIRST.identity}>`,
      subject: "Planning session next week",
      preview: "Could we move the planning session to Wednesday afternoon?",
    },
    {
      envelopeHash: "10004", age: 5600, seen: true,
      from: "Jonas Berg",
      subject: "Re: Planning session next week",
      preview: "Wednesday works. The room on the third floor is free from 14:00.",
      threadId: THREAD_ROOT_ID, threadDepth: 1,
      inReplyTo: THREAD_ROOT_ID, references: [THREAD_ROOT_ID], parentMessageId: THREAD_ROOT_ID,
    },
    {
      envelopeHash: "10005", age: 3900, seen: false,
      messageId: `planning-reply-2@${MESSAGE_ID_DOMAIN}`,
      from: "Amara Osei",
      subject: "Re: Planning session next week",
      preview: "Works for me. I'll bring the numbers from the second quarter.",
      threadId: THREAD_ROOT_ID, threadDepth: 2,
      inReplyTo: FIRST_REPLY_ID, references: [THREAD_ROOT_ID, FIRST_REPLY_ID], parentMessageId: FIRST_REPLY_ID,
      bodyText: QUOTED_REPLY, bodyHtml: QUOTED_REPLY,
    },
    { envelopeHash: "10006", age: 8600, seen: false, from: "Facilities <facilities@northwind.example>", subject: "Office move: pick up your boxes", preview: "Moving boxes are waiting at the front desk until Friday." },
    { envelopeHash: "10007", age: 90000, seen: false, from: "Lena Fischer <lena.fischer@northwind.example>", subject: "Contract draft for review", preview: "The second draft of the supplier contract is ready for your comments." },
    { envelopeHash: "10008", age: 93600, seen: true, from: "Travel Desk <travel@northwind.example>", subject: "Your trip to Lisbon is booked", preview: "Flights and hotel for the conference are confirmed." },
    { envelopeHash: "10009", age: 99600, seen: true, from: "Noah Williams <noah.w@northwind.example>", subject: "Lunch on Monday?", preview: "There's a new place near the station, want to try it?" },
    { envelopeHash: "10010", age: 172800, seen: true, from: "HR Team <hr@northwind.example>", subject: "Holiday calendar for next year", preview: "The company holiday calendar for next year is now published." },
    { envelopeHash: "10011", age: 178200, seen: true, from: "Security Office <security@northwind.example>", subject: "Reminder: rotate your access keys", preview: "Access keys older than ninety days will be disabled next week." },
    { envelopeHash: "10012", account: SECOND, age: 1800, seen: false, from: "Grandma Vera", subject: "Sunday lunch", preview: "Bring the children, I'm making the plum cake again." },
    { envelopeHash: "10013", account: SECOND, age: 7200, seen: false, from: "City Library <notices@library.example>", subject: "Two books are due on Friday", preview: "Renew them online or return them at any branch." },
    { envelopeHash: "10014", account: SECOND, age: 93600, seen: true, from: "Tomas Kovac <tomas@kovac-family.example>", subject: "Photos from the lake", preview: "I put the photos from last weekend into the shared album." },
  ];
}

function detailOf(seed: MessageSeed, summary: MessageSummaryView): MessageDetailView {
  const bodyText =
    seed.bodyText ??
    (seed.bodyHtml !== undefined ? `${seed.subject}\n\n${seed.preview}` : `${seed.preview || seed.subject}\n\n${FALLBACK_NOTE}`);
  return { summary, bodyText, bodyHtml: seed.bodyHtml ?? "", headersJson: "{}", rawSize: summary.size };
}

export function createDemoStore(now: number): DemoStore {
  const seeds = demoSeeds();
  const messages = seeds.map((seed) => summaryOf(seed, now));
  const details = new Map<string, MessageDetailView>();
  seeds.forEach((seed, index) => details.set(seed.envelopeHash, detailOf(seed, messages[index])));
  return {
    daemonSettings: { inboxFetchIntervalSeconds: 300 },
    accountSettings: [accountSettings(FIRST), accountSettings(SECOND)],
    mailboxes: demoMailboxes(),
    messages,
    details,
    outbox: [],
    pendingOperations: [],
    revision: 0,
  };
}
