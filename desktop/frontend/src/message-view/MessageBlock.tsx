import { Check, Star } from "lucide-react";
import { useMemo, useState, type ReactNode } from "react";
import { Button } from "../components/Button";
import { findHeaderValue } from "../compose/replyDrafts";
import { formatMessageDate, senderAddress, senderName } from "../lib/format";
import type { MailboxView, MessageDetailView, MessageSummaryView } from "../lib/records";
import { messageKey } from "../main-window/folders";
import { HtmlMessageFrame } from "./HtmlMessageFrame";
import { hasHtmlBody, shownHtml } from "./messageRules";
import { PlainTextBody } from "./PlainTextBody";

export interface MessageActions {
  onToggleFlag: (message: MessageSummaryView) => void;
  onToggleSeen: (message: MessageSummaryView) => void;
  /** Asks for the whole of a message that came by its first part. */
  onShowWhole: (message: MessageSummaryView) => void;
  onOpenLink: (url: string) => void;
}

export interface MessageBlockProps extends MessageActions {
  detail: MessageDetailView;
  /**
   * The message as the main window holds it now. Its flag and read state
   * drive the toggles, since a change shows here before the detail is loaded
   * again; the detail's own summary, when it has one, gives subject, sender and date.
   */
  message: MessageSummaryView;
  mailbox?: MailboxView;
  compact?: boolean;
}

interface ToggleButtonProps {
  className: string;
  title: string;
  name: string;
  onClick: () => void;
  children: ReactNode;
}

function ToggleButton({ className, title, name, onClick, children }: ToggleButtonProps) {
  return (
    <Button variant="ghost" size="icon" className={className} title={title} aria-label={name} onClick={onClick}>
      {children}
    </Button>
  );
}

/**
 * Whether the reader made a choice (its remote content, its whole length) for
 * the message shown now. The choice belongs to this view and this message
 * alone: it is forgotten as soon as the view shows another message, also when
 * that one comes back.
 */
function useChoiceForMessage(key: string): [boolean, () => void] {
  const [chosenFor, setChosenFor] = useState<string | null>(null);
  if (chosenFor !== null && chosenFor !== key) setChosenFor(null);
  return [chosenFor === key, () => setChosenFor(key)];
}

interface HtmlBodyProps {
  detail: MessageDetailView;
  message: MessageSummaryView;
  title: string;
  onShowWhole: (message: MessageSummaryView) => void;
  onOpenLink: (url: string) => void;
}

/**
 * An HTML body in its frame, with the offer to load its remote content while that is
 * held back, and, for a long mail shown by its first part, the offer to show the whole.
 */
function HtmlBody({ detail, message, title, onShowWhole, onOpenLink }: HtmlBodyProps) {
  const key = messageKey(message);
  const [remoteContent, loadRemoteContent] = useChoiceForMessage(key);
  const [whole, chooseWhole] = useChoiceForMessage(key);
  const { bodyHtml, bodyHtmlClipped = false } = detail;
  const shown = useMemo(() => shownHtml(bodyHtml, whole, bodyHtmlClipped), [bodyHtml, whole, bodyHtmlClipped]);
  // A detail that came by its first part is asked for again, whole; until it comes, the first part stays.
  const showWhole = () => {
    chooseWhole();
    if (bodyHtmlClipped) onShowWhole(message);
  };
  const offer = !remoteContent && shown.remoteContent;
  // The notice stands where the mail starts: after its first part, at the end of a long
  // scroll, no reader would learn that the mail is cut.
  return (
    <>
      {shown.clipped ? (
        <div className="long-mail-bar" role="group" aria-label="Long message">
          <span className="remote-content-note">This message is long: only its first part is shown.</span>
          <Button variant="secondary" size="sm" onClick={showWhole}>
            Show the whole message
          </Button>
        </div>
      ) : null}
      {offer ? (
        <div className="remote-content-bar" role="group" aria-label="Remote content">
          <span className="remote-content-note">Remote images and styles of this message are not loaded.</span>
          <Button variant="secondary" size="sm" onClick={loadRemoteContent}>
            Load remote content
          </Button>
        </div>
      ) : null}
      <HtmlMessageFrame html={shown.html} title={title} onOpenLink={onOpenLink} remoteContent={remoteContent} />
    </>
  );
}

interface MessageHeadingProps {
  /** The message as the main window holds it now: its flag and read state drive the toggles. */
  message: MessageSummaryView;
  /** What gives subject, sender and date: the detail's own summary once loaded, else the listed one. */
  shown: MessageSummaryView;
  /** The message's own From header, once its detail is loaded. */
  fromHeader?: string | null;
  mailbox?: MailboxView;
  compact?: boolean;
  onToggleFlag: (message: MessageSummaryView) => void;
  onToggleSeen: (message: MessageSummaryView) => void;
}

/** A message's subject, and its sender row with date and toggles. */
export function MessageHeading({ message, shown, fromHeader, mailbox, compact = false, onToggleFlag, onToggleSeen }: MessageHeadingProps) {
  const subject = shown.subject || "(no subject)";
  const name = senderName(shown.from);
  const address = senderAddress(shown.from, fromHeader);
  return (
    <>
      <div className="message-title-row">
        <h2 className="message-subject">{subject}</h2>
        {!compact && mailbox ? <span className="chip message-mailbox">{mailbox.name}</span> : null}
      </div>
      <div className="message-sender-row">
        <div className="message-sender">
          <p className="message-from">
            <span className="message-sender-name" title={name}>
              {name}
            </span>{" "}
            <span className="message-address" title={address}>
              {address}
            </span>
          </p>
          <p className="message-to">to me</p>
        </div>
        <span className="message-date">{formatMessageDate(shown.timestamp)}</span>
        <ToggleButton
          className={message.flagged ? "star-button star-button--on" : "star-button"}
          title={message.flagged ? "Unstar" : "Star"}
          name={message.flagged ? "Unstar message" : "Star message"}
          onClick={() => onToggleFlag(message)}
        >
          <Star size={15} fill={message.flagged ? "currentColor" : "none"} aria-hidden />
        </ToggleButton>
        <ToggleButton
          className={message.seen ? "read-toggle read-toggle--seen" : "read-toggle"}
          title={message.seen ? "Mark unread" : "Mark read"}
          name={message.seen ? "Mark unread" : "Mark read"}
          onClick={() => onToggleSeen(message)}
        >
          <Check size={15} aria-hidden />
        </ToggleButton>
      </div>
    </>
  );
}

/** One message: subject, sender row with date and toggles, and its body. */
export function MessageBlock({ detail, message, mailbox, compact = false, onToggleFlag, onToggleSeen, onShowWhole, onOpenLink }: MessageBlockProps) {
  const shown = detail.summary ?? message;
  // Read once per mail, not each time the window is drawn: an HTML body may be megabytes long.
  const { bodyText, bodyHtml, bodyHtmlClipped } = detail;
  const html = useMemo(() => hasHtmlBody({ bodyText, bodyHtml, bodyHtmlClipped }), [bodyText, bodyHtml, bodyHtmlClipped]);
  return (
    <article className={compact ? "message-block message-block--compact" : "message-block"}>
      <MessageHeading
        message={message}
        shown={shown}
        fromHeader={findHeaderValue(detail.headersJson, ["from"])}
        mailbox={mailbox}
        compact={compact}
        onToggleFlag={onToggleFlag}
        onToggleSeen={onToggleSeen}
      />
      <div className="wrenbox-message-body message-body">
        {html ? (
          <HtmlBody
            detail={detail}
            message={message}
            title={`HTML body for ${shown.subject || "message"}`}
            onShowWhole={onShowWhole}
            onOpenLink={onOpenLink}
          />
        ) : (
          <PlainTextBody text={detail.bodyText} />
        )}
      </div>
    </article>
  );
}
