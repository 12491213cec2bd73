import { useEffect, useRef, useState } from "react";
import { errorText, type CommandClient } from "../lib/commandClient";
import { formatMessageDate, senderName } from "../lib/format";
import type { MailboxView, MessageDetailView, MessageSummaryView } from "../lib/records";
import { messageKey } from "../main-window/folders";
import { MessageBlock, type MessageActions } from "./MessageBlock";
import { olderMessages } from "./messageRules";

export interface ConversationViewProps extends MessageActions {
  client: CommandClient;
  /** The detail of the conversation's latest message, which is shown in full. */
  detail: MessageDetailView;
  message: MessageSummaryView;
  threadMessages: MessageSummaryView[];
  mailbox?: MailboxView;
  onError: (text: string) => void;
}

interface Opened {
  /** The key of the shown message these belong to. */
  shownKey: string;
  expanded: string[];
  details: Record<string, MessageDetailView>;
}

/**
 * A thread: older messages as sections that open on a click, the latest in
 * full at the bottom. It opens scrolled to the top of the latest message, so
 * its subject and sender are the first thing in view.
 */
export function ConversationView(props: ConversationViewProps) {
  const { client, message, onError } = props;
  const shownKey = messageKey(message);
  const pane = useRef<HTMLDivElement>(null);
  const latest = useRef<HTMLDivElement>(null);
  const currentKey = useRef(shownKey);
  currentKey.current = shownKey;
  const [opened, setOpened] = useState<Opened>({ shownKey, expanded: [], details: {} });
  const current = opened.shownKey === shownKey ? opened : { shownKey, expanded: [], details: {} };
  if (current !== opened) setOpened(current);

  useEffect(() => {
    const frame = requestAnimationFrame(() => {
      const scroller = pane.current;
      const block = latest.current;
      if (!scroller || !block) return;
      scroller.scrollTop += block.getBoundingClientRect().top - scroller.getBoundingClientRect().top;
    });
    return () => cancelAnimationFrame(frame);
  }, [shownKey]);

  const expand = async (older: MessageSummaryView) => {
    const key = messageKey(older);
    const owner = shownKey;
    setOpened((o) => (o.shownKey !== owner || o.expanded.includes(key) ? o : { ...o, expanded: [...o.expanded, key] }));
    if (current.details[key]) return;
    const scroller = pane.current;
    const heightBefore = scroller?.scrollHeight ?? 0;
    const topBefore = scroller?.scrollTop ?? 0;
    try {
      const detail = await client.getMessage(older.accountId, older.envelopeHash, { firstPart: true });
      if (currentKey.current !== owner || !detail) return;
      setOpened((o) => (o.shownKey !== owner ? o : { ...o, details: { ...o.details, [key]: detail } }));
      // Keep what was in view in place as the opened section pushes the rest down.
      requestAnimationFrame(() => {
        if (scroller) scroller.scrollTop = topBefore + Math.max(0, scroller.scrollHeight - heightBefore);
      });
    } catch (failure) {
      if (currentKey.current === owner) onError(errorText(failure));
    }
  };

  const showWhole = async (older: MessageSummaryView) => {
    const key = messageKey(older);
    const owner = shownKey;
    if (!current.details[key]?.bodyHtmlClipped) return;
    try {
      const detail = await client.getMessage(older.accountId, older.envelopeHash);
      if (currentKey.current !== owner || !detail) return;
      setOpened((o) => (o.shownKey !== owner ? o : { ...o, details: { ...o.details, [key]: detail } }));
    } catch (failure) {
      if (currentKey.current === owner) onError(errorText(failure));
    }
  };

  return (
    <div ref={pane} className="message-scroll" data-testid="conversation">
      <div className="reading-column conversation-column">
        {olderMessages(props.threadMessages, message).map((older) => {
          const key = messageKey(older);
          const isOpen = current.expanded.includes(key);
          const detail = current.details[key];
          return (
            <section key={key} className={isOpen ? "conversation-section conversation-section--open" : "conversation-section"}>
              <button type="button" className="conversation-header" aria-expanded={isOpen} onClick={() => void expand(older)}>
                <span className="conversation-header-text">
                  <span className="conversation-sender">{senderName(older.from)}</span>
                  <span className="conversation-subject">{older.subject || "(no subject)"}</span>
                </span>
                <span className="message-date">{formatMessageDate(older.timestamp)}</span>
              </button>
              {isOpen ? (
                <div className="conversation-body">
                  {detail ? (
                    <MessageBlock compact detail={detail} message={older} onToggleFlag={props.onToggleFlag} onToggleSeen={props.onToggleSeen} onShowWhole={(m) => void showWhole(m)} onOpenLink={props.onOpenLink} />
                  ) : (
                    <div className="conversation-loading" role="status">
                      <span className="spinner" aria-hidden />
                      Loading message
                    </div>
                  )}
                </div>
              ) : null}
            </section>
          );
        })}
        <div ref={latest} className="conversation-latest">
          <MessageBlock detail={props.detail} message={message} mailbox={props.mailbox} onToggleFlag={props.onToggleFlag} onToggleSeen={props.onToggleSeen} onShowWhole={props.onShowWhole} onOpenLink={props.onOpenLink} />
        </div>
      </div>
    </div>
  );
}
