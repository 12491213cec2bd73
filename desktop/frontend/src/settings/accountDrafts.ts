// The account form's rules: drafts from stored accounts and for new ones, the
// comparisons that enable Save, ports typed as text, the wizard's steps and
// what it fills in from an e-mail address. The native side checks and trims
// everything; these rules only decide what the page shows and enables.
import type {
  AccountSettingsDraft,
  AccountSettingsView,
  ImapSettingsDraft,
  PasswordSettingsDraft,
  SmtpSettingsDraft,
} from "../lib/records";

export type PasswordSource = "raw" | "command";

/** The editable form of a stored account; the password value starts empty, which keeps the stored one. */
export function draftFromView(view: AccountSettingsView): AccountSettingsDraft {
  const { imap, smtp } = view;
  return {
    originalId: view.id,
    id: view.id,
    displayName: view.displayName,
    identity: view.identity,
    imap: {
      serverHostname: imap.serverHostname,
      serverUsername: imap.serverUsername,
      serverPort: imap.serverPort,
      useTls: imap.useTls,
      useStarttls: imap.useStarttls,
    },
    smtp: {
      serverHostname: smtp.serverHostname,
      serverUsername: smtp.serverUsername,
      serverPort: smtp.serverPort,
      security: smtp.security,
      requireAuth: smtp.requireAuth,
      saveSent: smtp.saveSent,
      sentMailbox: smtp.sentMailbox,
    },
    password: { source: imap.passwordSource || smtp.passwordSource || "raw", value: "" },
  };
}

const IMAP_KEYS: Array<keyof ImapSettingsDraft> = ["serverHostname", "serverUsername", "serverPort", "useTls", "useStarttls"];
const SMTP_KEYS: Array<keyof SmtpSettingsDraft> = ["serverHostname", "serverUsername", "serverPort", "security", "requireAuth", "saveSent", "sentMailbox"];

/** Whether two drafts hold the same values; texts compare exactly, untrimmed. */
export function draftsEqual(a: AccountSettingsDraft, b: AccountSettingsDraft): boolean {
  return (
    (a.originalId ?? null) === (b.originalId ?? null) &&
    a.id === b.id &&
    a.displayName === b.displayName &&
    a.identity === b.identity &&
    IMAP_KEYS.every((key) => a.imap[key] === b.imap[key]) &&
    SMTP_KEYS.every((key) => a.smtp[key] === b.smtp[key]) &&
    a.password.source === b.password.source &&
    a.password.value === b.password.value
  );
}

const SLUG_LENGTH = 42;

/** Lower case letters and digits joined by single hyphens, at most 42 characters; "account" when nothing is left. */
export function accountSlug(text: string): string {
  const slug = text
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, SLUG_LENGTH);
  return slug || "account";
}

/** A blank account with the first free "account-N" id and the usual ports of TLS servers. */
export function newAccountDraft(accounts: readonly Pick<AccountSettingsView, "id">[]): AccountSettingsDraft {
  let n = accounts.length + 1;
  while (accounts.some((account) => account.id === `account-${n}`)) n += 1;
  return {
    originalId: null,
    id: `account-${n}`,
    displayName: "",
    identity: "",
    imap: { serverHostname: "", serverUsername: "", serverPort: 993, useTls: true, useStarttls: false },
    smtp: { serverHostname: "", serverUsername: "", serverPort: 465, security: "tls", requireAuth: true, saveSent: true, sentMailbox: "Sent" },
    password: { source: "raw", value: "" },
  };
}

const MAX_PORT = 65535;

/** The port a port field's text stands for: its leading whole number held to 0..65535, 0 for none. */
export function portFromInput(text: string): number {
  const match = /^\s*([+-]?\d+)/.exec(text);
  if (!match) return 0;
  return Math.min(MAX_PORT, Math.max(0, Number.parseInt(match[1], 10)));
}

/** "team_lead-ops" becomes "Team Lead Ops". */
export function displayNameFromLocalPart(text: string): string {
  return text
    .split(/[._-]+/)
    .filter((piece) => piece !== "")
    .map((piece) => piece.charAt(0).toUpperCase() + piece.slice(1))
    .join(" ");
}

export type WizardStep = 0 | 1 | 2;
export const WIZARD_STEPS: WizardStep[] = [0, 1, 2];

/** Whether the wizard may leave a step: the fields it cannot do without are filled. */
export function wizardStepComplete(draft: AccountSettingsDraft, step: number): boolean {
  const filled = (text: string) => text.trim() !== "";
  if (step === 0) return filled(draft.id) && filled(draft.identity);
  if (step === 1) {
    return filled(draft.imap.serverHostname) && filled(draft.smtp.serverHostname) && draft.imap.serverPort > 0 && draft.smtp.serverPort > 0;
  }
  return filled(draft.imap.serverUsername) && filled(draft.smtp.serverUsername) && draft.password.value !== "";
}

/** The fields the wizard fills in from the address. */
export type AutofillField = "id" | "displayName" | "imapHost" | "smtpHost" | "imapUser" | "smtpUser";

const GENERATED_ID = /^account-\d+$/;

function currentValue(draft: AccountSettingsDraft, field: AutofillField): string {
  switch (field) {
    case "id":
      return draft.id;
    case "displayName":
      return draft.displayName;
    case "imapHost":
      return draft.imap.serverHostname;
    case "smtpHost":
      return draft.smtp.serverHostname;
    case "imapUser":
      return draft.imap.serverUsername;
    case "smtpUser":
      return draft.smtp.serverUsername;
  }
}

/**
 * The wizard's draft after the address field changed to `text`. Each derived
 * field follows the address until the user types into it; a field the user
 * typed into keeps its value unless it is empty (and an id also while it
 * still has the generated "account-N" form).
 */
export function autofillFromAddress(draft: AccountSettingsDraft, text: string, typed: ReadonlySet<AutofillField>): AccountSettingsDraft {
  const trimmed = text.trim();
  const at = trimmed.indexOf("@");
  const local = at < 0 ? trimmed : trimmed.slice(0, at);
  const domain = at < 0 ? "" : trimmed.slice(at + 1).split("@")[0];
  const host = domain ? `mail.${domain}` : "";
  const derived: Record<AutofillField, string> = {
    id: accountSlug(local || trimmed || draft.id),
    displayName: displayNameFromLocalPart(local),
    imapHost: host,
    smtpHost: host,
    imapUser: trimmed,
    smtpUser: trimmed,
  };
  const take = (field: AutofillField): string => {
    const value = currentValue(draft, field);
    const replaceable = !typed.has(field) || value === "" || (field === "id" && GENERATED_ID.test(value));
    return replaceable ? derived[field] : value;
  };
  return {
    ...draft,
    identity: text,
    id: take("id"),
    displayName: take("displayName"),
    imap: { ...draft.imap, serverHostname: take("imapHost"), serverUsername: take("imapUser") },
    smtp: { ...draft.smtp, serverHostname: take("smtpHost"), serverUsername: take("smtpUser") },
  };
}

export function withImap<K extends keyof ImapSettingsDraft>(draft: AccountSettingsDraft, key: K, value: ImapSettingsDraft[K]): AccountSettingsDraft {
  return { ...draft, imap: { ...draft.imap, [key]: value } };
}

export function withSmtp<K extends keyof SmtpSettingsDraft>(draft: AccountSettingsDraft, key: K, value: SmtpSettingsDraft[K]): AccountSettingsDraft {
  return { ...draft, smtp: { ...draft.smtp, [key]: value } };
}

export function withPassword<K extends keyof PasswordSettingsDraft>(draft: AccountSettingsDraft, key: K, value: PasswordSettingsDraft[K]): AccountSettingsDraft {
  return { ...draft, password: { ...draft.password, [key]: value } };
}
