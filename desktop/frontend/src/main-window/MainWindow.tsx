import { useEffect, useState, useSyncExternalStore } from "react";
import { commands, errorText, type CommandClient } from "../lib/commandClient";
import { isInsideShell, listenEvent } from "../lib/shell";
import { buildForwardDraft, buildReplyDraft, needsWholeBody } from "../compose/replyDrafts";
import { DetailPane } from "../message-view/DetailPane";
import type { ComposeDraft } from "../compose/composeDraft";
import type { MessageDetailView, MessageSummaryView } from "../lib/records";
import { openComposeWindow, openSettingsWindow } from "../windows/openWindows";
import { SPECIAL_FOLDERS, accountLabelById, specialTargets } from "./folders";
import {
  MainWindowModel,
  anyTargetSyncing,
  canArchive,
  conversationMessages,
  folderFailureText,
  hasDismissableChange,
  headerUnreadCount,
  listSubtitle,
  isSingleView,
  listTitle,
  messageMailbox,
  permanentDeleteReason,
  retryableChanges,
  selectedMessage,
  selectionSyncs,
  statusLineError,
  type MainWindowEnvironment,
} from "./mainWindowModel";
import { DeleteConfirmDialog } from "./DeleteConfirmDialog";
import { OutboxDialog } from "./OutboxDialog";
import { Sidebar } from "./Sidebar";
import { ThreadList } from "./ThreadList";

/** The page's focus and visibility, and the shell's window events when inside it. */
export function browserEnvironment(): MainWindowEnvironment {
  return {
    isVisible: () => document.visibilityState === "visible",
    onFocus(listener) {
      window.addEventListener("focus", listener);
      return () => window.removeEventListener("focus", listener);
    },
    onVisibilityChange(listener) {
      document.addEventListener("visibilitychange", listener);
      return () => document.removeEventListener("visibilitychange", listener);
    },
    listenEvent: isInsideShell() ? listenEvent : undefined,
  };
}

export function MainWindow({ client = commands }: { client?: CommandClient }) {
  const [model] = useState(() => new MainWindowModel(client, browserEnvironment()));
  useEffect(() => {
    model.start();
    return () => model.dispose();
  }, [model]);
  const state = useSyncExternalStore(model.subscribe, model.getState);

  const message = selectedMessage(state);
  const specialSelected = state.selection.specialId !== null;
  const syncs = selectionSyncs(state);
  const syncing = anyTargetSyncing(state);

  const openWindow = (open: () => Promise<void>) => {
    model.clearError();
    open().catch((failure) => model.reportError(failure));
  };
  const openDraft = (build: (detail: MessageDetailView, selected: MessageSummaryView) => ComposeDraft) => {
    const detail = state.detail;
    if (!message || !detail) return;
    openWindow(async () => {
      // A reply quotes the whole message, never the first part it is shown by.
      const source = needsWholeBody(detail) ? await client.getMessage(message.accountId, message.envelopeHash) : detail;
      await openComposeWindow(message.accountId, build(source, message));
    });
  };

  return (
    <div className="wrenbox-shell main-window">
      <Sidebar
        accounts={state.accounts}
        mailboxes={state.mailboxes}
        mailboxesLoading={state.mailboxesLoading}
        selection={state.selection}
        expandedAccounts={state.expandedAccounts}
        collapsedMailboxes={state.collapsedMailboxes}
        expandedEntries={state.expandedSidebarEntries}
        syncing={state.syncing}
        specialFolders={SPECIAL_FOLDERS.map((folder) => ({ folder, targets: specialTargets(folder, state.accounts, state.mailboxes) }))}
        followedCount={state.followedOperations.length}
        waitingChangeError={state.waitingChangeError}
        heldChangeWords={state.heldChangeWords}
        failedCount={state.failedChanges.length}
        retryableCount={retryableChanges(state).length}
        hasDismissableFailure={hasDismissableChange(state)}
        error={statusLineError(state)}
        notice={state.notice}
        outboxOpen={state.outboxOpen}
        outboxAccountId={state.outboxAccountId}
        onNewMessage={() => openWindow(() => openComposeWindow(specialSelected ? null : state.selection.accountId, null))}
        onOpenSettings={() => openWindow(openSettingsWindow)}
        onSelectSpecial={(id) => model.selectSpecial(id)}
        onToggleEntry={(id) => model.toggleSidebarEntry(id)}
        onSelectMailbox={(accountId, mailbox) => model.selectMailbox(accountId, mailbox)}
        onToggleAccount={(accountId) => model.toggleAccount(accountId)}
        onToggleMailbox={(accountId, mailbox) => model.toggleMailboxExpanded(accountId, mailbox)}
        onOpenOutbox={(accountId) => model.openOutbox(accountId)}
        onRetryFailedChange={() => void model.retryFailedChange()}
        onDismissFailure={() => model.dismissFailure()}
      />
      <ThreadList
        title={listTitle(state)}
        unreadCount={headerUnreadCount(state)}
        subtitle={listSubtitle(state)}
        refreshDisabled={state.busy || syncs.length === 0 || syncing}
        syncing={syncing}
        hasSelectedMessage={message !== undefined}
        searchText={state.searchText}
        failure={folderFailureText(state)}
        loading={state.threadListLoading}
        threads={state.threads}
        expandedThreads={state.expandedThreads}
        threadMessages={state.threadMessages}
        selectedThreadKey={state.selectedThreadKey}
        selectedMessageKey={state.selectedMessageKey}
        accountLabelOf={specialSelected ? (thread) => accountLabelById(state.accounts, thread.latest?.accountId ?? "") : null}
        onRefresh={() => void model.syncSelection()}
        onToggleSelectedRead={() => void model.toggleSelectedSeen()}
        onSearch={(text) => model.setSearchText(text)}
        onSelectThread={(thread) => model.selectThread(thread)}
        onSelectMessage={(thread, m) => model.selectThreadMessage(thread, m)}
        onToggleExpanded={(thread) => model.toggleThreadExpanded(thread)}
        onToggleFlag={(m) => void model.toggleFlagged(m)}
      />
      <DetailPane
        client={client}
        message={message}
        detail={state.detail}
        loading={state.detailLoading}
        threadMessages={conversationMessages(state)}
        mailbox={message ? messageMailbox(state) : undefined}
        single={isSingleView(state)}
        busy={state.busy}
        canArchive={canArchive(state)}
        onReply={() => openDraft(buildReplyDraft)}
        onForward={() => openDraft(buildForwardDraft)}
        onError={(text) => model.reportError(text)}
        onArchive={() => void model.archiveSelectedMessage()}
        onDelete={() => void model.deleteSelectedMessage()}
        onToggleFlag={(m) => void model.toggleFlagged(m)}
        onToggleSeen={(m) => void model.toggleSeen(m)}
        onShowWhole={() => model.showWholeMessage()}
      />
      {state.deleteConfirmation ? (
        <DeleteConfirmDialog
          message={state.deleteConfirmation}
          reason={permanentDeleteReason(state, state.deleteConfirmation)}
          onConfirm={() => void model.confirmDelete()}
          onCancel={() => model.cancelDelete()}
        />
      ) : null}
      {state.outboxOpen ? (
        <OutboxDialog
          client={client}
          accountId={state.outboxAccountId}
          follow={state.outboxFollow}
          onClose={() => model.closeOutbox()}
          onError={(text) => model.reportError(errorText(text))}
          onListed={() => void model.followNoticeOutbox()}
        />
      ) : null}
    </div>
  );
}
