import { useCallback, useEffect, useRef, useState } from "react";
import { Send } from "lucide-react";
import { Button } from "../components/Button";
import { EmptyState } from "../components/EmptyState";
import { errorText, type CommandClient } from "../lib/commandClient";
import { outboxEntryLabel, outboxRemedyText, outboxRemovable, outboxRetryHelps } from "../lib/outboxStatus";
import type { OutboxEntryView } from "../lib/records";
import { ModalDialog } from "./ModalDialog";

export interface OutboxDialogProps {
  client: CommandClient;
  accountId: string | null;
  /** A new value reads the rows again, quietly: the daemon's cache changed (or may have). */
  follow?: number;
  onClose: () => void;
  onError: (text: string) => void;
  /** After every successful load: the outbox may have changed under a notice of the main window. */
  onListed?: () => void;
}

export function outboxAttemptsLine(entry: Pick<OutboxEntryView, "attempts" | "lastError">): string {
  return `attempts ${entry.attempts}${entry.lastError ? ` - ${entry.lastError}` : ""}`;
}

/**
 * The daemon's outbox for one account or all, with reload and flush. A failed
 * message offers Retry (a flush of its account now, instead of at the next
 * periodic one) and Remove (out of the outbox for good, never sent); one that
 * waits for its own sender (its account sends as another now) offers Remove
 * alone, since a Retry could only be refused again, and says what would send it.
 * While open it follows the rows' states (`follow`): a message the daemon sends
 * meanwhile turns "sent" without a Refresh.
 */
export function OutboxDialog({ client, accountId, follow = 0, onClose, onError, onListed }: OutboxDialogProps) {
  const [entries, setEntries] = useState<OutboxEntryView[]>([]);
  const [inFlight, setInFlight] = useState(false);

  const read = useCallback(async () => {
    setEntries(await client.listOutbox({ accountId, includeSent: true, limit: 50 }));
    onListed?.();
  }, [client, accountId, onListed]);

  const load = useCallback(async () => {
    setInFlight(true);
    try {
      await read();
    } catch (failure) {
      onError(errorText(failure));
    } finally {
      setInFlight(false);
    }
  }, [read, onError]);

  useEffect(() => {
    void load();
    // The dialog loads once when it opens; later loads come from its buttons and `follow`.
  }, []);

  const opened = useRef(follow);
  useEffect(() => {
    if (follow === opened.current) return;
    // Quiet: the buttons stay as they are, and a daemon out of reach is reported by the
    // main window's own reload beside this one.
    read().catch(() => undefined);
  }, [follow]);

  /** Runs one request on the daemon's outbox, then shows the outbox as it is now. */
  const change = async (request: () => Promise<unknown>) => {
    setInFlight(true);
    try {
      await request();
    } catch (failure) {
      onError(errorText(failure));
    }
    await load();
  };

  const footer = (
    <div className="outbox-footer">
      <Button variant="ghost" disabled={inFlight} onClick={() => void load()}>
        Refresh
      </Button>
      <Button disabled={inFlight} onClick={() => void change(() => client.flushOutbox(accountId))}>
        <Send size={15} aria-hidden />
        Flush
      </Button>
    </div>
  );

  return (
    <ModalDialog title="Outbox" onClose={onClose} footer={footer}>
      <div className="outbox-scroll">
        {entries.length === 0 ? (
          <EmptyState compact text="Outbox is empty" />
        ) : (
          entries.map((entry) => (
            <div key={entry.id} className="outbox-card" data-testid="outbox-entry">
              <div className="outbox-card-line">
                <span className="outbox-id">{entry.id}</span>
                <span className="chip">{outboxEntryLabel(entry)}</span>
              </div>
              <p className="outbox-attempts">{outboxAttemptsLine(entry)}</p>
              {outboxRemedyText(entry) ? <p className="outbox-remedy">{outboxRemedyText(entry)}</p> : null}
              {outboxRemovable(entry) ? (
                <div className="outbox-card-actions">
                  {outboxRetryHelps(entry) ? (
                    <Button variant="secondary" disabled={inFlight} onClick={() => void change(() => client.flushOutbox(entry.accountId))}>
                      Retry
                    </Button>
                  ) : null}
                  <Button variant="ghost" disabled={inFlight} onClick={() => void change(() => client.deleteOutboxMessage(entry.id))}>
                    Remove
                  </Button>
                </div>
              ) : null}
            </div>
          ))
        )}
      </div>
    </ModalDialog>
  );
}
