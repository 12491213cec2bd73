// The account form's fields, shared by the account editor and the wizard's steps.
import { Input } from "../components/Input";
import type { AccountSettingsDraft } from "../lib/records";
import { portFromInput, withImap, withPassword, withSmtp, type AutofillField } from "./accountDrafts";
import { PasswordSourceControl } from "./PasswordSourceControl";
import { SettingsCheck, SettingsField } from "./SettingsField";

/** A changed draft, with the wizard-filled field the user typed into, if it was one. */
export type DraftChange = (draft: AccountSettingsDraft, typed?: AutofillField) => void;

export interface FieldsProps {
  draft: AccountSettingsDraft;
  onChange: DraftChange;
  autoFocus?: boolean;
}

const SECURITY_OPTIONS = [
  { value: "tls", label: "TLS" },
  { value: "startTls", label: "STARTTLS" },
  { value: "auto", label: "Auto" },
  { value: "none", label: "None" },
];

function PortInput({ caption, value, onChange }: { caption: string; value: number; onChange: (port: number) => void }) {
  return (
    <SettingsField caption={caption}>
      <Input type="number" min={1} max={65535} value={value} onChange={(event) => onChange(portFromInput(event.target.value))} />
    </SettingsField>
  );
}

/** Host, port and security of both servers. */
export function ServerFields({ draft, onChange, autoFocus }: FieldsProps) {
  return (
    <>
      <SettingsField caption="IMAP Host" span>
        <Input autoFocus={autoFocus} value={draft.imap.serverHostname} onChange={(event) => onChange(withImap(draft, "serverHostname", event.target.value), "imapHost")} />
      </SettingsField>
      <PortInput caption="IMAP Port" value={draft.imap.serverPort} onChange={(port) => onChange(withImap(draft, "serverPort", port))} />
      <div className="wrenbox-settings-check-row">
        <SettingsCheck label="TLS" checked={draft.imap.useTls} onChange={(checked) => onChange(withImap(draft, "useTls", checked))} />
        <SettingsCheck label="STARTTLS" checked={draft.imap.useStarttls} onChange={(checked) => onChange(withImap(draft, "useStarttls", checked))} />
      </div>
      <SettingsField caption="SMTP Host" span>
        <Input value={draft.smtp.serverHostname} onChange={(event) => onChange(withSmtp(draft, "serverHostname", event.target.value), "smtpHost")} />
      </SettingsField>
      <PortInput caption="SMTP Port" value={draft.smtp.serverPort} onChange={(port) => onChange(withSmtp(draft, "serverPort", port))} />
      <SettingsField caption="SMTP Security">
        <select className="wrenbox-settings-select" value={draft.smtp.security} onChange={(event) => onChange(withSmtp(draft, "security", event.target.value))}>
          {SECURITY_OPTIONS.map((option) => (
            <option key={option.value} value={option.value}>
              {option.label}
            </option>
          ))}
        </select>
      </SettingsField>
    </>
  );
}

/** The two user names, the password source and the password or command. */
export function CredentialFields({ draft, onChange, autoFocus, placeholder }: FieldsProps & { placeholder?: string }) {
  const command = draft.password.source === "command";
  return (
    <>
      <SettingsField caption="IMAP Username">
        <Input autoFocus={autoFocus} value={draft.imap.serverUsername} onChange={(event) => onChange(withImap(draft, "serverUsername", event.target.value), "imapUser")} />
      </SettingsField>
      <SettingsField caption="SMTP Username">
        <Input value={draft.smtp.serverUsername} onChange={(event) => onChange(withSmtp(draft, "serverUsername", event.target.value), "smtpUser")} />
      </SettingsField>
      <SettingsField caption="Password Source" group>
        <PasswordSourceControl source={draft.password.source} onChange={(source) => onChange(withPassword(draft, "source", source))} />
      </SettingsField>
      <SettingsField caption={command ? "Command" : "Password"}>
        <Input
          type={draft.password.source === "raw" ? "password" : "text"}
          value={draft.password.value}
          placeholder={placeholder}
          autoComplete="off"
          onChange={(event) => onChange(withPassword(draft, "value", event.target.value))}
        />
      </SettingsField>
    </>
  );
}

export function SaveSentCheck({ draft, onChange }: FieldsProps) {
  return <SettingsCheck label="Save sent mail" checked={draft.smtp.saveSent} onChange={(checked) => onChange(withSmtp(draft, "saveSent", checked))} />;
}

export function SentMailboxField({ draft, onChange, span }: FieldsProps & { span?: boolean }) {
  return (
    <SettingsField caption="Sent Mailbox" span={span}>
      <Input value={draft.smtp.sentMailbox} placeholder="Auto" onChange={(event) => onChange(withSmtp(draft, "sentMailbox", event.target.value))} />
    </SettingsField>
  );
}
