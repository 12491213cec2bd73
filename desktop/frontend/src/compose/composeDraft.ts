// The prepared message a main window hands to a new compose window through
// the page's local storage, which all windows of the program share.

export interface ComposeDraft {
  accountId: string | null;
  to: string[];
  subject: string;
  body: string;
  title: string;
  inReplyTo: string | null;
  references: string[];
}

export const DRAFT_KEY_PREFIX = "wrenbox-compose-draft:";

/** Eight (or `length`) base-36 characters from a random fraction. */
export function randomBase36(length: number, random: () => number = Math.random): string {
  const digits = random().toString(36).split(".")[1] ?? "";
  return digits.padEnd(length, "0").slice(0, length);
}

export function storeDraft(draft: ComposeDraft, storage: Storage = localStorage): string {
  const id = `${Date.now()}-${randomBase36(8)}`;
  const ordered: ComposeDraft = {
    accountId: draft.accountId,
    to: draft.to,
    subject: draft.subject,
    body: draft.body,
    title: draft.title,
    inReplyTo: draft.inReplyTo,
    references: draft.references,
  };
  storage.setItem(DRAFT_KEY_PREFIX + id, JSON.stringify(ordered));
  return id;
}

export function discardDraft(draftId: string, storage: Storage = localStorage): void {
  storage.removeItem(DRAFT_KEY_PREFIX + draftId);
}

/** "index.html#/compose", with a form-encoded query of the values that are present. */
export function composeWindowAddress(accountId: string | null | undefined, draftId: string | null | undefined): string {
  const query = new URLSearchParams();
  if (accountId) query.set("accountId", accountId);
  if (draftId) query.set("draftId", draftId);
  const text = query.toString();
  return text ? `index.html#/compose?${text}` : "index.html#/compose";
}

export function composeWindowLabel(): string {
  return `compose-${Date.now()}-${randomBase36(6)}`;
}
