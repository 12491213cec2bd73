import { Archive, Forward, Reply, Trash2 } from "lucide-react";
import { Button } from "../components/Button";
import { WindowControls } from "../components/WindowControls";
import { dragRegionProps, startWindowDrag } from "../components/windowChrome";
import { errorText, type CommandClient } from "../lib/commandClient";
import type { MailboxView, MessageDetailView, MessageSummaryView } from "../lib/records";
import { ConversationView } from "./ConversationView";
import { MessageHeading } from "./MessageBlock";
import { SingleMessageView } from "./SingleMessageView";

export interface DetailPaneProps {
  client: CommandClient;
  /** The shown message: the selected thread's latest, or the one picked inside its row. */
  message: MessageSummaryView | undefined;
  detail: MessageDetailView | null;
  /** The shown message's detail is on its way. */
  loading: boolean;
  threadMessages: MessageSummaryView[];
  mailbox: MailboxView | undefined;
  single: boolean;
  busy: boolean;
  canArchive: boolean;
  onReply: () => void;
  onForward: () => void;
  onArchive: () => void;
  onDelete: () => void;
  onToggleFlag: (message: MessageSummaryView) => void;
  onToggleSeen: (message: MessageSummaryView) => void;
  onShowWhole: (message: MessageSummaryView) => void;
  onError: (text: string) => void;
}

/** The right pane: the message actions over the shown message or conversation. */
export function DetailPane(props: DetailPaneProps) {
  const { client, message, detail, onError } = props;
  const openLink = (url: string) => {
    client.openExternalUrl(url).catch((failure) => {
      console.error("[wrenbox] External link handoff failed", failure);
      onError(errorText(failure));
    });
  };
  const actions = { onToggleFlag: props.onToggleFlag, onToggleSeen: props.onToggleSeen, onShowWhole: props.onShowWhole, onOpenLink: openLink };
  return (
    <section className="wrenbox-detail detail-pane" aria-label="Message">
      <header className="pane-header detail-header" {...dragRegionProps} onMouseDown={startWindowDrag}>
        {message ? (
          <div className="detail-actions">
            <Button variant="ghost" size="icon" title="Reply" aria-label="Reply to message" disabled={!detail || props.busy} onClick={props.onReply}>
              <Reply size={16} aria-hidden />
            </Button>
            <Button variant="ghost" size="icon" title="Forward" aria-label="Forward message" disabled={!detail || props.busy} onClick={props.onForward}>
              <Forward size={16} aria-hidden />
            </Button>
            <Button variant="ghost" size="icon" title="Archive" aria-label="Archive message" disabled={!props.canArchive || props.busy} onClick={props.onArchive}>
              <Archive size={16} aria-hidden />
            </Button>
            <Button variant="ghost" size="icon" title="Delete" aria-label="Delete message" disabled={props.busy} onClick={props.onDelete}>
              <Trash2 size={16} aria-hidden />
            </Button>
          </div>
        ) : null}
        <span className="header-spacer" />
        <WindowControls />
      </header>
      {message && detail ? (
        props.single ? (
          <SingleMessageView detail={detail} message={message} mailbox={props.mailbox} {...actions} />
        ) : (
          <ConversationView
            client={client}
            detail={detail}
            message={message}
            threadMessages={props.threadMessages}
            mailbox={props.mailbox}
            onError={onError}
            {...actions}
          />
        )
      ) : message && props.loading ? (
        // The listed message gives its header at once; its body follows with its detail,
        // which for a large mail takes a while to come.
        <div className="message-scroll">
          <div className="reading-column">
            <article className="message-block">
              <MessageHeading message={message} shown={message} mailbox={props.mailbox} onToggleFlag={props.onToggleFlag} onToggleSeen={props.onToggleSeen} />
              <div className="conversation-loading detail-loading" role="status">
                <span className="spinner" aria-hidden />
                Loading message
              </div>
            </article>
          </div>
        </div>
      ) : (
        <div className="detail-empty">Select a message</div>
      )}
    </section>
  );
}
