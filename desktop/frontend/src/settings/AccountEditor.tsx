import { KeyRound, Server, User, type LucideIcon } from "lucide-react";
import type { ReactNode } from "react";
import { Input } from "../components/Input";
import type { AccountSettingsDraft } from "../lib/records";
import { withSmtp } from "./accountDrafts";
import { CredentialFields, SaveSentCheck, SentMailboxField, ServerFields } from "./AccountFields";
import { SettingsCheck, SettingsField } from "./SettingsField";

export function EditorSection({ icon: Icon, title, children }: { icon: LucideIcon; title: string; children: ReactNode }) {
  return (
    <>
      <div className="wrenbox-account-editor-header">
        <Icon size={15} aria-hidden />
        <h3>{title}</h3>
      </div>
      <div className="wrenbox-settings-field-grid">{children}</div>
    </>
  );
}

/** The selected account's settings, edited in place; the window's Save stores them. */
export function AccountEditor({ draft, onChange }: { draft: AccountSettingsDraft | null; onChange: (draft: AccountSettingsDraft) => void }) {
  if (!draft) {
    return (
      <section className="wrenbox-account-editor empty" aria-label="Account details">
        Select an account
      </section>
    );
  }
  return (
    <section className="wrenbox-account-editor" aria-label="Account details">
      <EditorSection icon={User} title="Account Details">
        <SettingsField caption="Account ID">
          <Input value={draft.id} onChange={(event) => onChange({ ...draft, id: event.target.value })} />
        </SettingsField>
        <SettingsField caption="Display Name">
          <Input value={draft.displayName} onChange={(event) => onChange({ ...draft, displayName: event.target.value })} />
        </SettingsField>
        <SettingsField caption="Email Address" span>
          <Input type="email" value={draft.identity} onChange={(event) => onChange({ ...draft, identity: event.target.value })} />
        </SettingsField>
      </EditorSection>
      <EditorSection icon={Server} title="Servers">
        <ServerFields draft={draft} onChange={onChange} />
      </EditorSection>
      <EditorSection icon={KeyRound} title="Credentials">
        <CredentialFields draft={draft} onChange={onChange} placeholder="Keep existing" />
        <div className="wrenbox-settings-check-row span-2">
          <SettingsCheck label="SMTP auth" checked={draft.smtp.requireAuth} onChange={(checked) => onChange(withSmtp(draft, "requireAuth", checked))} />
          <SaveSentCheck draft={draft} onChange={onChange} />
        </div>
        <SentMailboxField draft={draft} onChange={onChange} span />
      </EditorSection>
    </section>
  );
}
