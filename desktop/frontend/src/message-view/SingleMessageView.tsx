import { useLayoutEffect, useRef } from "react";
import type { MailboxView, MessageDetailView, MessageSummaryView } from "../lib/records";
import { messageKey } from "../main-window/folders";
import { MessageBlock, type MessageActions } from "./MessageBlock";

export interface SingleMessageViewProps extends MessageActions {
  detail: MessageDetailView;
  message: MessageSummaryView;
  mailbox?: MailboxView;
}

/** One message in full, in a reading column that starts at its top. */
export function SingleMessageView(props: SingleMessageViewProps) {
  const pane = useRef<HTMLDivElement>(null);
  const key = messageKey(props.message);
  useLayoutEffect(() => {
    if (pane.current) pane.current.scrollTop = 0;
  }, [key]);
  return (
    <div ref={pane} className="message-scroll" data-testid="single-message">
      <div className="reading-column">
        <MessageBlock {...props} />
      </div>
    </div>
  );
}
