import { describe, expect, it } from "vitest";
import { chooseAccountId } from "../../src/compose/accountChoice";
import { DRAFT_KEY_PREFIX, composeWindowAddress, hashQueryValue, normalizeDraft, storeDraft, takeDraft } from "../../src/compose/composeDraft";
import { composeSentNotice, composeSentPayload } from "../../src/compose/composeEvents";
import { parseRecipients, quoteDisplayName } from "../../src/compose/recipients";
import {
  attributionLine,
  buildForwardDraft,
  buildReplyDraft,
  findHeaderValue,
  formatQuoteDate,
  forwardSubject,
  headerValueText,
  plainBodyText,
  quoteText,
  replyReferences,
  replySubject,
} from "../../src/compose/replyDrafts";
import type { MessageDetailView, MessageSummaryView } from "../../src/lib/records";
import { MemoryStorage } from "./memoryStorage";

function summary(change: Partial<MessageSummaryView> = {}): MessageSummaryView {
  return {
    accountId: "work",
    mailboxHash: "m1",
    envelopeHash: "e1",
    messageId: "c@x",
    inReplyTo: "",
    references: ["a@x", "b@x"],
    parentMessageId: "",
    threadId: "a@x",
    threadDepth: 0,
    subject: "Plans",
    from: '"Berg, Jonas" <jonas@x.example>',
    to: "mira@x.example",
    timestamp: 0,
    seen: true,
    flagged: false,
    replied: false,
    hasAttachments: false,
    size: 1,
    ...change,
  };
}

function detail(change: Partial<MessageDetailView> = {}): MessageDetailView {
  return { summary: summary(), bodyText: "Hello\n\nBye", bodyHtml: "", headersJson: "", rawSize: 1, ...change };
}

describe("subjects", () => {
  it.each([
    ["  RE: plans  ", "RE: plans"],
    ["re:x", "re:x"],
    ["", "Re: (no subject)"],
    ["   ", "Re: (no subject)"],
    ["Reply needed", "Re: Reply needed"],
    [" Plans ", "Re: Plans"],
  ])("reply to %j is %j", (subject, expected) => {
    expect(replySubject(subject)).toBe(expected);
  });

  it.each([
    [" FW: a ", "FW: a"],
    ["Fw:a", "Fw:a"],
    ["fwd: a", "fwd: a"],
    ["Fwd a", "Fwd: Fwd a"],
    ["", "Fwd: (no subject)"],
    ["Re: a", "Fwd: Re: a"],
  ])("forward of %j is %j", (subject, expected) => {
    expect(forwardSubject(subject)).toBe(expected);
  });
});

describe("quoting", () => {
  it.each([
    ["one\r\ntwo\r\n\r\nthree\r\n\r\n\r\n", "> one\n> two\n>\n> three"],
    ["a\rb", "> a\n> b"],
    ["   \n\n", "> "],
    ["", "> "],
    ["x\n   \ny", "> x\n>    \n> y"],
  ])("%j", (text, expected) => {
    expect(quoteText(text)).toBe(expected);
  });

  it("attributes the quote to the sender, with the date when there is one", () => {
    expect(attributionLine({ from: "  ", timestamp: 0 })).toBe("On sender wrote:");
    expect(attributionLine({ from: " Jonas ", timestamp: 0 })).toBe("On Jonas wrote:");
    expect(attributionLine({ from: "Jonas", timestamp: 1_700_000_000 })).toBe(`On ${formatQuoteDate(1_700_000_000)}, Jonas wrote:`);
  });

  it.each([
    [{ bodyText: "text body", bodyHtml: "<p>html</p>" }, "text body"],
    [{ bodyText: "  ", bodyHtml: " <p>One <b>para</b></p> " }, " One  para  "],
    [{ bodyText: "", bodyHtml: "  " }, ""],
  ])("plain body of %j (no HTML parser here)", (source, expected) => {
    expect(plainBodyText(source)).toBe(expected);
  });
});

describe("references", () => {
  it.each([
    [["A", " ", "B", "A"], "C", ["A", "B", "C"]],
    [["A", " ", "B", "A"], "", ["A", "B"]],
    [[], "C", ["C"]],
  ])("%j then %j", (references, messageId, expected) => {
    expect(replyReferences({ references, messageId })).toEqual(expected);
  });
});

describe("header lookup", () => {
  it.each([
    ["", null],
    ["not json", null],
    ['[["From","a"],["REPLY-TO","list@x"]]', "list@x"],
    ['[["Reply-To",""]]', ""],
    ['{"headers":[{"name":"reply-to","value":"x@y"}]}', "x@y"],
    ['{"Reply-To":["a@x","b@x"]}', "a@x, b@x"],
    ['{"reply-to":{"text":"t@x"}}', "t@x"],
    ['{"from":"a"}', null],
    ['{"name":"reply-to"}', null],
  ])("%j gives %j", (json, expected) => {
    expect(findHeaderValue(json, ["reply-to"])).toBe(expected);
  });

  it.each([
    ["x", "x"],
    [["a", "", null, "b"], "a, b"],
    [[], ""],
    [{ body: "", text: "t" }, "t"],
    [{ other: "o" }, null],
    [3, null],
  ])("value text of %j", (value, expected) => {
    expect(headerValueText(value)).toBe(expected);
  });
});

describe("reply and forward drafts", () => {
  it("replies to the sender, quoting the body and threading under the message", () => {
    const draft = buildReplyDraft(detail(), summary({ subject: "ignored" }));
    expect(draft).toEqual({
      accountId: "work",
      to: ['"Berg, Jonas" <jonas@x.example>'],
      subject: "Re: Plans",
      body: '\n\nOn "Berg, Jonas" <jonas@x.example> wrote:\n> Hello\n>\n> Bye',
      title: "Reply",
      inReplyTo: "c@x",
      references: ["a@x", "b@x", "c@x"],
    });
  });

  it("replies to Reply-To when there is one, and to nobody when it is empty", () => {
    expect(buildReplyDraft(detail({ headersJson: '[["reply-to",["l1@x","l2@x"]]]' }), summary()).to).toEqual(["l1@x, l2@x"]);
    expect(buildReplyDraft(detail({ headersJson: '[["Reply-To",""]]' }), summary()).to).toEqual([]);
  });

  it("uses the selected summary when the detail has none", () => {
    const draft = buildReplyDraft(detail({ summary: null }), summary({ messageId: "", subject: "", accountId: "home" }));
    expect(draft.inReplyTo).toBeNull();
    expect(draft.subject).toBe("Re: (no subject)");
    expect(draft.accountId).toBe("home");
  });

  it("forwards with a header block, leaving out what is empty", () => {
    const draft = buildForwardDraft(detail({ bodyText: "Body\n\n  " }), summary());
    expect(draft.body).toBe('\n\n---------- Forwarded message ----------\nFrom: "Berg, Jonas" <jonas@x.example>\nSubject: Plans\nTo: mira@x.example\n\nBody');
    expect(draft).toMatchObject({ to: [], subject: "Fwd: Plans", title: "Forward", inReplyTo: null, references: [] });
    const dated = buildForwardDraft(detail({ summary: summary({ timestamp: 1_700_000_000, to: "" }) }), summary());
    expect(dated.body).toContain(`\nDate: ${formatQuoteDate(1_700_000_000)}\nSubject: Plans\n\nHello`);
    expect(dated.body).not.toContain("To: ");
  });
});

describe("recipients", () => {
  it.each([
    ["a@x,, b@x\n", ["a@x", "b@x"]],
    ["   ", []],
    ['"Last, First" <first@x>', ['"Last, First" <first@x>']],
    ['"Last, First" <first@x>, other@x', ['"Last, First" <first@x>', "other@x"]],
    ['Name <"odd,local"@x>, b@x', ['Name <"odd,local"@x>', "b@x"]],
    ['"A \\"quoted, name\\"" <a@x>, b@x', ['"A \\"quoted, name\\"" <a@x>', "b@x"]],
    ["<a,b@x>; c", ["<a,b@x>; c"]],
    ['"unclosed, quote\nnext@x', ['"unclosed, quote', "next@x"]],
    ["l1@x, l2@x", ["l1@x", "l2@x"]],
  ])("%j", (text, expected) => {
    expect(parseRecipients(text)).toEqual(expected);
  });

  it.each([
    ["Sales, Europe <sales@x.example>", '"Sales, Europe" <sales@x.example>'],
    ['Ann "Nan" Lee <ann@x>', '"Ann \\"Nan\\" Lee" <ann@x>'],
    ["Back\\slash (Ops) <ops@x>", '"Back\\\\slash (Ops)" <ops@x>'],
    ["J. Smith <j@x>", '"J. Smith" <j@x>'],
    ["Zoë Ångström <zoe@x>", "Zoë Ångström <zoe@x>"],
    ['"Berg, Jonas" <jonas@x.example>', '"Berg, Jonas" <jonas@x.example>'],
    ["plain@x", "plain@x"],
    ["A <a@x>, B <b@x>", "A <a@x>, B <b@x>"],
  ])("quotes the display name of %j where it must", (entry, expected) => {
    expect(quoteDisplayName(entry)).toBe(expected);
  });

  it("replies to a sender whose shown name holds a comma as one recipient", () => {
    const draft = buildReplyDraft(detail({ summary: null }), summary({ from: "Sales, Europe <sales@x.example>" }));
    expect(parseRecipients(draft.to.join(", "))).toEqual(['"Sales, Europe" <sales@x.example>']);
  });

  it("keeps a reply to a quoted display name with a comma as one recipient", () => {
    const draft = buildReplyDraft(detail(), summary());
    expect(parseRecipients(draft.to.join(", "))).toEqual(['"Berg, Jonas" <jonas@x.example>']);
  });
});

describe("draft hand-off", () => {
  it("stores a draft under its id, and the compose window takes it out once", () => {
    const storage = new MemoryStorage();
    const draft = buildReplyDraft(detail(), summary());
    const id = storeDraft(draft, storage);
    expect(id).toMatch(/^\d+-[0-9a-z]{8}$/);
    const text = storage.getItem(DRAFT_KEY_PREFIX + id)!;
    expect(Object.keys(JSON.parse(text))).toEqual(["accountId", "to", "subject", "body", "title", "inReplyTo", "references"]);
    const hash = `#/${composeWindowAddress("work", id).split("#/")[1]}`;
    expect(takeDraft(hash, storage)).toEqual(draft);
    expect(storage.length).toBe(0);
    expect(takeDraft(hash, storage)).toBeNull();
  });

  it.each([
    ["not json", null],
    ["[1, 2]", { accountId: null, to: [], subject: "", body: "", title: "New message", inReplyTo: null, references: [] }],
    ["null", null],
    ['"text"', null],
  ])("a stored %j gives %j and is removed", (text, expected) => {
    const storage = new MemoryStorage();
    storage.setItem(`${DRAFT_KEY_PREFIX}d1`, text);
    expect(takeDraft("#/compose?draftId=d1", storage)).toEqual(expected);
    expect(storage.length).toBe(0);
  });

  it("takes each field only when it has the right type", () => {
    expect(normalizeDraft({ accountId: 3, to: ["a", 2, "b"], subject: " s ", body: 1, title: "  ", inReplyTo: " ", references: "x" })).toEqual({
      accountId: null,
      to: ["a", "b"],
      subject: " s ",
      body: "",
      title: "New message",
      inReplyTo: null,
      references: [],
    });
  });

  it.each([
    [null, null, "index.html#/compose"],
    ["work", null, "index.html#/compose?accountId=work"],
    [null, "1-abc", "index.html#/compose?draftId=1-abc"],
    ["a b&c", "1-abc", "index.html#/compose?accountId=a+b%26c&draftId=1-abc"],
    ["", "", "index.html#/compose"],
  ])("address of %j and %j", (accountId, draftId, address) => {
    expect(composeWindowAddress(accountId, draftId)).toBe(address);
  });

  it.each([
    ["#/compose?accountId=a+b%26c&draftId=x", "accountId", "a b&c"],
    ["#/compose", "accountId", null],
    ["#/compose?draftId=x", "accountId", null],
  ])("%j has %s %j", (hash, key, value) => {
    expect(hashQueryValue(key, hash)).toBe(value);
  });
});

describe("the account a compose window sends from", () => {
  const accounts = [
    { id: "work", displayName: "Work", identity: "w@x" },
    { id: "home", displayName: "", identity: "h@x" },
  ];
  it.each([
    ["home", null, null, "home"],
    ["", "home", "work", "home"],
    ["", null, "home", "home"],
    ["gone", "missing", null, "work"],
    ["", null, null, "work"],
  ])("choice %j, draft %j, address %j", (current, draftId, addressId, expected) => {
    expect(chooseAccountId(current, accounts, draftId, addressId)).toBe(expected);
  });

  it("is empty without accounts", () => {
    expect(chooseAccountId("work", [], "work", null)).toBe("");
  });
});

describe("the sent event and its notice", () => {
  const FLUSH_REFUSED =
    'status: Unavailable, message: "Connecting SMTP account `work` failed: Connecting to smtp.work.test:465 failed: Connection refused", details: [], metadata: {}';
  const refusedO1 = { outboxId: "o1", accountId: "work", refusals: ["RCPT TO <b@x> refused: 550 5.1.1 User unknown"] };
  const refusedO2 = {
    outboxId: "o2",
    accountId: "work",
    refusals: ["RCPT TO <c@x> refused: 550 gone", "RCPT TO <d@x> refused: 553 no"],
  };
  it.each([
    [{ outboxId: "o1", flush: null, flushError: null }, { outboxId: "o1", attempted: 0, sent: 0, failed: 0, flushError: null, refused: [] }, "Queued o1."],
    [
      { outboxId: "o1", flush: { attempted: 1, sent: 1, failed: 0, refused: [] }, flushError: null },
      { outboxId: "o1", attempted: 1, sent: 1, failed: 0, flushError: null, refused: [] },
      "Sent o1.",
    ],
    [
      { outboxId: "o1", flush: null, flushError: "status: Unavailable" },
      { outboxId: "o1", attempted: 0, sent: 0, failed: 0, flushError: "status: Unavailable", refused: [] },
      "Queued o1; sending failed, will retry: status: Unavailable",
    ],
    // The bridge's status form of a flush the daemon refused reads as the daemon's sentence.
    [
      { outboxId: "o1", flush: null, flushError: FLUSH_REFUSED },
      { outboxId: "o1", attempted: 0, sent: 0, failed: 0, flushError: FLUSH_REFUSED, refused: [] },
      "Queued o1; sending failed, will retry: Connecting SMTP account `work` failed: Connecting to smtp.work.test:465 failed: Connection refused",
    ],
    // A message one recipient refused never reads as plain "Sent".
    [
      { outboxId: "o1", flush: { attempted: 1, sent: 1, failed: 0, refused: [refusedO1] }, flushError: null },
      { outboxId: "o1", attempted: 1, sent: 1, failed: 0, flushError: null, refused: [refusedO1] },
      "Sent o1, but not to every recipient: RCPT TO <b@x> refused: 550 5.1.1 User unknown.",
    ],
    // Refusals of other messages of the same flush are named with their ids.
    [
      { outboxId: "o1", flush: { attempted: 2, sent: 2, failed: 0, refused: [refusedO2] }, flushError: null },
      { outboxId: "o1", attempted: 2, sent: 2, failed: 0, flushError: null, refused: [refusedO2] },
      "Sent o1. Not delivered to every recipient of o2: RCPT TO <c@x> refused: 550 gone; RCPT TO <d@x> refused: 553 no.",
    ],
    [
      { outboxId: "o1", flush: { attempted: 2, sent: 1, failed: 1, refused: [refusedO1] }, flushError: null },
      { outboxId: "o1", attempted: 2, sent: 1, failed: 1, flushError: null, refused: [refusedO1] },
      "Queued o1; 1 sent, 1 failed, will retry. Not delivered to every recipient of o1: RCPT TO <b@x> refused: 550 5.1.1 User unknown.",
    ],
  ])("%j", (result, payload, notice) => {
    expect(composeSentPayload(result)).toEqual(payload);
    expect(composeSentNotice(composeSentPayload(result))).toBe(notice);
  });
});
