import { Send } from "lucide-react";
import { useState, type FormEvent, type ReactNode } from "react";
import { Button } from "../components/Button";
import { Input, Textarea } from "../components/Input";
import { errorText, type CommandClient } from "../lib/commandClient";
import type { AccountView, SendResultView } from "../lib/records";
import { accountChoiceLabel, chooseAccountId } from "./accountChoice";
import type { ComposeDraft } from "./composeDraft";
import { ComposeTitleBar } from "./ComposeTitleBar";
import { parseRecipients } from "./recipients";

export interface ComposeFormProps {
  client: CommandClient;
  accounts: AccountView[];
  error: string | null;
  draft: ComposeDraft | null;
  initialAccountId: string | null;
  onClose: () => void;
  onSent: (result: SendResultView) => Promise<void>;
  onError: (text: string) => void;
}

function ComposeFieldRow({ label, htmlFor, children }: { label: string; htmlFor: string; children: ReactNode }) {
  return (
    <div className="compose-field-row">
      <label className="compose-field-label" htmlFor={htmlFor}>
        {label}
      </label>
      <div className="compose-field-control">{children}</div>
    </div>
  );
}

/** One plain-text message: From, To, Subject, body; Send queues it and flushes the outbox. */
export function ComposeForm({ client, accounts, error, draft, initialAccountId, onClose, onSent, onError }: ComposeFormProps) {
  const [chosenId, setChosenId] = useState("");
  const [toText, setToText] = useState(() => draft?.to.join(", ") ?? "");
  const [subject, setSubject] = useState(() => draft?.subject ?? "");
  const [body, setBody] = useState(() => draft?.body ?? "");
  const [sending, setSending] = useState(false);

  const accountId = chooseAccountId(chosenId, accounts, draft?.accountId ?? null, initialAccountId);
  const account = accounts.find((a) => a.id === accountId) ?? accounts[0];
  const recipients = parseRecipients(toText);
  const canSend = !sending && accountId !== "" && recipients.length > 0;

  const send = async (event: FormEvent) => {
    event.preventDefault();
    if (!canSend) return;
    setSending(true);
    try {
      const result = await client.enqueueSend({
        accountId,
        from: account?.identity ?? null,
        to: recipients,
        subject,
        body,
        inReplyTo: draft?.inReplyTo ?? null,
        references: draft?.references ?? [],
        flush: true,
      });
      await onSent(result);
    } catch (failure) {
      onError(errorText(failure));
    } finally {
      setSending(false);
    }
  };

  return (
    <form className="compose-form" onSubmit={(event) => void send(event)}>
      <ComposeTitleBar heading={draft?.title ?? "New message"}>
        <Button variant="ghost" size="sm" onClick={onClose}>
          Cancel
        </Button>
        <Button type="submit" size="sm" disabled={!canSend}>
          {sending ? <span className="spinner" aria-hidden /> : <Send size={14} aria-hidden />}
          Send
        </Button>
      </ComposeTitleBar>
      {error ? (
        <div className="compose-error" role="alert">
          {error}
        </div>
      ) : null}
      <div className="compose-fields">
        <ComposeFieldRow label="From" htmlFor="compose-from">
          <select id="compose-from" className="compose-select" value={accountId} onChange={(event) => setChosenId(event.target.value)}>
            {accounts.map((a) => (
              <option key={a.id} value={a.id}>
                {accountChoiceLabel(a)}
              </option>
            ))}
          </select>
        </ComposeFieldRow>
        <ComposeFieldRow label="To" htmlFor="compose-to">
          <Input id="compose-to" className="compose-input" value={toText} placeholder="name@example.com" onChange={(event) => setToText(event.target.value)} />
        </ComposeFieldRow>
        <ComposeFieldRow label="Subject" htmlFor="compose-subject">
          <Input id="compose-subject" className="compose-input" value={subject} placeholder="Subject" onChange={(event) => setSubject(event.target.value)} />
        </ComposeFieldRow>
      </div>
      <label htmlFor="compose-body" className="visually-hidden">
        Body
      </label>
      <Textarea id="compose-body" className="compose-body" value={body} placeholder="Write a plain text message..." onChange={(event) => setBody(event.target.value)} />
    </form>
  );
}
