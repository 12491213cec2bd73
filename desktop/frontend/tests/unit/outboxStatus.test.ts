import { describe, expect, it } from "vitest";
import {
  OUTBOX_FAILED_LABEL,
  OUTBOX_OWN_SENDER_LABEL,
  outboxEntryLabel,
  outboxMessageNotice,
  outboxRemedyText,
  outboxRemovable,
  outboxRetryHelps,
  outboxStatusLabel,
} from "../../src/lib/outboxStatus";

describe("the words for an outgoing message's state", () => {
  it.each([
    ["queued", "waiting to send"],
    // The server has the message and has not answered yet: neither sent nor failed.
    ["sending", "sending, waiting for the server"],
    ["failed", OUTBOX_FAILED_LABEL],
    ["sent", "sent"],
    ["unheard-of", "unheard-of"],
  ])("%s", (status, label) => {
    expect(outboxStatusLabel(status)).toBe(label);
  });
});

// The daemon's words, as it records them on a row it did not send because the row's
// account now sends as another sender.
const OTHER_SENDER =
  "Account `work` now sends mail from robin@example.org (SMTP login robin) in place of wren@example.org (SMTP login wren); the message was not sent";

describe("an Outbox row offers what can help", () => {
  it.each([
    {
      name: "a message refused by its server is retried",
      row: { status: "failed", lastError: "SMTP transaction failed: 451 try again later" },
      label: OUTBOX_FAILED_LABEL, retry: true, remove: true, remedy: null, notice: `Queued o-1; ${OUTBOX_FAILED_LABEL}.`,
    },
    {
      name: "a message that waits for its own sender is not, and says what would send it",
      row: { status: "failed", lastError: OTHER_SENDER },
      label: OUTBOX_OWN_SENDER_LABEL, retry: false, remove: true,
      remedy: "It goes only from wren@example.org (SMTP login wren), as it was written: it is sent once account `work` sends from there again (put its settings back), or Remove drops it.",
      notice: `Queued o-1; ${OUTBOX_OWN_SENDER_LABEL}.`,
    },
    {
      name: "a message waiting for its account is only waiting",
      row: { status: "queued", lastError: "Account `work` is no longer configured; the message waits until it is added again" },
      label: "waiting to send", retry: false, remove: false, remedy: null, notice: "Queued o-1.",
    },
    {
      name: "a sent message keeps its words",
      row: { status: "sent", lastError: "" },
      label: "sent", retry: false, remove: false, remedy: null, notice: "Sent o-1.",
    },
  ])("$name", ({ row, label, retry, remove, remedy, notice }) => {
    expect(outboxEntryLabel(row)).toBe(label);
    expect(outboxRetryHelps(row)).toBe(retry);
    expect(outboxRemovable(row)).toBe(remove);
    expect(outboxRemedyText(row)).toBe(remedy);
    expect(outboxMessageNotice("o-1", row.status, row.lastError)).toBe(notice);
  });
});
