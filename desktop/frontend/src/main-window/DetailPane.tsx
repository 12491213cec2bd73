import { Archive, MailOpen, Mail, Star, Trash2 } from "lucide-react";
import type { ReactNode } from "react";
import { Button } from "../components/Button";
import { WindowControls } from "../components/WindowControls";
import { dragRegionProps, startWindowDrag } from "../components/windowChrome";
import { formatMessageDate, senderAddress, senderName } from "../lib/format";
import type { MessageDetailView, MessageSummaryView } from "../lib/records";

export interface DetailPaneProps {
  message: MessageSummaryView | undefined;
  detail: MessageDetailView | null;
  busy: boolean;
  canArchive: boolean;
  /** Extra header actions (reply and forward) placed before Archive. */
  extraActions?: ReactNode;
  onArchive: () => void;
  onDelete: () => void;
  onToggleFlag: (message: MessageSummaryView) => void;
  onToggleSeen: (message: MessageSummaryView) => void;
}

/** The right pane: header actions and the selected message. */
export function DetailPane(props: DetailPaneProps) {
  const { message, detail } = props;
  const shown = detail ? (detail.summary ?? message) : undefined;
  return (
    <section className="wrenbox-detail detail-pane" aria-label="Message">
      <header className="pane-header detail-header" {...dragRegionProps} onMouseDown={startWindowDrag}>
        {message ? (
          <div className="detail-actions">
            {props.extraActions}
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
      {shown && detail ? <MessageBlock summary={shown} detail={detail} onToggleFlag={props.onToggleFlag} onToggleSeen={props.onToggleSeen} /> : <div className="detail-empty">Select a message</div>}
    </section>
  );
}

interface MessageBlockProps {
  summary: MessageSummaryView;
  detail: MessageDetailView;
  onToggleFlag: (message: MessageSummaryView) => void;
  onToggleSeen: (message: MessageSummaryView) => void;
}

function MessageBlock({ summary, detail, onToggleFlag, onToggleSeen }: MessageBlockProps) {
  return (
    <article className="message-block">
      <h2 className="message-subject">{summary.subject || "(no subject)"}</h2>
      <div className="message-sender-row">
        <div className="message-sender">
          <span className="thread-sender">{senderName(summary.from)}</span> <span className="message-address">{senderAddress(summary.from)}</span>
          <p className="message-to">to me</p>
        </div>
        <span className="thread-date">{formatMessageDate(summary.timestamp)}</span>
        <Button variant="ghost" size="icon" title={summary.flagged ? "Unstar" : "Star"} aria-label={summary.flagged ? "Unstar message" : "Star message"} onClick={() => onToggleFlag(summary)}>
          <Star size={15} className={summary.flagged ? "star-on" : undefined} fill={summary.flagged ? "currentColor" : "none"} aria-hidden />
        </Button>
        <Button variant="ghost" size="icon" title={summary.seen ? "Mark unread" : "Mark read"} aria-label={summary.seen ? "Mark message unread" : "Mark message read"} onClick={() => onToggleSeen(summary)}>
          {summary.seen ? <Mail size={15} aria-hidden /> : <MailOpen size={15} aria-hidden />}
        </Button>
      </div>
      <div className="wrenbox-message-body message-body-text">{detail.bodyText || "(no text)"}</div>
    </article>
  );
}
