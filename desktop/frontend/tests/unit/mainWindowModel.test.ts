import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CommandClient, type CommandArgs, type CommandBackend } from "../../src/lib/commandClient";
import { FallbackBackend } from "../../src/lib/fallbackBackend";
import type { MailboxView, MessageSummaryView, PendingOperationView } from "../../src/lib/records";
import { threadKey } from "../../src/main-window/folders";
import { failureRemedy, isGoneMessageError } from "../../src/main-window/pendingChanges";
import {
  ARCHIVE_NOTICE,
  CACHE_FOLLOW_MS,
  DELETE_NOTICE,
  MainWindowModel,
  SEARCH_DEBOUNCE_MS,
  TRASH_NOTICE,
  anyTargetSyncing,
  canArchive,
  deleteMovesToTrash,
  hasDismissableChange,
  headerUnreadCount,
  listTitle,
  permanentDeleteReason,
  retryableChanges,
  folderFailureText,
  selectedMessage,
  selectionSyncs,
  statusLineError,
  type MainWindowEnvironment,
} from "../../src/main-window/mainWindowModel";
import {
  DAEMON_RESTART_EVENT,
  DAEMON_STARTING_TEXT,
  FOLDER_WAITS_TEXT,
  daemonStartFailedText,
} from "../../src/main-window/daemonRestart";
import { emptyListText } from "../../src/main-window/ThreadList";

const NOW = Math.floor(Date.now() / 1000);

/** The page's focus and visibility, switched by the test. */
class PageEnvironment implements MainWindowEnvironment {
  visible = true;
  private focusListeners = new Set<() => void>();
  private visibilityListeners = new Set<() => void>();
  isVisible = () => this.visible;
  onFocus = (listener: () => void) => {
    this.focusListeners.add(listener);
    return () => this.focusListeners.delete(listener);
  };
  onVisibilityChange = (listener: () => void) => {
    this.visibilityListeners.add(listener);
    return () => this.visibilityListeners.delete(listener);
  };
  setVisible(visible: boolean) {
    this.visible = visible;
    for (const listener of [...this.visibilityListeners]) listener();
  }
  focus() {
    for (const listener of [...this.focusListeners]) listener();
  }
  get listenerCount() {
    return this.focusListeners.size;
  }
}

/** The real demo backend, with a log of calls and the power to hold one command's answers. */
class ObservedBackend implements CommandBackend {
  readonly log: Array<[string, CommandArgs]> = [];
  private held = new Map<string, Array<() => void>>();
  constructor(readonly inner: CommandBackend = new FallbackBackend(NOW)) {}
  hold(command: string) {
    this.held.set(command, []);
  }
  release(command: string) {
    const waiting = this.held.get(command) ?? [];
    this.held.delete(command);
    for (const go of waiting) go();
  }
  async invoke(command: string, args: CommandArgs): Promise<unknown> {
    this.log.push([command, args]);
    const waiting = this.held.get(command);
    if (waiting) await new Promise<void>((go) => waiting.push(go));
    return this.inner.invoke(command, args);
  }
  commands() {
    return this.log.map(([command]) => command);
  }
  /** The arguments of every call of one command, in order. */
  argsOf(command: string) {
    return this.log.filter(([c]) => c === command).map(([, args]) => args);
  }
}

/**
 * Stands in for the daemon's pending-operation list, which the demo backend
 * always reports as finished and a real daemon cannot be made to fail on
 * demand. Everything else goes to the demo backend.
 */
class ScriptedPendingOperations implements CommandBackend {
  answers: PendingOperationView[][] = [];
  limits: unknown[] = [];
  /** Retries refused with the given text, by operation id. */
  retryRefusals = new Map<string, string>();
  constructor(private readonly inner: CommandBackend) {}
  invoke(command: string, args: CommandArgs): Promise<unknown> {
    const refusal = command === "retry_pending_operation" ? this.retryRefusals.get(String(args.operationId)) : undefined;
    if (refusal !== undefined) return Promise.reject(refusal);
    if (command === "list_pending_operations" && args.includeFinished === true) {
      this.limits.push(args.limit);
      return Promise.resolve(this.answers.length > 1 ? this.answers.shift() : (this.answers[0] ?? []));
    }
    return this.inner.invoke(command, args);
  }
}

/**
 * Stands in for a daemon whose server holds mail its cache lacks until a sync of it (the
 * demo backend's syncs bring nothing): `bring` puts that mail into the demo store when a
 * sync is asked for, before the demo backend answers it.
 */
class SyncBringsMail implements CommandBackend {
  constructor(
    private readonly demo: FallbackBackend,
    private readonly bring: (args: CommandArgs) => void,
  ) {}
  invoke(command: string, args: CommandArgs): Promise<unknown> {
    if (command === "sync_mail") this.bring(args);
    return this.demo.invoke(command, args);
  }
}

/** A message of the demo store's first account in another mailbox, with its own identity. */
function messageIn(demo: FallbackBackend, accountId: string, mailboxHash: string, envelopeHash: string, subject: string, age: number): MessageSummaryView {
  const id = `${envelopeHash}@example.org`;
  return { ...demo.store.messages[0], accountId, mailboxHash, envelopeHash, messageId: id, threadId: id, subject, timestamp: NOW - age, seen: false };
}

function operation(id: string, status: string, attempts = 1, lastError = ""): PendingOperationView {
  return {
    id, accountId: "work", kind: "set_flags", status, sourceMailboxHash: "wi01", destinationMailbox: "", destinationMailboxHash: "",
    envelopeHash: "10001", seen: null, flagged: true, attempts, maxAttempts: 3, lastError, createdAt: 0, updatedAt: 0, nextAttemptAt: 0, completedAt: 0,
  };
}

async function settle() {
  for (let i = 0; i < 50; i += 1) await Promise.resolve();
}

let models: MainWindowModel[] = [];

function startModel(backend: CommandBackend, env = new PageEnvironment()) {
  const model = new MainWindowModel(new CommandClient(() => backend), env);
  models.push(model);
  model.start();
  return { model, env };
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
});

afterEach(() => {
  for (const model of models) model.dispose();
  models = [];
  vi.useRealTimers();
});

describe("main window start", () => {
  it("loads accounts, mailboxes, the Inbox of all accounts, then the first thread's message", async () => {
    const backend = new ObservedBackend();
    const { model } = startModel(backend);
    await settle();
    const state = model.getState();
    expect(state.accounts.map((a) => a.id)).toEqual(["work", "home"]);
    expect(Object.keys(state.mailboxes)).toEqual(["work", "home"]);
    expect(state.expandedAccounts).toEqual(["work", "home"]);
    expect(state.selection).toEqual({ specialId: "inbox", accountId: null, mailboxKey: null });
    expect(state.threads.map((t) => t.latest?.envelopeHash)).toEqual([
      "10001", "10002", "10012", "10005", "10013", "10006", "10007", "10008", "10014", "10009", "10010", "10011",
    ]);
    expect(state.selectedThreadKey).toBe(threadKey(state.threads[0]));
    expect(state.detail?.summary?.envelopeHash).toBe("10001");
    expect(headerUnreadCount(state)).toBe(9);
    expect(state.error).toBeNull();
    expect(backend.commands().slice(0, 6)).toEqual([
      "list_pending_operations", "list_accounts", "list_mailboxes", "list_mailboxes", "list_threads", "list_threads",
    ]);
    expect(backend.log.find(([c]) => c === "list_threads")?.[1]).toEqual({ accountId: "work", mailbox: "wi01", limit: 100, offset: 0, query: null });
  });

  it("reports an empty account list and arms no reloads", async () => {
    const demo = new FallbackBackend(NOW);
    demo.store.accountSettings = [];
    const backend = new ObservedBackend(demo);
    const { model, env } = startModel(backend);
    await settle();
    expect(model.getState().error).toBe("No accounts are configured yet.");
    expect(model.getState().threads).toEqual([]);
    expect(env.listenerCount).toBe(0);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(backend.commands().filter((c) => c === "list_mailboxes")).toEqual([]);
  });
});

describe("stale results", () => {
  it("drops a thread list that arrives after the folder changed", async () => {
    const backend = new ObservedBackend();
    const { model } = startModel(backend);
    await settle();
    backend.hold("list_threads");
    const workInbox = model.getState().mailboxes.work[0];
    model.selectMailbox("work", workInbox);
    await settle();
    model.selectSpecial("archive");
    backend.release("list_threads");
    await settle();
    expect(model.getState().selection.specialId).toBe("archive");
    expect(model.getState().threads).toEqual([]);
  });

  it("drops a detail that arrives after another message was chosen", async () => {
    const backend = new ObservedBackend();
    const { model } = startModel(backend);
    await settle();
    backend.hold("get_message");
    const threads = model.getState().threads;
    model.selectThread(threads[1]);
    await settle();
    model.selectThread(threads[2]);
    backend.release("get_message");
    await settle();
    expect(model.getState().detail?.summary?.envelopeHash).toBe(threads[2].latest?.envelopeHash);
  });

  it("says a message is loading from its choice until its detail, or its failure, arrives", async () => {
    const backend = new ObservedBackend();
    const { model } = startModel(backend);
    await settle();
    expect(model.getState().detailLoading).toBe(false);
    backend.hold("get_message");
    const threads = model.getState().threads;
    model.selectThread(threads[1]);
    await settle();
    expect(model.getState()).toMatchObject({ detail: null, detailLoading: true });
    backend.release("get_message");
    await settle();
    expect(model.getState().detailLoading).toBe(false);
    expect(model.getState().detail?.summary?.envelopeHash).toBe(threads[1].latest?.envelopeHash);

    // A message the daemon cannot give ends its loading with the error, not with a pane that waits on.
    const refusing = new ObservedBackend({
      invoke: (command, args) => (command === "get_message" ? Promise.reject("no such message") : backend.inner.invoke(command, args)),
    });
    const failing = startModel(refusing).model;
    await settle();
    failing.selectThread(failing.getState().threads[1]);
    await settle();
    expect(failing.getState()).toMatchObject({ detail: null, detailLoading: false, error: "no such message" });
  });

  it("debounces the search text and narrows the list", async () => {
    const backend = new ObservedBackend();
    const { model } = startModel(backend);
    await settle();
    model.setSearchText("lis");
    await vi.advanceTimersByTimeAsync(100);
    model.setSearchText("lisbon");
    await vi.advanceTimersByTimeAsync(249);
    expect(model.getState().debouncedSearchText).toBe("");
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(model.getState().threads.map((t) => t.latest?.subject)).toEqual(["Your trip to Lisbon is booked"]);
    expect(backend.log.filter(([c, a]) => c === "list_threads" && a.query === "lis")).toEqual([]);
  });
});

describe("refresh", () => {
  it("sums the reports into one notice and ignores a second refresh meanwhile", async () => {
    const backend = new ObservedBackend();
    const { model } = startModel(backend);
    await settle();
    backend.hold("sync_mail");
    const first = model.syncSelection();
    await settle();
    expect(Object.keys(model.getState().syncing)).toEqual(["work:INBOX", "home:INBOX"]);
    await model.syncSelection();
    expect(backend.commands().filter((c) => c === "sync_mail")).toHaveLength(2);
    backend.release("sync_mail");
    await first;
    await settle();
    expect(model.getState().notice).toBe("Synced 10 mailboxes, stored 6 messages.");
    expect(model.getState().syncing).toEqual({});
  });
});

describe("mailboxes named to the daemon", () => {
  it.each([
    ["a leaf name another path also ends in", { hash: "wr10", path: "Receipts", name: "Receipts" }, { hash: "wr11", path: "Archive/Receipts", name: "Receipts" }],
    ["paths that differ only in case", { hash: "wk10", path: "Work", name: "Work" }, { hash: "wk11", path: "work", name: "work" }],
  ])("names %s by its hash when listing, refreshing and archiving", async (_name, first, second) => {
    const demo = new FallbackBackend(NOW);
    for (const box of [first, second]) {
      demo.store.mailboxes.push({ accountId: "work", specialUsage: "", subscribed: true, total: box === second ? 1 : 0, unseen: 0, ...box });
    }
    const inSecond = { ...demo.store.messages.find((m) => m.envelopeHash === "10009")!, mailboxHash: second.hash };
    demo.store.messages = demo.store.messages.map((m) => (m.envelopeHash === "10009" ? inSecond : m));
    const backend = new ObservedBackend(demo);
    const { model } = startModel(backend);
    await settle();
    for (const box of [second, first]) {
      model.selectMailbox("work", model.getState().mailboxes.work.find((m) => m.hash === box.hash)!);
      await settle();
    }
    model.selectMailbox("work", model.getState().mailboxes.work.find((m) => m.hash === second.hash)!);
    await settle();
    await model.syncSelection();
    await settle();
    await model.archiveSelectedMessage();
    const named = (command: string, key: string) => backend.argsOf(command).map((a) => a[key]);
    const listed = named("list_threads", "mailbox");
    expect(listed.slice(0, 4)).toEqual(["wi01", "hi06", second.hash, first.hash]);
    expect(new Set(listed.slice(4))).toEqual(new Set([second.hash]));
    expect(named("sync_mail", "mailbox")).toEqual([second.hash]);
    expect(named("move_message", "destinationMailbox")).toEqual(["wa04"]);
  });
});

describe("opening a folder whose count is ahead of its list", () => {
  it("lists the cached mail at once and the counted mail once its sync lands, without a second click", async () => {
    const demo = new FallbackBackend(NOW);
    const travel: MailboxView = {
      accountId: "work", hash: "wtr9", path: "Travel", name: "Travel", specialUsage: "", subscribed: true, total: 2, unseen: 1,
      synced: true, behindListing: true,
    };
    demo.store.mailboxes.push(travel);
    demo.store.messages.push({ ...messageIn(demo, "work", "wtr9", "20001", "Hotel booking confirmed", 86400), seen: true });
    const setBehind = (behindListing: boolean) =>
      (demo.store.mailboxes = demo.store.mailboxes.map((m) => (m.hash === "wtr9" ? { ...m, behindListing } : m)));
    const backend = new ObservedBackend(
      new SyncBringsMail(demo, (args) => {
        if (args.mailbox !== "wtr9") return;
        demo.store.messages.push(messageIn(demo, "work", "wtr9", "20002", "Your train tickets", 60));
        setBehind(false);
      }),
    );
    const { model } = startModel(backend);
    await settle();
    // The open Inbox is not behind: nothing is synced on the user's behalf.
    expect(backend.commands()).not.toContain("sync_mail");
    const subjects = () => model.getState().threads.map((t) => t.latest?.subject);
    const open = (hash: string) => model.selectMailbox("work", model.getState().mailboxes.work.find((m) => m.hash === hash)!);

    backend.hold("sync_mail");
    open("wtr9");
    await settle();
    expect(subjects()).toEqual(["Hotel booking confirmed"]);
    expect(backend.argsOf("sync_mail")).toEqual([{ accountId: "work", mailbox: "wtr9" }]);
    expect(anyTargetSyncing(model.getState())).toBe(true);
    backend.release("sync_mail");
    await settle();
    expect(subjects()).toEqual(["Your train tickets", "Hotel booking confirmed"]);
    expect(model.getState().notice).toBe("Synced 5 mailboxes, stored 3 messages.");

    // Caught up: opened again, it is only read.
    open("wi01");
    await settle();
    open("wtr9");
    await settle();
    expect(backend.argsOf("sync_mail")).toHaveLength(1);

    // A later listing shows it ahead again while it is open: the reload of the counts syncs it.
    setBehind(true);
    await model.reloadMailboxes();
    await settle();
    expect(backend.argsOf("sync_mail")).toEqual([{ accountId: "work", mailbox: "wtr9" }, { accountId: "work", mailbox: "wtr9" }]);
  });
});

describe("refreshing an account that was never synced", () => {
  it.each([
    ["the only account", ["fresh"], [{ accountId: "fresh", mailbox: null }], "Synced 5 mailboxes, stored 3 messages."],
    [
      "an account beside a synced one",
      ["work", "fresh"],
      [{ accountId: "work", mailbox: "wi01" }, { accountId: "fresh", mailbox: null }],
      "Synced 10 mailboxes, stored 6 messages.",
    ],
  ])("syncs %s from the unified Inbox, lists its folders and mail, and says so", async (_name, ids, syncs, notice) => {
    const demo = new FallbackBackend(NOW);
    const fresh = { ...demo.store.accountSettings[0], id: "fresh", displayName: "Fresh", identity: "fresh@example.org" };
    demo.store.accountSettings = [...demo.store.accountSettings, fresh].filter((a) => ids.includes(a.id));
    const backend = new ObservedBackend(
      new SyncBringsMail(demo, (args) => {
        if (args.accountId !== "fresh") return;
        demo.store.mailboxes.push({
          accountId: "fresh", hash: "fi01", path: "INBOX", name: "Inbox", specialUsage: "Inbox", subscribed: true, total: 1, unseen: 1, synced: true,
        });
        demo.store.messages.push(messageIn(demo, "fresh", "fi01", "30001", "Welcome aboard", 30));
      }),
    );
    const { model } = startModel(backend);
    await settle();
    expect(model.getState().mailboxes.fresh).toEqual([]);
    expect(model.getState().selection.specialId).toBe("inbox");
    // The Refresh button is enabled: there is a sync to ask for.
    expect(selectionSyncs(model.getState()).map((sync) => sync.accountId)).toEqual(ids);

    await model.syncSelection();
    await settle();
    expect(backend.argsOf("sync_mail")).toEqual(syncs);
    expect(model.getState().notice).toBe(notice);
    expect(model.getState().mailboxes.fresh.map((m) => m.path)).toEqual(["INBOX"]);
    expect(model.getState().threads.map((t) => t.latest?.subject)).toContain("Welcome aboard");
    expect(model.getState().syncing).toEqual({});
  });
});

/**
 * Stands in for a daemon whose syncs are answered one by one, each with the report the
 * test gives or the failure it names, which the demo backend (always the same report)
 * cannot do; what a sync brings is put into the demo store by `bring` when it is answered.
 */
class ScriptedSyncs implements CommandBackend {
  private waiting: Array<{ args: CommandArgs; answer: (report: unknown) => void; refuse: (text: string) => void }> = [];
  constructor(readonly demo: FallbackBackend) {}
  invoke(command: string, args: CommandArgs): Promise<unknown> {
    if (command !== "sync_mail") return this.demo.invoke(command, args);
    return new Promise((answer, refuse) => this.waiting.push({ args, answer, refuse }));
  }
  asked() {
    return this.waiting.map((w) => w.args);
  }
  /** Answers the waiting sync of that account (and mailbox, when given) with a report storing `stored` messages. */
  answer(accountId: string, stored: number, bring: () => void = () => {}) {
    const call = this.take(accountId);
    bring();
    call.answer({ accountsSynced: 1, mailboxesSynced: 1, messagesSeen: stored, messagesStored: stored });
  }
  refuse(accountId: string, text: string) {
    this.take(accountId).refuse(text);
  }
  private take(accountId: string) {
    const index = this.waiting.findIndex((w) => w.args.accountId === accountId);
    if (index < 0) throw new Error(`no sync of ${accountId} waits`);
    return this.waiting.splice(index, 1)[0];
  }
}

/** The demo store with a third account, "fresh", that lists no folders: it was never synced, or its first sync failed. */
function demoWithFreshAccount(): FallbackBackend {
  const demo = new FallbackBackend(NOW);
  const fresh = { ...demo.store.accountSettings[0], id: "fresh", displayName: "Fresh", identity: "fresh@example.org" };
  demo.store.accountSettings = [...demo.store.accountSettings, fresh];
  return demo;
}

const FRESH_INBOX: MailboxView = {
  accountId: "fresh", hash: "fi01", path: "INBOX", name: "Inbox", specialUsage: "Inbox", subscribed: true, total: 2029, unseen: 2029,
};

describe("the words of a Refresh", () => {
  it("says what an account's first sync stored: its Inbox listed meanwhile ahead of its list is not synced again", async () => {
    const demo = demoWithFreshAccount();
    demo.store.accountSettings = demo.store.accountSettings.filter((a) => a.id === "fresh");
    const daemon = new ScriptedSyncs(demo);
    const { model } = startModel(daemon);
    await settle();
    const refresh = model.syncSelection();
    await settle();
    expect(daemon.asked()).toEqual([{ accountId: "fresh", mailbox: null }]);

    // The sync has listed the folders and is still storing the Inbox's mail: a reload of the
    // counts (the cache changed) finds the Inbox counted ahead of its list, never synced.
    demo.store.mailboxes.push({ ...FRESH_INBOX, synced: false, behindListing: true });
    await model.reloadMailboxes();
    await settle();
    expect(model.getState().mailboxes.fresh.map((m) => m.path)).toEqual(["INBOX"]);
    expect(daemon.asked()).toEqual([{ accountId: "fresh", mailbox: null }]);
    expect(anyTargetSyncing(model.getState())).toBe(true);
    await model.syncSelection();
    expect(daemon.asked()).toHaveLength(1);

    daemon.answer("fresh", 2029, () => {
      demo.store.mailboxes = demo.store.mailboxes.map((m) => (m.hash === "fi01" ? { ...m, synced: true, behindListing: false } : m));
      demo.store.messages.push(messageIn(demo, "fresh", "fi01", "30001", "Welcome aboard", 30));
    });
    await refresh;
    await settle();
    expect(daemon.asked()).toEqual([]);
    expect(model.getState().notice).toBe("Synced 1 mailbox, stored 2029 messages.");
    expect(model.getState().threads.map((t) => t.latest?.subject)).toEqual(["Welcome aboard"]);
  });

  it("keeps the notice of mail stored when an overlapping sync stores none, and shows that of a later Refresh", async () => {
    const demo = new FallbackBackend(NOW);
    demo.store.mailboxes.push({ accountId: "work", hash: "wtr9", path: "Travel", name: "Travel", specialUsage: "", subscribed: true, total: 0, unseen: 0, synced: true });
    demo.store.mailboxes = demo.store.mailboxes.map((m) => (m.hash === "wi01" ? { ...m, behindListing: true } : m));
    const daemon = new ScriptedSyncs(demo);
    const { model } = startModel(daemon);
    await settle();
    // The unified Inbox is open and the work Inbox is behind: its sync starts on its own.
    expect(daemon.asked()).toEqual([{ accountId: "work", mailbox: "wi01" }, { accountId: "home", mailbox: "hi06" }]);
    daemon.answer("home", 0);
    // Travel opened and refreshed meanwhile, by the user.
    model.selectMailbox("work", model.getState().mailboxes.work.find((m) => m.hash === "wtr9")!);
    await settle();
    const travel = model.syncSelection();
    await settle();
    expect(daemon.asked()).toEqual([{ accountId: "work", mailbox: "wi01" }, { accountId: "work", mailbox: "wtr9" }]);
    daemon.answer("work", 2); // the Inbox's own sync stored 2
    await settle();
    expect(model.getState().notice).toBe("Synced 2 mailboxes, stored 2 messages.");
    daemon.answer("work", 0); // Travel stored none
    await travel;
    await settle();
    expect(model.getState().notice).toBe("Synced 2 mailboxes, stored 2 messages.");

    // A Refresh of its own that stores nothing says so.
    const again = model.syncSelection();
    await settle();
    daemon.answer("work", 0);
    await again;
    await settle();
    expect(model.getState().notice).toBe("Synced 1 mailbox, stored 0 messages.");
  });

  it.each([
    ["a wrong password", "IMAP login failed: NO [AUTHENTICATIONFAILED] Authentication failed.", "Fresh: IMAP login failed: NO [AUTHENTICATIONFAILED] Authentication failed."],
    ["a server away, in words that name the account", "Connecting IMAP account `fresh` failed: Connection refused", "Connecting IMAP account `fresh` failed: Connection refused"],
  ])("beside an account whose first sync failed (%s) reports each: the others' notice and mail at once, the failure named", async (_name, failure, shown) => {
    const demo = demoWithFreshAccount();
    const daemon = new ScriptedSyncs(demo);
    const { model } = startModel(daemon);
    await settle();
    expect(model.getState().mailboxes.fresh).toEqual([]);
    const refresh = model.syncSelection();
    await settle();
    expect(daemon.asked().map((a) => a.accountId)).toEqual(["work", "home", "fresh"]);
    daemon.refuse("fresh", failure);
    daemon.answer("work", 1, () => demo.store.messages.push(messageIn(demo, "work", "wi01", "30002", "Tickets for Friday", 10)));
    daemon.answer("home", 2);
    await refresh;
    await settle();
    expect(model.getState().notice).toBe("Synced 2 mailboxes, stored 3 messages.");
    expect(model.getState().error).toBe(shown);
    expect(model.getState().threads[0].latest?.subject).toBe("Tickets for Friday");
    expect(model.getState().syncing).toEqual({});
  });
});

describe("opening a folder that was never synced", () => {
  it("starts the Refresh sync for a mailbox the server holds mail in but the cache lists none of, once", async () => {
    const backend = new ObservedBackend();
    const { model } = startModel(backend);
    await settle();
    expect(backend.commands()).not.toContain("sync_mail");
    backend.hold("sync_mail");
    const archive = model.getState().mailboxes.work.find((m) => m.path === "Archive")!;
    expect(archive.total).toBeGreaterThan(0);
    model.selectMailbox("work", archive);
    await settle();
    expect(backend.argsOf("sync_mail")).toEqual([{ accountId: "work", mailbox: "wa04" }]);
    expect(model.getState().syncing).toEqual({ "work:Archive": true });
    expect(anyTargetSyncing(model.getState())).toBe(true);
    backend.release("sync_mail");
    await settle();
    expect(model.getState().syncing).toEqual({});
    expect(model.getState().notice).toBe("Synced 5 mailboxes, stored 3 messages.");

    // The demo daemon brings nothing: opening it again does not sync again.
    model.selectMailbox("work", model.getState().mailboxes.work[0]);
    await settle();
    model.selectMailbox("work", model.getState().mailboxes.work.find((m) => m.path === "Archive")!);
    await settle();
    expect(backend.commands().filter((c) => c === "sync_mail")).toHaveLength(1);
  });

  it("syncs the never-synced mailboxes of a special folder with the rest, as Refresh does", async () => {
    const backend = new ObservedBackend();
    const { model } = startModel(backend);
    await settle();
    model.selectSpecial("archive");
    await settle();
    expect(backend.argsOf("sync_mail")).toEqual([
      { accountId: "work", mailbox: "wa04" },
      { accountId: "home", mailbox: "ha08" },
    ]);
  });

  it("does not sync for a mailbox with mail listed, nor for a search that finds nothing", async () => {
    const backend = new ObservedBackend();
    const { model } = startModel(backend);
    await settle();
    model.selectMailbox("work", model.getState().mailboxes.work[0]);
    await settle();
    model.setSearchText("no such words");
    await vi.advanceTimersByTimeAsync(SEARCH_DEBOUNCE_MS);
    await settle();
    expect(model.getState().threads).toEqual([]);
    expect(backend.commands()).not.toContain("sync_mail");
  });
});

describe("changes shown at once", () => {
  it("marks a message read at once and follows the change until the daemon finishes it", async () => {
    const backend = new ObservedBackend();
    const { model } = startModel(backend);
    await settle();
    const message = model.getState().threads[1].latest!;
    const change = model.changeMessageFlags(message, { seen: true });
    expect(model.getState().threads[1].unreadCount).toBe(0);
    expect(model.getState().mailboxes.work[0].unseen).toBe(6);
    await change;
    expect(model.getState().followedOperations).toEqual(["mock-operation-1"]);
    await settle();
    expect(model.getState().followedOperations).toEqual([]);
    expect(backend.argsOf("list_pending_operations")).toEqual([
      { accountId: null, includeFinished: false, limit: 500 },
      { accountId: null, includeFinished: true, limit: 500 },
    ]);
  });

  it("marks a read message unread and raises the counts", async () => {
    const { model } = startModel(new ObservedBackend());
    await settle();
    const thread = model.getState().threads.find((t) => t.latest?.envelopeHash === "10008")!;
    model.selectThread(thread);
    await model.toggleSelectedSeen();
    const after = model.getState();
    expect(selectedMessage(after)?.seen).toBe(false);
    expect(after.threads.find((t) => t.threadId === thread.threadId)?.unreadCount).toBe(1);
    expect(after.mailboxes.work[0].unseen).toBe(8);
  });

  it("reports a change the daemon gave up on, and retries it", async () => {
    const scripted = new ScriptedPendingOperations(new FallbackBackend(NOW));
    const { model } = startModel(scripted);
    await settle();
    scripted.answers = [[operation("mock-operation-1", "queued")], [operation("mock-operation-1", "failed", 3, "")]];
    await model.toggleFlagged(model.getState().threads[0].latest!);
    await settle();
    expect(model.getState().followedOperations).toEqual(["mock-operation-1"]);
    expect(model.getState().threads[0].latest?.flagged).toBe(true);
    await vi.advanceTimersByTimeAsync(750);
    await settle();
    expect(model.getState().error).toBe("Flag update failed after 3 attempts: Unknown error");
    expect(model.getState().failedChanges.map((f) => f.operation.id)).toEqual(["mock-operation-1"]);
    expect(model.getState().followedOperations).toEqual([]);
    scripted.answers = [[]];
    await model.retryFailedChange();
    expect(model.getState().notice).toBe("Flag update queued for retry.");
    expect(model.getState().failedChanges).toEqual([]);
    expect(scripted.limits.every((limit) => limit === 500)).toBe(true);
  });

  it("leaves an idle window with a failed change shown as quiet as one without: a revision look per cache follow, nothing drawn", async () => {
    for (const withFailure of [false, true]) {
      const scripted = new ScriptedPendingOperations(new FallbackBackend(NOW));
      const backend = new ObservedBackend(scripted);
      const { model } = startModel(backend);
      let drawn = 0;
      model.subscribe(() => (drawn += 1));
      await settle();
      if (withFailure) {
        scripted.answers = [[operation("mock-operation-1", "queued")], [operation("mock-operation-1", "failed", 3, "NO [SERVERBUG] Internal error")]];
        await model.toggleFlagged(model.getState().threads[0].latest!);
        await settle();
      }
      // Settled: the first cache follow has read the lists once, and a failure is shown.
      await vi.advanceTimersByTimeAsync(CACHE_FOLLOW_MS * 2);
      await settle();
      expect(model.getState().failedChanges.length > 0).toBe(withFailure);
      const [asked, drawnBefore] = [backend.log.length, drawn];

      await vi.advanceTimersByTimeAsync(CACHE_FOLLOW_MS * 20);
      await settle();
      expect(backend.commands().slice(asked)).toEqual(Array(20).fill("daemon_status"));
      expect(drawn).toBe(drawnBefore);
    }
  });

  it("keeps following a change that dropped out of the daemon's answer", async () => {
    const scripted = new ScriptedPendingOperations(new FallbackBackend(NOW));
    const { model } = startModel(scripted);
    await settle();
    scripted.answers = [[]];
    const read = model.getState().threads.find((t) => t.latest?.seen)!;
    model.selectThread(read);
    await model.toggleFlagged(read.latest!);
    await settle();
    await vi.advanceTimersByTimeAsync(750 * 3);
    expect(model.getState().followedOperations).toEqual(["mock-operation-1"]);
    scripted.answers = [[operation("mock-operation-1", "failed", 3, "NO flags")]];
    await vi.advanceTimersByTimeAsync(750);
    await settle();
    expect(model.getState().error).toBe("Flag update failed after 3 attempts: NO flags");
  });
});

describe("several failed changes", () => {
  /**
   * A window that starred two messages and archived a third, all three followed; the
   * scripted daemon then reports them as it is told.
   */
  async function twoStarsAndAnArchive() {
    const scripted = new ScriptedPendingOperations(new FallbackBackend(NOW));
    const backend = new ObservedBackend(scripted);
    const { model } = startModel(backend);
    await settle();
    scripted.answers = [[]];
    const [first, second] = model.getState().threads;
    await model.toggleFlagged(first.latest!);
    await model.toggleFlagged(second.latest!);
    model.selectThread(model.getState().threads[2]);
    await model.archiveSelectedMessage();
    await settle();
    expect(model.getState().followedOperations).toEqual(["mock-operation-1", "mock-operation-2", "mock-operation-3"]);
    return { scripted, backend, model };
  }

  const star = (id: string, lastError: string, finalFailure = false) => ({ ...operation(id, "failed", 3, lastError), finalFailure });
  const archive = (id: string, lastError: string) => ({ ...operation(id, "failed", 3, lastError), kind: "move_message" });
  const refused = "Reading `accounts.toml` failed: expected `=`";

  it("keeps each of three failures, found in one poll or in turn, and Retry sends every one", async () => {
    for (const polls of [
      [[star("mock-operation-1", refused), star("mock-operation-2", refused), archive("mock-operation-3", refused)]],
      [
        [star("mock-operation-1", refused), operation("mock-operation-2", "queued"), operation("mock-operation-3", "queued")],
        [star("mock-operation-2", refused), operation("mock-operation-3", "queued")],
        [archive("mock-operation-3", refused)],
      ],
    ]) {
      const { scripted, backend, model } = await twoStarsAndAnArchive();
      for (const answer of polls) {
        scripted.answers = [answer];
        await vi.advanceTimersByTimeAsync(750);
        await settle();
      }
      expect(model.getState().followedOperations).toEqual([]);
      expect(model.getState().error).toBe(`Message move failed after 3 attempts: ${refused}`);
      expect(model.getState().failedChanges.map((f) => [f.operation.id, f.retryable])).toEqual([
        ["mock-operation-1", true],
        ["mock-operation-2", true],
        ["mock-operation-3", true],
      ]);

      scripted.answers = [[]];
      await model.retryFailedChange();
      expect(backend.argsOf("retry_pending_operation")).toEqual([
        { operationId: "mock-operation-1" },
        { operationId: "mock-operation-2" },
        { operationId: "mock-operation-3" },
      ]);
      expect(model.getState().failedChanges).toEqual([]);
      expect(model.getState().followedOperations).toEqual(["mock-operation-1", "mock-operation-2", "mock-operation-3"]);
      expect([model.getState().error, model.getState().notice]).toEqual([null, "3 server changes queued for retry."]);
    }
  });

  it("retries the two a retry can mend and keeps the third for Dismiss; none is dropped", async () => {
    const { scripted, backend, model } = await twoStarsAndAnArchive();
    const final = "Setting IMAP flags failed: this folder does not let you star messages";
    scripted.answers = [[star("mock-operation-1", refused), star("mock-operation-2", final, true), archive("mock-operation-3", refused)]];
    await vi.advanceTimersByTimeAsync(750);
    await settle();
    expect(model.getState().failedChanges.map((f) => [f.operation.id, f.retryable])).toEqual([
      ["mock-operation-1", true],
      ["mock-operation-2", false],
      ["mock-operation-3", true],
    ]);

    // Dismiss takes only the one no retry can mend.
    model.dismissFailure();
    expect(model.getState().failedChanges.map((f) => f.operation.id)).toEqual(["mock-operation-1", "mock-operation-3"]);
    scripted.answers = [[star("mock-operation-2", final, true)]];
    model.trackOperation("mock-operation-2");
    await settle();
    expect(model.getState().failedChanges.map((f) => f.operation.id)).toEqual(["mock-operation-1", "mock-operation-3", "mock-operation-2"]);
    expect(model.getState().error).toBe("Flag update was not made and cannot be retried: this folder does not let you star messages.");

    scripted.answers = [[]];
    await model.retryFailedChange();
    expect(backend.argsOf("retry_pending_operation")).toEqual([{ operationId: "mock-operation-1" }, { operationId: "mock-operation-3" }]);
    expect(model.getState().failedChanges.map((f) => [f.operation.id, f.retryable])).toEqual([["mock-operation-2", false]]);
    expect(model.getState().notice).toBe("2 server changes queued for retry.");
    model.dismissFailure();
    expect(model.getState().failedChanges).toEqual([]);
  });

  it("keeps a change whose retry the daemon refuses, and follows the others", async () => {
    const { scripted, backend, model } = await twoStarsAndAnArchive();
    scripted.answers = [[star("mock-operation-1", refused), star("mock-operation-2", refused), operation("mock-operation-3", "queued")]];
    await vi.advanceTimersByTimeAsync(750);
    await settle();
    const refusal = 'status: Internal, message: "database is locked"';
    scripted.retryRefusals.set("mock-operation-2", refusal);
    scripted.answers = [[operation("mock-operation-3", "queued")]];
    await model.retryFailedChange();
    expect(backend.argsOf("retry_pending_operation")).toEqual([{ operationId: "mock-operation-1" }, { operationId: "mock-operation-2" }]);
    expect(model.getState().failedChanges.map((f) => f.operation.id)).toEqual(["mock-operation-2"]);
    expect(model.getState().followedOperations).toEqual(["mock-operation-3", "mock-operation-1"]);
    expect([model.getState().error, model.getState().notice]).toEqual([refusal, "Flag update queued for retry."]);
  });
});

describe("a Retry the daemon refuses for good", () => {
  // The bridge's form of each refusal, as the real daemon gives it (see the desktop's
  // real-daemon command tests): none of them can be turned by trying again.
  const bridged = (code: string, message: string) => `status: ${code}, message: "${message}", details: [], metadata: {}`;
  const renumbered = "the mailbox was renumbered on the server; the change was not applied";

  it.each([
    {
      name: "another client retried it meanwhile",
      refusal: bridged("FailedPrecondition", "Only failed operations can be retried; `mock-operation-1` is queued"),
      after: [operation("mock-operation-1", "queued")],
      held: [],
      followed: ["mock-operation-1"],
      error: null,
    },
    {
      name: "it went through meanwhile",
      refusal: bridged("FailedPrecondition", "Only failed operations can be retried; `mock-operation-1` is succeeded"),
      after: [operation("mock-operation-1", "succeeded")],
      held: [],
      followed: [],
      error: null,
    },
    {
      name: "its folder was renumbered",
      refusal: bridged("FailedPrecondition", `Pending operation \`mock-operation-1\` cannot be retried: ${renumbered}`),
      after: [],
      held: [["mock-operation-1", false]],
      followed: [],
      error: "Flag update was not made and cannot be retried: the mailbox was renumbered on the server.",
    },
    {
      name: "the daemon holds it no more",
      refusal: bridged("NotFound", "No pending operation `mock-operation-1`"),
      after: [],
      held: [["mock-operation-1", false]],
      followed: [],
      error: "Flag update was not made and cannot be retried: No pending operation `mock-operation-1`.",
    },
  ])("$name: no Retry is left that can only fail again", async ({ refusal, after, held, followed, error }) => {
    const scripted = new ScriptedPendingOperations(new FallbackBackend(NOW));
    const { model } = startModel(scripted);
    await settle();
    scripted.answers = [[operation("mock-operation-1", "queued")], [operation("mock-operation-1", "failed", 3, "NO [SERVERBUG] Internal error")]];
    await model.toggleFlagged(model.getState().threads[0].latest!);
    await vi.advanceTimersByTimeAsync(750);
    await settle();
    expect(retryableChanges(model.getState()).map((f) => f.operation.id)).toEqual(["mock-operation-1"]);

    scripted.retryRefusals.set("mock-operation-1", refusal);
    scripted.answers = [after];
    await model.retryFailedChange();
    await vi.advanceTimersByTimeAsync(750);
    await settle();
    const state = model.getState();
    expect(retryableChanges(state)).toEqual([]);
    expect(state.failedChanges.map((f) => [f.operation.id, f.retryable])).toEqual(held);
    expect(state.followedOperations).toEqual(followed);
    expect(state.error).toBe(error);
    // What is held can be dismissed, and then nothing of it stays.
    expect(hasDismissableChange(state)).toBe(held.length > 0);
    model.dismissFailure();
    expect([model.getState().failedChanges, model.getState().error]).toEqual([[], null]);
  });

  it("keeps a change whose retry is refused for now, in the daemon's own words", async () => {
    const scripted = new ScriptedPendingOperations(new FallbackBackend(NOW));
    const { model } = startModel(scripted);
    await settle();
    scripted.answers = [[operation("mock-operation-1", "failed", 3, "NO [SERVERBUG] Internal error")]];
    await model.toggleFlagged(model.getState().threads[0].latest!);
    await vi.advanceTimersByTimeAsync(750);
    await settle();
    scripted.retryRefusals.set("mock-operation-1", bridged("Unavailable", "Writing the mail store failed: database is locked"));
    await model.retryFailedChange();
    expect(retryableChanges(model.getState()).map((f) => f.operation.id)).toEqual(["mock-operation-1"]);
    expect(model.getState().error).toBe("Writing the mail store failed: database is locked");
  });
});

describe("a Refresh that changes the folder list", () => {
  it("keeps the list and the open message on screen while the new folder list is read", async () => {
    const demo = new FallbackBackend(NOW);
    const backend = new ObservedBackend(demo);
    const { model } = startModel(backend);
    await settle();
    const shown = selectedMessage(model.getState())!;
    expect(model.getState().detail?.summary?.envelopeHash).toBe(shown.envelopeHash);
    const threads = model.getState().threads.length;

    // Every state the window passes through, from the Refresh until it is done.
    const seen: Array<[number, string | null, string | undefined]> = [];
    model.subscribe(() => {
      const s = model.getState();
      seen.push([s.threads.length, s.selectedThreadKey, s.detail?.summary?.envelopeHash]);
    });
    // The server holds a new folder: the sync finds it, and the lists are read after it.
    demo.store.mailboxes.push({ ...demo.store.mailboxes[0], hash: "wnew", path: "Projects", name: "Projects", specialUsage: "", total: 0, unseen: 0 });
    backend.hold("list_threads");
    const refreshing = model.syncSelection();
    await settle();
    expect(model.getState().mailboxes.work.map((m) => m.path)).toContain("Projects");
    backend.release("list_threads");
    await refreshing;
    await settle();

    expect(seen.length).toBeGreaterThan(0);
    for (const [count, selected, detail] of seen) {
      expect(count).toBe(threads);
      expect(selected).toBe(threadKey(shown));
      expect(detail).toBe(shown.envelopeHash);
    }
  });
});

describe("archive and delete", () => {
  it("archives an unread message: the thread leaves at once and the counts move", async () => {
    const backend = new ObservedBackend();
    const { model } = startModel(backend);
    await settle();
    model.selectMailbox("work", model.getState().mailboxes.work[0]);
    await settle();
    const message = selectedMessage(model.getState())!;
    expect(message.seen).toBe(false);
    const archiving = model.archiveSelectedMessage();
    const during = model.getState();
    expect(during.threads.some((t) => t.latest?.envelopeHash === message.envelopeHash)).toBe(false);
    expect(during.mailboxes.work.find((m) => m.path === "INBOX")).toMatchObject({ total: 41, unseen: 6 });
    expect(during.mailboxes.work.find((m) => m.path === "Archive")).toMatchObject({ total: 189, unseen: 1 });
    await archiving;
    await settle();
    expect(model.getState().notice).toBe(ARCHIVE_NOTICE);
    expect(backend.log.find(([c]) => c === "move_message")?.[1]).toEqual({
      accountId: "work", sourceMailboxHash: "wi01", destinationMailbox: "wa04", envelopeHash: message.envelopeHash,
    });
    expect(model.getState().selectedThreadKey).toBe(threadKey(model.getState().threads[0]));
  });

  it("does not offer Archive for a message already in the archive mailbox", async () => {
    const backend = new ObservedBackend();
    const { model } = startModel(backend);
    await settle();
    await model.archiveSelectedMessage();
    await settle();
    model.selectMailbox("work", model.getState().mailboxes.work.find((m) => m.path === "Archive")!);
    await settle();
    expect(selectedMessage(model.getState())?.mailboxHash).toBe("wa04");
    expect(canArchive(model.getState())).toBe(false);
    await model.archiveSelectedMessage();
    expect(backend.commands().filter((c) => c === "move_message")).toHaveLength(1);
  });

  it("deletes a read message to the account's Trash: the thread leaves at once, total moves, unseen stays", async () => {
    const backend = new ObservedBackend();
    const { model } = startModel(backend);
    await settle();
    model.selectMailbox("work", model.getState().mailboxes.work[0]);
    await settle();
    model.selectThread(model.getState().threads.find((t) => t.latest?.envelopeHash === "10008")!);
    expect(deleteMovesToTrash(model.getState())).toBe(true);
    const deleting = model.deleteSelectedMessage();
    expect(model.getState().deleteConfirmation).toBeNull();
    expect(model.getState().threads.some((t) => t.latest?.envelopeHash === "10008")).toBe(false);
    expect(model.getState().mailboxes.work.find((m) => m.path === "INBOX")).toMatchObject({ total: 41, unseen: 7 });
    expect(model.getState().mailboxes.work.find((m) => m.path === "Trash")).toMatchObject({ total: 3, unseen: 0 });
    await deleting;
    expect(model.getState().notice).toBe(TRASH_NOTICE);
    expect(backend.commands()).not.toContain("delete_message");
    expect(backend.log.find(([c]) => c === "move_message")?.[1]).toEqual({
      accountId: "work", sourceMailboxHash: "wi01", destinationMailbox: "wt05", envelopeHash: "10008",
    });
  });

  it.each([
    ["in an account without a Trash mailbox", "home", "hi06", "10014", "This account has no Trash mailbox."],
    ["already in Trash", "work", "wt05", "10009", "The message is in Trash."],
  ])("asks before deleting a message %s, and deletes it on the server only when confirmed", async (_name, accountId, mailboxHash, envelopeHash, reason) => {
    const demo = new FallbackBackend(NOW);
    demo.store.messages = demo.store.messages.map((m) => (m.envelopeHash === envelopeHash ? { ...m, mailboxHash } : m));
    const backend = new ObservedBackend(demo);
    const { model } = startModel(backend);
    await settle();
    model.selectMailbox(accountId, model.getState().mailboxes[accountId].find((m) => m.hash === mailboxHash)!);
    await settle();
    model.selectThread(model.getState().threads.find((t) => t.latest?.envelopeHash === envelopeHash)!);
    expect(deleteMovesToTrash(model.getState())).toBe(false);

    await model.deleteSelectedMessage();
    const asked = model.getState().deleteConfirmation!;
    expect(asked).toMatchObject({ accountId, mailboxHash, envelopeHash });
    expect(permanentDeleteReason(model.getState(), asked)).toBe(reason);
    model.cancelDelete();
    expect(model.getState().deleteConfirmation).toBeNull();
    expect(model.getState().threads.some((t) => t.latest?.envelopeHash === envelopeHash)).toBe(true);

    await model.deleteSelectedMessage();
    await model.confirmDelete();
    await settle();
    expect(model.getState().deleteConfirmation).toBeNull();
    expect(model.getState().threads.some((t) => t.latest?.envelopeHash === envelopeHash)).toBe(false);
    expect(model.getState().notice).toBe(DELETE_NOTICE);
    expect(backend.commands()).not.toContain("move_message");
    expect(backend.argsOf("delete_message")).toEqual([{ accountId, mailboxHash, envelopeHash }]);
  });
});

describe("automatic mark-read", () => {
  it("marks an unread message the user opened read after 2000 ms", async () => {
    const { model } = startModel(new ObservedBackend());
    await settle();
    model.selectThread(model.getState().threads[0]);
    await settle();
    expect(selectedMessage(model.getState())?.seen).toBe(false);
    await vi.advanceTimersByTimeAsync(1999);
    expect(selectedMessage(model.getState())?.seen).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(selectedMessage(model.getState())?.seen).toBe(true);
  });

  it("waits while the page is hidden and starts the full delay again when it shows", async () => {
    const { model, env } = startModel(new ObservedBackend());
    await settle();
    model.selectThread(model.getState().threads[0]);
    await settle();
    await vi.advanceTimersByTimeAsync(1500);
    env.setVisible(false);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(selectedMessage(model.getState())?.seen).toBe(false);
    env.setVisible(true);
    await vi.advanceTimersByTimeAsync(1999);
    expect(selectedMessage(model.getState())?.seen).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(selectedMessage(model.getState())?.seen).toBe(true);
  });

  it.each([
    ["the list header's toggle", (model: MainWindowModel) => model.toggleSelectedSeen()],
    ["the message's own read toggle", (model: MainWindowModel) => model.toggleSeen(selectedMessage(model.getState())!)],
  ])("keeps a message the user marked unread with %s unread until another is selected", async (_name, markUnread) => {
    const backend = new ObservedBackend();
    const { model } = startModel(backend);
    await settle();
    const read = model.getState().threads.find((t) => t.latest?.envelopeHash === "10008")!;
    model.selectThread(read);
    await settle();
    await markUnread(model);
    await settle();
    await vi.advanceTimersByTimeAsync(10_000);
    await settle();
    expect(selectedMessage(model.getState())).toMatchObject({ envelopeHash: "10008", seen: false });
    const seenChanges = () => backend.argsOf("set_message_flags").map((a) => a.seen);
    expect(seenChanges()).toEqual([false]);

    // Chosen again after another message, it is read after the usual delay.
    model.selectThread(model.getState().threads.find((t) => t.latest?.envelopeHash === "10009")!);
    await settle();
    model.selectThread(model.getState().threads.find((t) => t.latest?.envelopeHash === "10008")!);
    await settle();
    await vi.advanceTimersByTimeAsync(2000);
    await settle();
    expect(selectedMessage(model.getState())).toMatchObject({ envelopeHash: "10008", seen: true });
    expect(seenChanges()).toEqual([false, true]);
  });

  it("never marks read a message shown because the list was rebuilt: start, folder switch, search, account change", async () => {
    const demo = new FallbackBackend(NOW);
    const backend = new ObservedBackend(demo);
    const events = new ShellEvents();
    const env = new PageEnvironment();
    (env as MainWindowEnvironment).listenEvent = events.listen;
    const { model } = startModel(backend, env);
    const rebuilds: Array<[string, () => void]> = [
      ["start", () => {}],
      ["folder switch", () => model.selectMailbox("work", model.getState().mailboxes.work[0])],
      ["search", () => model.setSearchText("a")],
      ["search cleared", () => model.setSearchText("")],
      ["special folder", () => model.selectSpecial("inbox")],
      ["account change", () => events.emit("wrenbox-accounts-changed")],
    ];
    for (const [name, rebuild] of rebuilds) {
      rebuild();
      await settle();
      await vi.advanceTimersByTimeAsync(10_000);
      await settle();
      expect(selectedMessage(model.getState()), name).toBeDefined();
      expect(backend.argsOf("set_message_flags"), name).toEqual([]);
    }
    expect(selectedMessage(model.getState())?.seen).toBe(false);
  });

  it("leaves a message unread when another is chosen within the delay", async () => {
    const { model } = startModel(new ObservedBackend());
    await settle();
    const first = model.getState().threads[0];
    await vi.advanceTimersByTimeAsync(1000);
    model.selectThread(model.getState().threads.find((t) => t.latest?.seen)!);
    await settle();
    await vi.advanceTimersByTimeAsync(5000);
    expect(model.getState().threads.find((t) => t.threadId === first.threadId)?.latest?.seen).toBe(false);
  });
});

/** Window events as the desktop shell delivers them, raised by the test. */
class ShellEvents {
  private handlers = new Map<string, (payload: unknown) => void>();
  listen = async <T,>(event: string, handler: (payload: T) => void) => {
    this.handlers.set(event, handler as (payload: unknown) => void);
    return () => this.handlers.delete(event);
  };
  emit(event: string, payload: unknown = null) {
    this.handlers.get(event)?.(payload);
  }
  get subscribed() {
    return [...this.handlers.keys()];
  }
}

describe("reloads and window events", () => {
  it("reloads mailboxes and threads when the window gains focus, keeping a collapsed account collapsed", async () => {
    const backend = new ObservedBackend();
    const { model, env } = startModel(backend);
    await settle();
    model.toggleAccount("home");
    const before = backend.log.length;
    env.focus();
    await settle();
    expect(backend.commands().slice(before)).toEqual(["list_mailboxes", "list_mailboxes", "list_threads", "list_threads"]);
    expect(model.getState().expandedAccounts).toEqual(["work"]);
  });

  it("reloads every 5000 ms only while an account has no mailboxes", async () => {
    const demo = new FallbackBackend(NOW);
    demo.store.mailboxes = demo.store.mailboxes.filter((m) => m.accountId !== "home");
    const backend = new ObservedBackend(demo);
    // A hidden page marks nothing read, so no finished change adds reloads of its own.
    const hidden = new PageEnvironment();
    hidden.visible = false;
    const { model } = startModel(backend, hidden);
    await settle();
    const count = () => backend.commands().filter((c) => c === "list_mailboxes").length;
    const before = count();
    await vi.advanceTimersByTimeAsync(5000);
    expect(count()).toBe(before + 2);
    demo.store.mailboxes.push({ ...demo.store.mailboxes[0], accountId: "home", hash: "hx" });
    await vi.advanceTimersByTimeAsync(5000);
    const settled = count();
    await vi.advanceTimersByTimeAsync(15_000);
    expect(count()).toBe(settled);
    expect(model.getState().mailboxes.home).toHaveLength(1);
  });

  it("reads no list while the daemon's cache is unchanged, and reads them again once it changes", async () => {
    const demo = new FallbackBackend(NOW);
    const backend = new ObservedBackend(demo);
    startModel(backend);
    await settle();
    // The first look at the revision has no earlier one to compare with: it reads the lists once.
    await vi.advanceTimersByTimeAsync(CACHE_FOLLOW_MS);
    await settle();
    const count = (command: string) => backend.commands().filter((c) => c === command).length;
    const lists = () => count("list_threads") + count("list_mailboxes") + count("list_outbox");
    const [listed, asked] = [lists(), count("daemon_status")];
    await vi.advanceTimersByTimeAsync(CACHE_FOLLOW_MS * 10);
    await settle();
    expect(lists()).toBe(listed);
    expect(count("daemon_status")).toBe(asked + 10);

    // The daemon's own sync writes to its cache: one reload follows, then quiet again.
    demo.store.revision += 1;
    await vi.advanceTimersByTimeAsync(CACHE_FOLLOW_MS);
    await settle();
    const reloaded = lists();
    expect(count("list_threads")).toBeGreaterThan(0);
    expect(reloaded).toBeGreaterThan(listed);
    await vi.advanceTimersByTimeAsync(CACHE_FOLLOW_MS * 5);
    await settle();
    expect(lists()).toBe(reloaded);
  });

  it("follows the cache while visible: new mail is listed and counted, mail moved elsewhere leaves", async () => {
    const demo = new FallbackBackend(NOW);
    const backend = new ObservedBackend(demo);
    const { model, env } = startModel(backend);
    await settle();
    model.selectMailbox("work", model.getState().mailboxes.work[0]);
    await settle();
    const newest = model.getState().threads[0].latest!;
    // The daemon's own sync stores a new message and drops one another client moved away.
    const arrived = { ...newest, envelopeHash: "20001", messageId: "arrived@x", threadId: "arrived@x", subject: "Just arrived", timestamp: NOW + 60, seen: false };
    demo.store.messages = [arrived, ...demo.store.messages.filter((m) => m.envelopeHash !== "10008")];
    demo.store.mailboxes.find((m) => m.hash === "wi01")!.unseen += 1;
    demo.store.revision += 1;
    await vi.advanceTimersByTimeAsync(CACHE_FOLLOW_MS);
    await settle();
    const state = model.getState();
    expect(state.threads[0].latest?.subject).toBe("Just arrived");
    expect(state.threads.some((t) => t.latest?.envelopeHash === "10008")).toBe(false);
    expect(headerUnreadCount(state)).toBe(8);
    expect(state.mailboxes.work[0].unseen).toBe(8);

    // A hidden window reads nothing.
    env.setVisible(false);
    await settle();
    const before = backend.log.length;
    await vi.advanceTimersByTimeAsync(CACHE_FOLLOW_MS * 5);
    expect(backend.log.length).toBe(before);
  });

  // The daemon ends such a change at its first try, final, in words of its own kind; an
  // older daemon tried it three times and spoke of a flag update.
  it.each<[string, number, boolean, string]>([
    ["delete_message", 1, true, "IMAP delete failed: the message is no longer in `INBOX` on the server (deleted or moved by another client)"],
    ["set_flags", 1, true, "Setting IMAP flags failed: the message is no longer at its UID in `INBOX` on the server (deleted or moved by another client)"],
    ["move_message", 1, true, "IMAP move failed: the message is no longer in `INBOX` on the server (deleted or moved by another client)"],
    ["copy_message", 1, true, "IMAP copy failed: the message is no longer at its UID in `INBOX` on the server (deleted or moved by another client)"],
    ["set_flags", 3, false, "Message `10001` was not found while preparing flag update"],
  ])("says in words that the message of a %s another client took away is gone (after %i attempts), and offers Dismiss, not Retry", async (kind, attempts, finalFailure, lastError) => {
    const scripted = new ScriptedPendingOperations(new FallbackBackend(NOW));
    const { model } = startModel(scripted);
    await settle();
    const gone = { ...operation("mock-operation-1", "failed", attempts, lastError), kind, sourceMailboxHash: "wi01", finalFailure };
    scripted.answers = [[gone]];
    await model.toggleFlagged(model.getState().threads[0].latest!);
    await vi.advanceTimersByTimeAsync(750);
    await settle();
    expect(model.getState().error).toBe("This message is no longer in Inbox; it was moved or deleted elsewhere.");
    expect(retryableChanges(model.getState())).toEqual([]);
    // Dismiss takes the text away with the offer.
    expect(model.getState().failedChanges.map((f) => [f.retryable, f.text])).toEqual([[false, model.getState().error]]);
    model.dismissFailure();
    expect(model.getState().error).toBeNull();
    expect(model.getState().failedChanges).toEqual([]);
  });

  it.each([
    ["queueing the change", 'status: NotFound, message: "No message `10001` in mailbox `wi01` for account `work`"'],
    ["reading it", 'status: NotFound, message: "No message `10001` for account `work`"'],
    ["replaying the change", "Setting IMAP flags failed: Message UID 6 is no longer on the server"],
    ["reading its body", "Message 4242 (UID 6) is no longer on the server"],
    ["finding another message at its UID", "IMAP copy/move failed: the message was replaced on the server; the change was not applied"],
  ])("words the daemon's refusal of a gone message when %s", (_name, daemonText) => {
    expect(isGoneMessageError(daemonText)).toBe(true);
    expect(failureRemedy(daemonText)).toBe("gone");
    expect(isGoneMessageError("status: Unavailable, message: \"Connection refused\"")).toBe(false);
  });

  it.each([
    ["Setting IMAP flags failed: the mailbox was renumbered on the server; the change was not applied", false, "final"],
    ["Mailbox `Old` is no longer on the server; the change was not applied", false, "final"],
    ["Setting IMAP flags failed: this folder does not let you star messages", true, "final"],
    ["Setting IMAP flags failed: Message UID 6 is no longer on the server", true, "gone"],
    ["Setting IMAP flags failed: NO [SERVERBUG] Internal error", false, "retry"],
    ["", false, "retry"],
  ])("offers a retry only where it may help: %j (final %j)", (lastError, finalFailure, remedy) => {
    expect(failureRemedy(lastError, finalFailure)).toBe(remedy);
  });

  it("clears a status line once its condition ends: the server back, the daemon answering again", async () => {
    // Stands in for a mail server and a daemon that are out of reach for a while,
    // which the demo backend cannot be; everything else goes to it.
    const scripted = new ScriptedPendingOperations(new FallbackBackend(NOW));
    const outage = { failing: new Set<string>(["sync_mail"]) };
    const refused = 'status: Unavailable, message: "Connection refused"';
    // A daemon out of reach shows in its status, which never fails.
    const unhealthy = { endpoint: "http://127.0.0.1:4477", connected: false, status: "unhealthy", version: null, error: refused, cacheRevision: null };
    const backend: CommandBackend = {
      invoke: (command, args) => {
        if (!outage.failing.has(command)) return scripted.invoke(command, args);
        return command === "daemon_status" ? Promise.resolve(unhealthy) : Promise.reject(refused);
      },
    };
    const { model } = startModel(backend);
    await settle();
    await model.syncSelection();
    expect(model.getState().error).toBe('status: Unavailable, message: "Connection refused"');
    // The server is back: a queued change gets through, and the line goes.
    outage.failing.clear();
    scripted.answers = [[operation("mock-operation-1", "succeeded")]];
    await model.toggleFlagged(model.getState().threads[0].latest!);
    await vi.advanceTimersByTimeAsync(750);
    await settle();
    expect(model.getState().error).toBeNull();

    outage.failing.add("list_threads").add("daemon_status");
    await vi.advanceTimersByTimeAsync(CACHE_FOLLOW_MS);
    await settle();
    expect(model.getState().error).toBe('status: Unavailable, message: "Connection refused"');
    outage.failing.clear();
    await vi.advanceTimersByTimeAsync(CACHE_FOLLOW_MS);
    await settle();
    expect(model.getState().error).toBeNull();
  });

  it("keeps an error of the user's own request until the next one", async () => {
    const { model } = startModel(new ObservedBackend());
    await settle();
    model.reportError("Opening the compose window failed");
    await vi.advanceTimersByTimeAsync(CACHE_FOLLOW_MS * 2);
    await settle();
    expect(model.getState().error).toBe("Opening the compose window failed");
  });

  it("shows a send notice and reloads accounts when they change, closing an outbox of a removed account", async () => {
    const demo = new FallbackBackend(NOW);
    const events = new ShellEvents();
    const env = new PageEnvironment();
    (env as MainWindowEnvironment).listenEvent = events.listen;
    const { model } = startModel(new ObservedBackend(demo), env);
    await settle();
    expect(events.subscribed).toEqual(["wrenbox-compose-sent", "wrenbox-accounts-changed", "wrenbox-daemon-restart"]);
    events.emit("wrenbox-compose-sent", { outboxId: "o-1", attempted: 1, sent: 1, failed: 0 });
    expect(model.getState().notice).toBe("Sent o-1.");
    model.openOutbox("home");
    demo.store.accountSettings = demo.store.accountSettings.filter((a) => a.id !== "home");
    events.emit("wrenbox-accounts-changed");
    await settle();
    expect(model.getState().accounts.map((a) => a.id)).toEqual(["work"]);
    expect(model.getState().outboxOpen).toBe(false);
    expect(model.getState().notice).toBe("Account settings updated.");
    // An account saved whose first sync failed is no success: the window says what Settings says.
    const failed = "Saved account, but initial sync failed: Connecting IMAP account `work` failed: IMAP login failed: The server refused LOGIN: NO [AUTHENTICATIONFAILED]";
    events.emit("wrenbox-accounts-changed", { syncFailure: failed });
    await settle();
    expect([model.getState().error, model.getState().notice]).toEqual([failed, null]);
    events.emit("wrenbox-accounts-changed", {});
    await settle();
    expect([model.getState().error, model.getState().notice]).toEqual([null, "Account settings updated."]);
    model.dispose();
    expect(events.subscribed).toEqual([]);
  });
});

describe("a notice about an outgoing message", () => {
  const send = { accountId: "work", from: null, to: ["a@x.example"], subject: "s", body: "b", inReplyTo: null, references: [], flush: false };
  const FAILED = "Queued mock-outbox-1; failed, will retry.";

  /** A main window told of a message whose first flush failed; the demo daemon holds it as failed. */
  async function afterFailedSend() {
    const demo = new FallbackBackend(NOW);
    const backend = new ObservedBackend(demo);
    const events = new ShellEvents();
    const env = new PageEnvironment();
    (env as MainWindowEnvironment).listenEvent = events.listen;
    const { model } = startModel(backend, env);
    await settle();
    await demo.invoke("enqueue_send", send);
    Object.assign(demo.store.outbox[0], { status: "failed", attempts: 1, lastError: "SMTP transaction failed: 451 try later" });
    events.emit("wrenbox-compose-sent", { outboxId: "mock-outbox-1", attempted: 1, sent: 0, failed: 1 });
    expect(model.getState().notice).toBe(FAILED);
    const client = new CommandClient(() => backend);
    return { model, demo, client };
  }

  it.each([
    ["Retry delivers it", (client: CommandClient) => client.flushOutbox("work"), "Sent mock-outbox-1."],
    ["Remove takes it out", (client: CommandClient) => client.deleteOutboxMessage("mock-outbox-1"), null],
    ["a reload finds it still failed", (client: CommandClient) => client.listOutbox(), FAILED],
  ])("%s: the notice follows", async (_name, act, notice) => {
    const { model, client } = await afterFailedSend();
    await act(client);
    await model.followNoticeOutbox();
    expect(model.getState().notice).toBe(notice);
  });

  it("follows a flush the user did not ask for, within the window's cache follow", async () => {
    const { model, demo } = await afterFailedSend();
    await demo.invoke("flush_outbox", { accountId: null });
    await vi.advanceTimersByTimeAsync(CACHE_FOLLOW_MS);
    await settle();
    expect(model.getState().notice).toBe("Sent mock-outbox-1.");
    expect(model.getState().noticeOutbox).toBeNull();
  });

  it("leaves a later notice alone", async () => {
    const { model, client } = await afterFailedSend();
    await model.syncSelection();
    const synced = model.getState().notice;
    expect(synced).toMatch(/^Synced /);
    await client.deleteOutboxMessage("mock-outbox-1");
    await model.followNoticeOutbox();
    expect(model.getState().notice).toBe(synced);
  });
});

/**
 * Stands in for the daemon's mailbox list of one account with nested folders
 * and a level without mail, which the demo data do not hold. Everything else
 * goes to the demo backend.
 */
class NestedMailboxes implements CommandBackend {
  readonly log: Array<[string, CommandArgs]> = [];
  constructor(private readonly inner: CommandBackend = new FallbackBackend(NOW)) {}
  invoke(command: string, args: CommandArgs): Promise<unknown> {
    this.log.push([command, args]);
    if (command === "list_accounts") return Promise.resolve([{ id: "work", displayName: "Work", identity: "me@work.test" }]);
    if (command === "list_mailboxes") {
      const box = (hash: string, path: string, name: string, selectable = true) =>
        ({ accountId: "work", hash, path, name, specialUsage: path === "INBOX" ? "Inbox" : "", subscribed: true, total: 0, unseen: 0, selectable });
      return Promise.resolve([box("1", "INBOX", "INBOX"), box("2", "Archive", "Archive"), box("3", "Archive/Receipts", "Receipts"), box("4", "Projects", "Projects", false), box("5", "Projects/Q3", "Q3")]);
    }
    if (command === "list_threads") return Promise.resolve([]);
    return this.inner.invoke(command, args);
  }
}

describe("nested folders", () => {
  it("names the open folder by its path and only folds a level without mail", async () => {
    const backend = new NestedMailboxes();
    const { model } = startModel(backend);
    await settle();
    const mailboxes = model.getState().mailboxes.work;
    const find = (path: string) => mailboxes.find((m) => m.path === path)!;

    model.selectMailbox("work", find("Archive/Receipts"));
    await settle();
    expect(listTitle(model.getState())).toBe("Archive/Receipts");

    const listed = backend.log.filter(([c]) => c === "list_threads").length;
    model.selectMailbox("work", find("Projects"));
    await settle();
    expect(model.getState().selection.mailboxKey).toBe("Archive/Receipts");
    expect(model.getState().collapsedMailboxes).toEqual(["work:Projects"]);
    expect(backend.log.filter(([c]) => c === "list_threads").length).toBe(listed);
    model.selectMailbox("work", find("Projects"));
    expect(model.getState().collapsedMailboxes).toEqual([]);
  });
});

/** A call that found no daemon, in the form the desktop's bridge gives it. */
const NO_DAEMON_FAILURE =
  'status: Unavailable, message: "failed to connect to all addresses; last error: UNKNOWN: ipv4:127.0.0.1:4477: ' +
  'Failed to connect to remote host: Connection refused", details: [], metadata: {}';

/** The demo backend behind a daemon that the test can make go away. */
class DaemonThatGoesAway implements CommandBackend {
  away = false;
  constructor(readonly inner: CommandBackend = new FallbackBackend(NOW)) {}
  invoke(command: string, args: CommandArgs): Promise<unknown> {
    return this.away ? Promise.reject(NO_DAEMON_FAILURE) : this.inner.invoke(command, args);
  }
}

/** A call the daemon took and did not answer within the desktop's deadline, in the bridge's form. */
const LATE_DAEMON_FAILURE = 'status: DeadlineExceeded, message: "Deadline Exceeded", details: [], metadata: {}';

/** The demo backend behind a daemon that the test can make take calls and answer none. */
class DaemonThatHoldsReads implements CommandBackend {
  holding = false;
  private held: Array<(failure: string) => void> = [];
  constructor(readonly inner: CommandBackend = new FallbackBackend(NOW)) {}
  invoke(command: string, args: CommandArgs): Promise<unknown> {
    if (!this.holding) return this.inner.invoke(command, args);
    return new Promise((_resolve, reject) => this.held.push(reject));
  }
  failHeld(failure: string): void {
    for (const reject of this.held.splice(0)) reject(failure);
  }
}

describe("a daemon that goes away and is brought back", () => {
  function startWithEvents(backend: CommandBackend) {
    const events = new ShellEvents();
    const env = new PageEnvironment();
    (env as MainWindowEnvironment).listenEvent = events.listen;
    return { ...startModel(backend, env), events };
  }

  it("never shows a folder it could not read as empty, and lists it once the daemon answers again", async () => {
    const daemon = new DaemonThatGoesAway();
    const { model, events } = startWithEvents(daemon);
    await settle();
    expect(events.subscribed).toContain(DAEMON_RESTART_EVENT);
    daemon.away = true;
    model.selectSpecial("archive");
    await settle();
    const failed = model.getState();
    expect(failed.threads).toEqual([]);
    expect(folderFailureText(failed)).toBe("This folder could not be read. The WrenBox daemon does not answer.");
    expect(emptyListText("", false, folderFailureText(failed))).not.toBe("No messages");

    // The desktop starts the daemon again: the window says so, whatever calls fail meanwhile.
    events.emit(DAEMON_RESTART_EVENT, { state: "starting" });
    model.selectSpecial("inbox");
    await settle();
    const starting = model.getState();
    expect(statusLineError(starting)).toBe(DAEMON_STARTING_TEXT);
    expect(folderFailureText(starting)).toBe(FOLDER_WAITS_TEXT);

    // It answers: the failures are over and the open folder is listed without a click.
    daemon.away = false;
    events.emit(DAEMON_RESTART_EVENT, { state: "started" });
    await settle();
    const back = model.getState();
    expect(back.threads.length).toBeGreaterThan(0);
    expect(folderFailureText(back)).toBeNull();
    expect(statusLineError(back)).toBeNull();
  });

  it("says a folder the daemon has not answered for is loading, then not read, never empty, then lists it", async () => {
    const daemon = new DaemonThatHoldsReads();
    const { model, env } = startWithEvents(daemon);
    await settle();
    expect(model.getState().threads.length).toBeGreaterThan(0);
    model.selectSpecial("archive");
    await settle();

    // The daemon takes the calls and answers none: the folder is loading meanwhile.
    daemon.holding = true;
    model.selectSpecial("inbox");
    await settle();
    const waiting = model.getState();
    expect(waiting.threadListLoading).toBe(true);
    expect(emptyListText("", false, folderFailureText(waiting), waiting.threadListLoading)).toBe("Loading messages...");

    // The desktop's deadline passes: the call fails as not answered in time.
    daemon.failHeld(LATE_DAEMON_FAILURE);
    await settle();
    const late = model.getState();
    expect(late.threadListLoading).toBe(false);
    expect(folderFailureText(late)).toBe("This folder could not be read. The WrenBox daemon did not answer in time.");
    expect(emptyListText("", false, folderFailureText(late), late.threadListLoading)).not.toBe("No messages");

    // The daemon answers again: the next reload lists the folder and takes the failure away.
    daemon.holding = false;
    env.focus();
    await settle();
    const back = model.getState();
    expect(back.threads.length).toBeGreaterThan(0);
    expect(folderFailureText(back)).toBeNull();
    expect(statusLineError(back)).toBeNull();
  });

  it("takes a failure's words away once the next read of the same kind goes through", async () => {
    const daemon = new DaemonThatGoesAway();
    const { model } = startWithEvents(daemon);
    await settle();
    // A folder opened while no daemon answers: its failure is said in the status line.
    daemon.away = true;
    model.selectSpecial("archive");
    await settle();
    expect(statusLineError(model.getState())).toBe("The WrenBox daemon does not answer.");
    // The daemon answers again and the next folder is read: the words are over.
    daemon.away = false;
    model.selectSpecial("inbox");
    await settle();
    expect(model.getState().threads.length).toBeGreaterThan(0);
    expect(statusLineError(model.getState())).toBeNull();
  });

  it("keeps the listed messages when a reload finds no daemon, and says why a start failed", async () => {
    const daemon = new DaemonThatGoesAway();
    const { model, events, env } = startWithEvents(daemon);
    await settle();
    const listed = model.getState().threads;
    expect(listed.length).toBeGreaterThan(0);
    daemon.away = true;
    env.focus();
    await settle();
    expect(model.getState().threads).toEqual(listed);
    expect(folderFailureText(model.getState())).toBeNull();

    events.emit(DAEMON_RESTART_EVENT, { state: "starting" });
    events.emit(DAEMON_RESTART_EVENT, { state: "failed", failure: "Started /usr/bin/wrenboxd, but wrenboxd exited before becoming healthy: exit status: 1" });
    await settle();
    expect(statusLineError(model.getState())).toBe(
      daemonStartFailedText("Started /usr/bin/wrenboxd, but wrenboxd exited before becoming healthy: exit status: 1"),
    );
    expect(model.getState().threads).toEqual(listed);
  });
});
