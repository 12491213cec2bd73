import { Check, ChevronLeft, ChevronRight } from "lucide-react";
import { useState } from "react";
import { Button } from "../components/Button";
import { Input } from "../components/Input";
import { errorText, type CommandClient } from "../lib/commandClient";
import type { AccountSettingsDraft, AccountSettingsView } from "../lib/records";
import {
  WIZARD_STEPS,
  autofillFromAddress,
  newAccountDraft,
  wizardStepComplete,
  type AutofillField,
  type WizardStep,
} from "./accountDrafts";
import { CredentialFields, SaveSentCheck, SentMailboxField, ServerFields, type DraftChange } from "./AccountFields";
import { SettingsField } from "./SettingsField";
import { SettingsModal } from "./SettingsModal";
import { firstSync } from "./settingsModel";

export interface AddedAccount {
  accounts: AccountSettingsView[];
  newId: string;
  /** Empty when the first sync ran; otherwise why it did not. */
  syncText: string;
}

/** Stores a new account, then asks for its first synchronisation. A failed sync leaves the account stored. */
export async function addAccount(client: CommandClient, draft: AccountSettingsDraft): Promise<AddedAccount> {
  const accounts = await client.saveAccountSettings({ ...draft, originalId: null });
  const newId = draft.id.trim();
  return { accounts, newId, syncText: await firstSync(client, newId) };
}

export interface AddAccountWizardProps {
  client: CommandClient;
  accounts: AccountSettingsView[];
  onCancel: () => void;
  onSaved: (accounts: AccountSettingsView[], newId: string, syncText: string) => Promise<void>;
  onError: (text: string) => void;
}

/** Three steps from an e-mail address to a stored, synchronised account. */
export function AddAccountWizard({ client, accounts, onCancel, onSaved, onError }: AddAccountWizardProps) {
  const [draft, setDraft] = useState(() => newAccountDraft(accounts));
  const [typed, setTyped] = useState<ReadonlySet<AutofillField>>(() => new Set());
  const [step, setStep] = useState<WizardStep>(0);
  const [saving, setSaving] = useState(false);

  const change: DraftChange = (next, field) => {
    setDraft(next);
    if (field) setTyped((fields) => new Set(fields).add(field));
  };
  const complete = wizardStepComplete(draft, step);

  const add = async () => {
    if (!wizardStepComplete(draft, 2)) return;
    setSaving(true);
    onError("");
    try {
      const added = await addAccount(client, draft);
      await onSaved(added.accounts, added.newId, added.syncText);
    } catch (failure) {
      // A refused save keeps the wizard open on this step with its draft.
      onError(errorText(failure));
    } finally {
      setSaving(false);
    }
  };

  const footer = (
    <div className="wrenbox-wizard-footer">
      <div className="wrenbox-wizard-steps" aria-label="Wizard progress">
        {WIZARD_STEPS.map((dot) => (
          <span key={dot} className={dot === step ? "active" : dot < step ? "complete" : undefined} />
        ))}
      </div>
      <div className="wrenbox-settings-footer-actions">
        {step === 0 ? (
          <Button variant="ghost" disabled={saving} onClick={onCancel}>
            Cancel
          </Button>
        ) : (
          <Button variant="ghost" disabled={saving} onClick={() => setStep((step - 1) as WizardStep)}>
            <ChevronLeft size={16} aria-hidden />
            Back
          </Button>
        )}
        {step < 2 ? (
          <Button disabled={!complete} onClick={() => setStep((step + 1) as WizardStep)}>
            Next
            <ChevronRight size={16} aria-hidden />
          </Button>
        ) : (
          <Button disabled={!complete || saving} onClick={() => void add()}>
            {saving ? <span className="spinner" aria-hidden /> : <Check size={16} aria-hidden />}
            Add
          </Button>
        )}
      </div>
    </div>
  );

  return (
    <SettingsModal title="Add Account" onClose={onCancel} footer={footer}>
      <div className="wrenbox-wizard-body">
        <div className="wrenbox-settings-field-grid" key={step}>
          {step === 0 ? (
            <>
              <SettingsField caption="Email Address" span>
                <Input type="email" autoFocus value={draft.identity} onChange={(event) => setDraft(autofillFromAddress(draft, event.target.value, typed))} />
              </SettingsField>
              <SettingsField caption="Display Name">
                <Input value={draft.displayName} onChange={(event) => change({ ...draft, displayName: event.target.value }, "displayName")} />
              </SettingsField>
              <SettingsField caption="Account ID">
                <Input value={draft.id} onChange={(event) => change({ ...draft, id: event.target.value }, "id")} />
              </SettingsField>
            </>
          ) : step === 1 ? (
            <ServerFields draft={draft} onChange={change} autoFocus />
          ) : (
            <>
              <CredentialFields draft={draft} onChange={change} autoFocus />
              <div className="wrenbox-settings-check-row span-2">
                <SaveSentCheck draft={draft} onChange={change} />
                <SentMailboxField draft={draft} onChange={change} />
              </div>
            </>
          )}
        </div>
      </div>
    </SettingsModal>
  );
}
