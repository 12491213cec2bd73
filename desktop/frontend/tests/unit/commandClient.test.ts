import { describe, expect, it } from "vitest";
import { BackendError, CommandClient, errorText, type CommandArgs, type CommandBackend } from "../../src/lib/commandClient";

class RecordingBackend implements CommandBackend {
  calls: Array<[string, string]> = [];
  async invoke(command: string, args: CommandArgs): Promise<unknown> {
    // JSON text keeps the key order, which the native side receives as is.
    this.calls.push([command, JSON.stringify(args)]);
    return null;
  }
}

function recordedCall(run: (client: CommandClient) => Promise<unknown>): Promise<[string, string]> {
  const backend = new RecordingBackend();
  const client = new CommandClient(() => backend);
  return run(client).then(() => backend.calls[0]);
}

describe("command client defaults and key order", () => {
  const draft = {
    id: "a", originalId: null, displayName: "", identity: "a@x",
    imap: { serverHostname: "h", serverUsername: "u", serverPort: 993, useTls: true, useStarttls: false },
    smtp: { serverHostname: "h", serverUsername: "u", serverPort: 465, security: "tls", requireAuth: true, saveSent: true, sentMailbox: "" },
    password: { source: "raw", value: "" },
  };
  const cases: Array<[string, (c: CommandClient) => Promise<unknown>, string, string]> = [
    ["settings", (c) => c.getDaemonSettings(), "get_daemon_settings", "{}"],
    ["save settings", (c) => c.saveDaemonSettings(0), "save_daemon_settings", '{"inboxFetchIntervalSeconds":0}'],
    ["accounts", (c) => c.listAccounts(), "list_accounts", "{}"],
    ["account settings", (c) => c.listAccountSettings(), "list_account_settings", "{}"],
    ["save account", (c) => c.saveAccountSettings(draft), "save_account_settings", JSON.stringify({ account: draft })],
    ["remove account", (c) => c.removeAccountSettings("a"), "remove_account_settings", '{"id":"a"}'],
    ["mailboxes", (c) => c.listMailboxes("a"), "list_mailboxes", '{"accountId":"a"}'],
    ["threads, defaults", (c) => c.listThreads({ accountId: "a" }), "list_threads", '{"accountId":"a","mailbox":null,"limit":100,"offset":0,"query":null}'],
    ["threads, zero and empty kept", (c) => c.listThreads({ query: "", offset: 0, limit: 0, mailbox: "INBOX", accountId: "a" }), "list_threads", '{"accountId":"a","mailbox":"INBOX","limit":0,"offset":0,"query":""}'],
    ["thread", (c) => c.getThread("a", "t"), "get_thread", '{"accountId":"a","threadId":"t","mailbox":null}'],
    ["message", (c) => c.getMessage("a", "e"), "get_message", '{"accountId":"a","envelopeHash":"e"}'],
    ["sync, defaults", (c) => c.syncMail(), "sync_mail", '{"accountId":null,"mailbox":null}'],
    ["flags, defaults", (c) => c.setMessageFlags({ envelopeHash: "e", mailboxHash: "m", accountId: "a" }), "set_message_flags", '{"accountId":"a","mailboxHash":"m","envelopeHash":"e","seen":null,"flagged":null}'],
    ["flags, false kept", (c) => c.setMessageFlags({ accountId: "a", mailboxHash: "m", envelopeHash: "e", seen: false, flagged: true }), "set_message_flags", '{"accountId":"a","mailboxHash":"m","envelopeHash":"e","seen":false,"flagged":true}'],
    ["move, unchanged", (c) => c.moveMessage({ envelopeHash: "e", accountId: "a", sourceMailboxHash: "s", destinationMailbox: "Archive" }), "move_message", '{"envelopeHash":"e","accountId":"a","sourceMailboxHash":"s","destinationMailbox":"Archive"}'],
    ["delete, unchanged", (c) => c.deleteMessage({ mailboxHash: "m", accountId: "a", envelopeHash: "e" }), "delete_message", '{"mailboxHash":"m","accountId":"a","envelopeHash":"e"}'],
    ["pending, no options", (c) => c.listPendingOperations(), "list_pending_operations", '{"accountId":null,"includeFinished":false,"limit":100}'],
    ["retry", (c) => c.retryPendingOperation("o"), "retry_pending_operation", '{"operationId":"o"}'],
    ["send, defaults", (c) => c.enqueueSend({ accountId: "a", to: ["b@x"], subject: "s", body: "b" }), "enqueue_send", '{"accountId":"a","from":null,"to":["b@x"],"subject":"s","body":"b","inReplyTo":null,"references":[],"flush":false}'],
    ["outbox, account only", (c) => c.listOutbox({ accountId: "a" }), "list_outbox", '{"accountId":"a","includeSent":true,"limit":50}'],
    ["outbox, includeSent false kept", (c) => c.listOutbox({ includeSent: false, limit: 0 }), "list_outbox", '{"accountId":null,"includeSent":false,"limit":0}'],
    ["flush", (c) => c.flushOutbox(), "flush_outbox", '{"accountId":null}'],
    ["remove from the outbox", (c) => c.deleteOutboxMessage("o"), "delete_outbox_message", '{"outboxId":"o"}'],
    ["open link", (c) => c.openExternalUrl("https://x.example"), "open_external_url", '{"url":"https://x.example"}'],
  ];
  it.each(cases)("%s", async (_name, run, command, args) => {
    expect(await recordedCall(run)).toEqual([command, args]);
  });

  it("chooses its backend on the first call and keeps it", async () => {
    let chosen = 0;
    const backend = new RecordingBackend();
    const client = new CommandClient(() => {
      chosen += 1;
      return backend;
    });
    expect(chosen).toBe(0);
    await client.listAccounts();
    await client.listMailboxes("a");
    expect(chosen).toBe(1);
    expect(backend.calls.map(([command]) => command)).toEqual(["list_accounts", "list_mailboxes"]);
  });

  it("passes failures through unchanged", async () => {
    const client = new CommandClient(() => ({ invoke: () => Promise.reject("status: Unavailable, message: \"down\"") }));
    await expect(client.listAccounts()).rejects.toBe('status: Unavailable, message: "down"');
  });
});

describe("errorText", () => {
  it.each([
    ["native text", "status: Internal, message: \"x\"", "status: Internal, message: \"x\""],
    [
      "the bridge's status form: the daemon's sentence",
      'status: FailedPrecondition, message: "Only failed operations can be retried; `op-1` is succeeded", details: [], metadata: {}',
      "Only failed operations can be retried; `op-1` is succeeded",
    ],
    [
      "the bridge's status form, thrown",
      new Error('status: Internal, message: "Folder `Old` is \\"gone\\"", details: [], metadata: {}'),
      'Folder `Old` is "gone"',
    ],
    ["backend error", new BackendError("Unsupported command nope"), "Unsupported command nope"],
    ["plain error", new Error("boom"), "boom"],
    ["number", 42, "42"],
  ])("%s", (_name, failure, text) => {
    expect(errorText(failure)).toBe(text);
  });

  it("names backend errors", () => {
    expect(new BackendError("x").name).toBe("BackendError");
  });
});
