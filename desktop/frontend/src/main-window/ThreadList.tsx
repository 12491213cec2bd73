import { CheckCheck, ChevronDown, Paperclip, RefreshCw, Search, Star } from "lucide-react";
import { Button } from "../components/Button";
import { EmptyState } from "../components/EmptyState";
import { Input } from "../components/Input";
import { dragRegionProps, startWindowDrag } from "../components/windowChrome";
import { formatMessageDate, senderName } from "../lib/format";
import type { MessageSummaryView, ThreadSummaryView } from "../lib/records";
import { messageKey, sameMessage, threadKey } from "./folders";

interface ThreadRowProps {
  thread: ThreadSummaryView;
  expanded: boolean;
  messages: MessageSummaryView[];
  active: boolean;
  selectedMessageKey: string | null;
  accountLabel?: string;
  onSelectThread: () => void;
  onSelectMessage: (message: MessageSummaryView) => void;
  onToggleExpanded: () => void;
  onToggleFlag: (message: MessageSummaryView) => void;
}

function firstNonEmpty(...texts: Array<string | undefined>): string {
  return texts.find((text) => !!text) ?? "";
}

export function ThreadRow(props: ThreadRowProps) {
  const { thread, expanded, messages, active, selectedMessageKey } = props;
  const latest = thread.latest;
  if (!latest) return null;
  const older = messages.filter((m) => !sameMessage(m, latest));
  const canExpand = thread.messageCount > 1;
  const faceActive = active && !selectedMessageKey;
  return (
    <div className="thread-row" data-thread-key={threadKey(thread)}>
      <div className={faceActive ? "thread-face thread-face--active" : "thread-face"}>
        <div className="thread-left">
          <span className={thread.unreadCount > 0 ? "unread-dot" : "unread-dot unread-dot--hidden"} aria-hidden />
          <button
            type="button"
            className={canExpand ? "thread-expand" : "thread-expand thread-expand--hidden"}
            title={expanded ? "Collapse thread" : "Expand thread"}
            aria-label={expanded ? "Collapse thread" : "Expand thread"}
            aria-expanded={expanded}
            disabled={!canExpand}
            tabIndex={canExpand ? undefined : -1}
            onClick={props.onToggleExpanded}
          >
            <ChevronDown size={14} className={expanded ? "chevron" : "chevron chevron--collapsed"} aria-hidden />
          </button>
        </div>
        <button type="button" className="thread-main" onClick={props.onSelectThread}>
          <span className="thread-line thread-line--sender">
            <span className="thread-sender">{senderName(latest.from)}</span>
            {props.accountLabel ? <span className="chip chip--account">{props.accountLabel}</span> : null}
            {thread.messageCount > 1 ? <span className="chip">{thread.messageCount}</span> : null}
            {thread.hasAttachments ? <Paperclip size={13} className="thread-clip" aria-label="Has attachments" /> : null}
          </span>
          <span className="thread-line thread-subject">{latest.subject || "(no subject)"}</span>
          <span className="thread-line thread-preview">{firstNonEmpty(latest.preview, latest.to, latest.messageId)}</span>
        </button>
        <div className="thread-right">
          <span className="thread-date">{formatMessageDate(thread.latestTimestamp || latest.timestamp)}</span>
          <button
            type="button"
            className={latest.flagged ? "star-button star-button--on" : "star-button"}
            title={latest.flagged ? "Unstar" : "Star"}
            aria-label={latest.flagged ? "Unstar message" : "Star message"}
            onClick={() => props.onToggleFlag(latest)}
          >
            <Star size={15} fill={latest.flagged ? "currentColor" : "none"} aria-hidden />
          </button>
        </div>
      </div>
      {expanded && older.length > 0 ? (
        <div className="thread-older">
          {older.map((message) => (
            <button
              key={messageKey(message)}
              type="button"
              className={messageKey(message) === selectedMessageKey ? "thread-message thread-message--active" : "thread-message"}
              onClick={() => props.onSelectMessage(message)}
            >
              <span className={message.seen ? "unread-dot unread-dot--hidden" : "unread-dot"} aria-hidden />
              <span className="thread-message-text">
                <span className="thread-sender">{senderName(message.from)}</span>
                <span className="thread-preview">{firstNonEmpty(message.preview, message.subject, message.messageId)}</span>
              </span>
              <span className="thread-date">{formatMessageDate(message.timestamp)}</span>
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}

export interface ThreadListProps {
  title: string;
  unreadCount: number;
  subtitle: string | null;
  refreshDisabled: boolean;
  syncing: boolean;
  hasSelectedMessage: boolean;
  searchText: string;
  /** Shown in place of the list when the folder could not be read. */
  failure: string | null;
  /** The folder's list is asked for and not yet given. */
  loading: boolean;
  threads: ThreadSummaryView[];
  expandedThreads: string[];
  threadMessages: Readonly<Record<string, MessageSummaryView[]>>;
  selectedThreadKey: string | null;
  selectedMessageKey: string | null;
  accountLabelOf: ((thread: ThreadSummaryView) => string) | null;
  onRefresh: () => void;
  onToggleSelectedRead: () => void;
  onSearch: (text: string) => void;
  onSelectThread: (thread: ThreadSummaryView) => void;
  onSelectMessage: (thread: ThreadSummaryView, message: MessageSummaryView) => void;
  onToggleExpanded: (thread: ThreadSummaryView) => void;
  onToggleFlag: (message: MessageSummaryView) => void;
}

/**
 * What an empty list says: a folder that could not be read says so; one whose list is
 * still on its way, or that a sync still running may yet fill, is loading. Only a list the
 * daemon gave is ever called empty.
 */
export function emptyListText(searchText: string, syncing: boolean, failure: string | null = null, loading = false): string {
  if (failure !== null) return failure;
  if (loading || syncing) return "Loading messages...";
  return searchText.length > 0 ? "No matching messages" : "No messages";
}

/** The middle pane: the current folder's conversations, newest first. */
export function ThreadList(props: ThreadListProps) {
  return (
    <section className="wrenbox-message-list thread-list" aria-label="Messages">
      <header className="pane-header" {...dragRegionProps} onMouseDown={startWindowDrag}>
        <div className="list-title-block">
          <div className="list-title-line">
            <h1 className="list-title">{props.title}</h1>
            <span className="list-unread">{props.unreadCount} unread</span>
          </div>
          {props.subtitle ? <p className="list-subtitle">{props.subtitle}</p> : null}
        </div>
        <Button variant="ghost" size="icon" title="Refresh" aria-label="Refresh mailbox" disabled={props.refreshDisabled} onClick={props.onRefresh}>
          {props.syncing ? <span className="spinner" aria-hidden /> : <RefreshCw size={16} aria-hidden />}
        </Button>
        <Button
          variant="ghost"
          size="icon"
          title="Mark selected read"
          aria-label="Mark selected read"
          disabled={!props.hasSelectedMessage}
          onClick={props.onToggleSelectedRead}
        >
          <CheckCheck size={16} aria-hidden />
        </Button>
      </header>
      <div className="search-band">
        <Search size={15} className="search-icon" aria-hidden />
        <Input className="search-input" placeholder="Search messages" value={props.searchText} onChange={(e) => props.onSearch(e.target.value)} />
      </div>
      <div className="thread-scroll">
        {props.threads.length === 0 ? (
          <EmptyState text={emptyListText(props.searchText, props.syncing, props.failure, props.loading)} />
        ) : (
          props.threads.map((thread) => {
            const key = threadKey(thread);
            return (
              <ThreadRow
                key={key}
                thread={thread}
                expanded={props.expandedThreads.includes(key)}
                messages={props.threadMessages[key] ?? []}
                active={props.selectedThreadKey === key}
                selectedMessageKey={props.selectedMessageKey}
                accountLabel={props.accountLabelOf && thread.latest ? props.accountLabelOf(thread) : undefined}
                onSelectThread={() => props.onSelectThread(thread)}
                onSelectMessage={(message) => props.onSelectMessage(thread, message)}
                onToggleExpanded={() => props.onToggleExpanded(thread)}
                onToggleFlag={props.onToggleFlag}
              />
            );
          })
        )}
      </div>
    </section>
  );
}
