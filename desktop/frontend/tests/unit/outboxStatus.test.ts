import { describe, expect, it } from "vitest";
import { OUTBOX_FAILED_LABEL, outboxStatusLabel } from "../../src/lib/outboxStatus";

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
