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

/** A value of the query after the first "?" of the page address's hash, or null. */
export function hashQueryValue(key: string, hash: string = window.location.hash): string | null {
  const start = hash.indexOf("?");
  if (start < 0) return null;
  return new URLSearchParams(hash.slice(start + 1)).get(key);
}

function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((entry): entry is string => typeof entry === "string") : [];
}

function textOr<T>(value: unknown, fallback: T): string | T {
  return typeof value === "string" ? value : fallback;
}

function nonBlank(value: unknown): string | null {
  return typeof value === "string" && value.trim() ? value : null;
}

/** A stored draft as a `ComposeDraft`, each field taken only when it has the right type. */
export function normalizeDraft(value: unknown): ComposeDraft | null {
  if (value === null || typeof value !== "object") return null;
  const record = value as Record<string, unknown>;
  return {
    accountId: textOr(record.accountId, null),
    to: texts(record.to),
    subject: textOr(record.subject, ""),
    body: textOr(record.body, ""),
    title: nonBlank(record.title) ?? "New message",
    inReplyTo: nonBlank(record.inReplyTo),
    references: texts(record.references),
  };
}

/**
 * Takes the draft that the page address names out of local storage. The
 * entry is removed whatever it holds, so a bad entry does not linger.
 */
export function takeDraft(hash: string = window.location.hash, storage: Storage = localStorage): ComposeDraft | null {
  const draftId = hashQueryValue("draftId", hash);
  if (!draftId) return null;
  const key = DRAFT_KEY_PREFIX + draftId;
  const text = storage.getItem(key);
  storage.removeItem(key);
  if (text === null) return null;
  try {
    return normalizeDraft(JSON.parse(text));
  } catch {
    return null;
  }
}
