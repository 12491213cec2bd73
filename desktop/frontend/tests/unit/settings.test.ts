import { describe, expect, it } from "vitest";
import { BackendError } from "../../src/lib/backendError";
import { CommandClient, type CommandArgs, type CommandBackend } from "../../src/lib/commandClient";
import { FallbackBackend } from "../../src/lib/fallbackBackend";
import {
  accountSlug,
  autofillFromAddress,
  displayNameFromLocalPart,
  draftFromView,
  draftsEqual,
  newAccountDraft,
  portFromInput,
  wizardStepComplete,
  type AutofillField,
} from "../../src/settings/accountDrafts";
import { addAccount } from "../../src/settings/AddAccountWizard";
import { fetchIntervalLabel, fetchIntervalOptions } from "../../src/settings/fetchInterval";
import { SettingsWindowModel, isDirty, saveStateText, selectedAccount } from "../../src/settings/settingsModel";
import type { AccountsChangedPayload } from "../../src/settings/accountEvents";
import { plainFailureText } from "../../src/lib/plainFailure";
import { MemoryStorage } from "./memoryStorage";

/** The demo backend, with commands that can be made to fail and a log of calls. */
class TestBackend implements CommandBackend {
  readonly demo = new FallbackBackend(1_700_000_000);
  readonly failing = new Map<string, string>();
  readonly log: Array<[string, CommandArgs]> = [];
  async invoke(command: string, args: CommandArgs): Promise<unknown> {
    this.log.push([command, args]);
    const failure = this.failing.get(command);
    if (failure !== undefined) {
      await Promise.resolve();
      throw new BackendError(failure);
    }
    return this.demo.invoke(command, args);
  }
  calls(command: string) {
    return this.log.filter(([c]) => c === command).map(([, a]) => a);
  }
}

function setUp(notify: (payload?: AccountsChangedPayload) => Promise<void> = async () => undefined, storage = new MemoryStorage()) {
  const backend = new TestBackend();
  const model = new SettingsWindowModel(new CommandClient(() => backend), notify, storage);
  return { backend, model, storage };
}

describe("account slugs and new drafts", () => {
  it.each([
    ["Team_Lead-Ops", "team-lead-ops"],
    ["  --Mira..K  ", "mira-k"],
    ["+++", "account"],
    ["", "account"],
    ["x".repeat(50), "x".repeat(42)],
    [`${"a".repeat(41)}.b`, `${"a".repeat(41)}-`],
    ["Änne", "nne"],
  ])("%j", (text, slug) => {
    expect(accountSlug(text)).toBe(slug);
  });

  it.each([
    [[], "account-1"],
    [[{ id: "account-3" }, { id: "x" }], "account-4"],
    [[{ id: "account-2" }, { id: "account-3" }], "account-4"],
    [[{ id: "a" }], "account-2"],
  ])("with %j the new id is %s", (accounts, id) => {
    const draft = newAccountDraft(accounts);
    expect(draft.id).toBe(id);
    expect(draft).toMatchObject({
      originalId: null,
      imap: { serverPort: 993, useTls: true, useStarttls: false },
      smtp: { serverPort: 465, security: "tls", requireAuth: true, saveSent: true, sentMailbox: "Sent" },
      password: { source: "raw", value: "" },
    });
  });
});

describe("port fields", () => {
  it.each([
    ["993", 993],
    ["", 0],
    ["abc", 0],
    ["12ab", 12],
    ["  +25", 25],
    ["-5", 0],
    ["70000", 65535],
    ["4.5", 4],
  ])("%j is %d", (text, port) => {
    expect(portFromInput(text)).toBe(port);
  });
});

describe("display names from local parts", () => {
  it.each([
    ["team_lead-ops", "Team Lead Ops"],
    ["mira.kovac", "Mira Kovac"],
    ["..a__b", "A B"],
    ["mcDonald", "McDonald"],
    ["", ""],
  ])("%j", (text, name) => {
    expect(displayNameFromLocalPart(text)).toBe(name);
  });
});

describe("wizard steps", () => {
  const base = newAccountDraft([]);
  it.each([
    [0, { ...base, identity: "a@x" }, true],
    [0, { ...base, identity: "  " }, false],
    [0, { ...base, id: " ", identity: "a@x" }, false],
    [1, { ...base, imap: { ...base.imap, serverHostname: "h" }, smtp: { ...base.smtp, serverHostname: "h" } }, true],
    [1, { ...base, imap: { ...base.imap, serverHostname: "h", serverPort: 0 }, smtp: { ...base.smtp, serverHostname: "h" } }, false],
    [2, { ...base, imap: { ...base.imap, serverUsername: "u" }, smtp: { ...base.smtp, serverUsername: "u" }, password: { source: "command", value: " " } }, true],
    [2, { ...base, imap: { ...base.imap, serverUsername: "u" }, smtp: { ...base.smtp, serverUsername: "u" } }, false],
  ])("step %d of %j", (step, draft, complete) => {
    expect(wizardStepComplete(draft, step)).toBe(complete);
  });
});

describe("filling the wizard from an address", () => {
  const none = new Set<AutofillField>();
  const type = (text: string, typed: ReadonlySet<AutofillField> = none, draft = newAccountDraft([])) => autofillFromAddress(draft, text, typed);

  it("derives id, name, hosts and user names from a pasted address", () => {
    const draft = type("  team_lead-ops@corp.example ");
    expect(draft.identity).toBe("  team_lead-ops@corp.example ");
    expect(draft.id).toBe("team-lead-ops");
    expect(draft.displayName).toBe("Team Lead Ops");
    expect([draft.imap.serverHostname, draft.smtp.serverHostname]).toEqual(["mail.corp.example", "mail.corp.example"]);
    expect([draft.imap.serverUsername, draft.smtp.serverUsername]).toEqual(["team_lead-ops@corp.example", "team_lead-ops@corp.example"]);
  });

  it.each([
    ["no at sign", "mira", { id: "mira", host: "", user: "mira" }],
    ["a long local part", `${"l".repeat(50)}@x.example`, { id: "l".repeat(42), host: "mail.x.example", user: `${"l".repeat(50)}@x.example` }],
    ["a local part of symbols", "+++@x.example", { id: "account", host: "mail.x.example", user: "+++@x.example" }],
    ["an address that begins with @", "@x.example", { id: "x-example", host: "mail.x.example", user: "@x.example" }],
    ["two at signs", "a@b.example@c", { id: "a", host: "mail.b.example", user: "a@b.example@c" }],
  ])("%s", (_name, text, expected) => {
    const draft = type(text);
    expect({ id: draft.id, host: draft.imap.serverHostname, user: draft.smtp.serverUsername }).toEqual(expected);
  });

  it("keeps what the user typed, and follows the address elsewhere", () => {
    let draft = { ...newAccountDraft([]), displayName: "Mira K", id: "personal" };
    const typed = new Set<AutofillField>(["displayName", "id"]);
    draft = type("mi", typed, draft);
    draft = type("mira@home.example", typed, draft);
    expect(draft.displayName).toBe("Mira K");
    expect(draft.id).toBe("personal");
    expect(draft.imap.serverUsername).toBe("mira@home.example");
    expect(draft.smtp.serverHostname).toBe("mail.home.example");
  });

  it("refills a typed field that was emptied, and a typed id of the generated form", () => {
    const typed = new Set<AutofillField>(["displayName", "id", "imapHost"]);
    const draft = type("jo@x.example", typed, { ...newAccountDraft([]), displayName: "", id: "account-7" });
    expect(draft.displayName).toBe("Jo");
    expect(draft.id).toBe("jo");
    expect(draft.imap.serverHostname).toBe("mail.x.example");
  });
});

describe("drafts of stored accounts", () => {
  const view = new FallbackBackend(0).store.accountSettings[0];
  it("copies the stored values with an empty password of the stored source", () => {
    const draft = draftFromView(view);
    expect(draft).toMatchObject({ originalId: "work", id: "work", password: { source: "command", value: "" } });
    expect(draft.imap).toEqual({ serverHostname: view.imap.serverHostname, serverUsername: view.identity, serverPort: 993, useTls: true, useStarttls: false });
    expect(draftFromView({ ...view, imap: { ...view.imap, passwordSource: "" }, smtp: { ...view.smtp, passwordSource: "" } }).password.source).toBe("raw");
    expect(draftFromView({ ...view, imap: { ...view.imap, passwordSource: "" } }).password.source).toBe("command");
  });

  it.each([
    ["the same values", (d: ReturnType<typeof draftFromView>) => ({ ...d }), true],
    ["a trailing blank", (d: ReturnType<typeof draftFromView>) => ({ ...d, id: `${d.id} ` }), false],
    ["another port", (d: ReturnType<typeof draftFromView>) => ({ ...d, smtp: { ...d.smtp, serverPort: 587 } }), false],
    ["another password source", (d: ReturnType<typeof draftFromView>) => ({ ...d, password: { ...d.password, source: "raw" } }), false],
  ])("%s", (_name, change, equal) => {
    const draft = draftFromView(view);
    expect(draftsEqual(draft, change(draft))).toBe(equal);
  });

  it("counts a null and a missing original id alike", () => {
    const draft = { ...newAccountDraft([]) };
    const { originalId: _dropped, ...withoutOriginal } = draft;
    expect(draftsEqual(draft, withoutOriginal)).toBe(true);
  });
});

describe("fetch interval labels", () => {
  it.each([
    [60, "Every 1 minute"],
    [300, "Every 5 minutes"],
    [3600, "Every 1 hour"],
    [7200, "Every 2 hours"],
    [120, "Every 2 minutes"],
    [90, "Every 90 seconds"],
    [1, "Every 1 second"],
  ])("%d", (seconds, label) => {
    expect(fetchIntervalLabel(seconds)).toBe(label);
  });

  it("puts a held value that is no choice first", () => {
    expect(fetchIntervalOptions(120)).toEqual([120, 60, 300, 600, 900, 1800, 3600]);
    expect(fetchIntervalOptions(600)).toEqual([60, 300, 600, 900, 1800, 3600]);
    expect(fetchIntervalOptions(null)).toEqual([60, 300, 600, 900, 1800, 3600]);
  });
});

describe("the settings window", () => {
  it("loads the accounts and the interval and selects the first account", async () => {
    const { model } = setUp();
    await model.load();
    const state = model.getState();
    expect(state.accounts.map((a) => a.id)).toEqual(["work", "home"]);
    expect(state.selectedId).toBe("work");
    expect(state.draft?.originalId).toBe("work");
    expect(state.daemonSettings).toEqual({ inboxFetchIntervalSeconds: 300 });
    expect([state.loading, state.errorLine, saveStateText(state)]).toEqual([false, "", "Saved"]);
  });

  it("shows both failures of the load, in order, and keeps what it could load", async () => {
    const { backend, model } = setUp();
    backend.failing.set("list_account_settings", "Parsing accounts.toml");
    backend.failing.set("get_daemon_settings", "status: Unavailable");
    await model.load();
    expect(model.getState().errorLine).toBe("Parsing accounts.toml status: Unavailable");
    backend.failing.delete("list_account_settings");
    await model.load();
    expect(model.getState()).toMatchObject({ errorLine: "status: Unavailable", daemonSettings: null, selectedId: "work" });
  });

  it("changes the interval, sends nothing for the held one, and returns to it when refused", async () => {
    const { backend, model } = setUp();
    await model.load();
    await model.changeFetchInterval(300);
    expect(backend.calls("save_daemon_settings")).toEqual([]);
    const change = model.changeFetchInterval(900);
    expect(model.getState().daemonSettings).toEqual({ inboxFetchIntervalSeconds: 900 });
    expect(model.getState().busy).toBe(true);
    await change;
    expect(model.getState()).toMatchObject({ daemonSettings: { inboxFetchIntervalSeconds: 900 }, statusText: "Saved", busy: false });
    backend.failing.set("save_daemon_settings", "interval refused");
    await model.changeFetchInterval(60);
    expect(model.getState()).toMatchObject({ daemonSettings: { inboxFetchIntervalSeconds: 900 }, errorLine: "interval refused", busy: false });
  });

  it("closes the removal confirmation once the account is gone, even when telling the main window fails", async () => {
    const { model } = setUp(async () => {
      throw new Error("event refused");
    });
    await model.load();
    model.openRemoveConfirm();
    await model.removeSelectedAccount();
    const state = model.getState();
    expect(state.accounts.map((a) => a.id)).toEqual(["home"]);
    expect(state.selectedId).toBe("home");
    expect(state.removeConfirmOpen).toBe(false);
    expect(state.errorLine).toBe("event refused");
    expect(state.busy).toBe(false);
  });

  it("keeps the confirmation open when the removal itself fails", async () => {
    const { backend, model } = setUp();
    await model.load();
    backend.failing.set("remove_account_settings", "No account configured with id `work`");
    model.openRemoveConfirm();
    await model.removeSelectedAccount();
    expect(model.getState()).toMatchObject({ removeConfirmOpen: true, errorLine: "No account configured with id `work`", accounts: [{ id: "work" }, { id: "home" }] });
  });

  it("removes the only account and shows the table with nothing selected", async () => {
    const notified: string[] = [];
    const { backend, model } = setUp(async () => void notified.push("accounts-changed"));
    backend.demo.store.accountSettings.splice(1);
    await model.load();
    model.showEditor();
    model.openRemoveConfirm();
    await model.removeSelectedAccount();
    expect(model.getState()).toMatchObject({ accounts: [], selectedId: "", draft: null, view: "accounts", statusText: "Removed" });
    expect(notified).toEqual(["accounts-changed"]);
  });

  it("renames an account in the editor, the selection following the new id", async () => {
    const { backend, model } = setUp();
    await model.load();
    model.showEditor();
    model.changeDraft({ ...model.getState().draft!, id: "office" });
    expect(isDirty(model.getState())).toBe(true);
    expect(saveStateText(model.getState())).toBe("Unsaved");
    await model.saveEditedAccount();
    const state = model.getState();
    expect(backend.calls("save_account_settings")[0]).toMatchObject({ account: { originalId: "work", id: "office" } });
    expect(state.accounts.map((a) => a.id)).toEqual(["home", "office"]);
    expect(selectedAccount(state)?.id).toBe("office");
    expect(state.draft).toMatchObject({ originalId: "office", password: { value: "" } });
    expect([isDirty(state), saveStateText(state), state.view]).toEqual([false, "Saved", "editor"]);
  });

  it("keeps the typed draft when a save is refused", async () => {
    const { backend, model } = setUp();
    await model.load();
    const typed = { ...model.getState().draft!, identity: "" };
    model.changeDraft(typed);
    backend.failing.set("save_account_settings", "Account identity cannot be empty");
    await model.saveEditedAccount();
    expect(model.getState()).toMatchObject({ draft: typed, errorLine: "Account identity cannot be empty", busy: false });
  });

  it("leaving the editor drops unsaved changes", async () => {
    const { model } = setUp();
    await model.load();
    model.showEditor();
    model.changeDraft({ ...model.getState().draft!, displayName: "Changed" });
    model.showAccounts();
    expect([isDirty(model.getState()), model.getState().view]).toEqual([false, "accounts"]);
  });

  it("adds an account through the wizard; a failed first sync is said but keeps the account", async () => {
    const { backend, model } = setUp();
    await model.load();
    const draft = { ...newAccountDraft(model.getState().accounts), id: " new-one ", identity: "n@x", password: { source: "raw", value: "pw" } };
    backend.failing.set("sync_mail", "status: Unavailable");
    const added = await addAccount(new CommandClient(() => backend), draft);
    expect(added.syncText).toBe("Saved account, but initial sync failed: status: Unavailable");
    expect(backend.calls("sync_mail")).toEqual([{ accountId: "new-one", mailbox: null }]);
    model.openWizard();
    await model.accountAdded(added.accounts, added.newId, added.syncText);
    expect(model.getState()).toMatchObject({ selectedId: "new-one", wizardOpen: false, statusText: "Saved", errorLine: added.syncText });
    backend.failing.delete("sync_mail");
    const second = await addAccount(new CommandClient(() => backend), { ...draft, id: "second" });
    await model.accountAdded(second.accounts, second.newId, second.syncText);
    expect(model.getState()).toMatchObject({ selectedId: "second", statusText: "Saved and synced", errorLine: "" });
  });
});

describe("a failed first sync", () => {
  // The bridge's form of the daemon's answer to a sync whose login the server refused.
  const refusedLogin =
    'status: Internal, message: "Connecting IMAP account `new-one` failed: IMAP login failed: The server refused LOGIN: NO [AUTHENTICATIONFAILED] Authentication failed.", ' +
    "details: [], metadata: {}";
  const saidOfIt =
    "Saved account, but initial sync failed: Connecting IMAP account `new-one` failed: IMAP login failed: The server refused LOGIN: NO [AUTHENTICATIONFAILED] Authentication failed.";

  it.each([
    [refusedLogin, "Connecting IMAP account `new-one` failed: IMAP login failed: The server refused LOGIN: NO [AUTHENTICATIONFAILED] Authentication failed."],
    ['status: Internal, message: "said \\"no\\" \\\\ then\\nleft\\u{7}", details: [1, 2], metadata: {"k": "v"}', 'said "no" \\ then left\\u{7}'],
    ['status: Unavailable, message: "failed to connect to all addresses; last error: Connection refused", details: [], metadata: {}', "The WrenBox daemon does not answer."],
    // The daemon's own "try again later" shares the code of a call that reached no daemon.
    [
      'status: Unavailable, message: "Connecting IMAP account `alice` failed: Connecting to imap.example.org:993 failed: Connection refused", details: [], metadata: {}',
      "Connecting IMAP account `alice` failed: Connecting to imap.example.org:993 failed: Connection refused",
    ],
    ['status: Unavailable, message: "Socket closed", details: [], metadata: {}', "The WrenBox daemon does not answer."],
    [
      'status: Unavailable, message: "failed to connect to all addresses; last error: UNAVAILABLE: ipv4:127.0.0.1:4477: recvmsg:Connection reset by peer", details: [], metadata: {}',
      "The WrenBox daemon does not answer.",
    ],
    ['status: Internal, message: "", details: [], metadata: {}', 'status: Internal, message: "", details: [], metadata: {}'],
    ["status: Unavailable", "status: Unavailable"],
    ["Invalid daemon endpoint http://x y: bad port", "Invalid daemon endpoint http://x y: bad port"],
  ])("in plain words: %j", (text, plain) => {
    expect(plainFailureText(text)).toBe(plain);
  });

  /** A settings window that added the account "new-one", whose first sync the daemon failed. */
  async function addedUnsynced() {
    const told: Array<AccountsChangedPayload | undefined> = [];
    const { backend, model, storage } = setUp(async (payload) => void told.push(payload));
    await model.load();
    const draft = { ...newAccountDraft(model.getState().accounts), id: "new-one", identity: "n@x", password: { source: "raw", value: "wrong" } };
    backend.failing.set("sync_mail", refusedLogin);
    const added = await addAccount(new CommandClient(() => backend), draft);
    model.openWizard();
    await model.accountAdded(added.accounts, added.newId, added.syncText);
    expect(model.getState()).toMatchObject({ selectedId: "new-one", statusText: "Saved", errorLine: saidOfIt });
    expect(told).toEqual([{ syncFailure: saidOfIt }]);
    return { backend, model, told, storage };
  }

  it("is said in plain words, to the main window too, and a saved correction is synced then", async () => {
    const { backend, model, told } = await addedUnsynced();
    model.showEditor();
    model.changeDraft({ ...model.getState().draft!, password: { source: "raw", value: "right" } });
    backend.failing.delete("sync_mail");
    const saving = model.saveEditedAccount();
    expect(model.getState().busy).toBe(true);
    await saving;
    expect(backend.calls("sync_mail")).toEqual([{ accountId: "new-one", mailbox: null }, { accountId: "new-one", mailbox: null }]);
    expect(model.getState()).toMatchObject({ statusText: "Saved and synced", errorLine: "", busy: false });
    expect(told).toEqual([{ syncFailure: saidOfIt }, {}]);

    // Synced once, the account is like any other: a later edit syncs nothing.
    model.changeDraft({ ...model.getState().draft!, displayName: "New One" });
    await model.saveEditedAccount();
    expect(backend.calls("sync_mail")).toHaveLength(2);
    expect(model.getState().statusText).toBe("Saved");
  });

  it("a correction whose sync fails again says so, and the next correction is synced; a rename follows the account", async () => {
    const { backend, model, told } = await addedUnsynced();
    model.showEditor();
    model.changeDraft({ ...model.getState().draft!, password: { source: "raw", value: "still wrong" } });
    await model.saveEditedAccount();
    expect(model.getState()).toMatchObject({ statusText: "Saved", errorLine: saidOfIt });
    expect(told).toEqual([{ syncFailure: saidOfIt }, { syncFailure: saidOfIt }]);

    backend.failing.delete("sync_mail");
    model.changeDraft({ ...model.getState().draft!, id: "renamed", password: { source: "raw", value: "right" } });
    await model.saveEditedAccount();
    expect(backend.calls("sync_mail").at(-1)).toEqual({ accountId: "renamed", mailbox: null });
    expect(model.getState()).toMatchObject({ selectedId: "renamed", statusText: "Saved and synced", errorLine: "" });
  });

  it("is remembered for a settings window opened later, and forgotten once the account is removed", async () => {
    const { backend, storage } = await addedUnsynced();
    backend.failing.delete("sync_mail");
    const later = new SettingsWindowModel(new CommandClient(() => backend), async () => undefined, storage);
    await later.load();
    later.selectAccount("new-one");
    later.showEditor();
    later.changeDraft({ ...later.getState().draft!, password: { source: "raw", value: "right" } });
    await later.saveEditedAccount();
    expect(backend.calls("sync_mail")).toEqual([{ accountId: "new-one", mailbox: null }, { accountId: "new-one", mailbox: null }]);
    expect(later.getState().statusText).toBe("Saved and synced");
    expect(storage.length).toBe(0);

    const removing = await addedUnsynced();
    expect(removing.storage.length).toBe(1);
    removing.model.openRemoveConfirm();
    await removing.model.removeSelectedAccount();
    expect(removing.storage.length).toBe(0);
  });

  it("an edit of an account whose sync never failed syncs nothing", async () => {
    const { backend, model } = setUp();
    await model.load();
    model.showEditor();
    model.changeDraft({ ...model.getState().draft!, password: { source: "raw", value: "new" } });
    await model.saveEditedAccount();
    expect(backend.calls("sync_mail")).toEqual([]);
    expect(model.getState().statusText).toBe("Saved");
  });
});
