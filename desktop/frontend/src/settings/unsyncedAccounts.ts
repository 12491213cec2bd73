// The accounts whose first sync failed and has not run since. They are kept in the page's
// local storage, which every window of the program shares: a correction saved in a settings
// window opened after the one that added the account is synced as well.

export const UNSYNCED_ACCOUNTS_KEY = "wrenbox-unsynced-accounts";

export type AccountStorage = Pick<Storage, "getItem" | "setItem" | "removeItem">;

/** The page's local storage; none outside a browser. */
export function pageStorage(): AccountStorage | null {
  return typeof localStorage === "undefined" ? null : localStorage;
}

export function unsyncedAccountIds(storage: AccountStorage | null): string[] {
  try {
    const stored: unknown = JSON.parse(storage?.getItem(UNSYNCED_ACCOUNTS_KEY) ?? "[]");
    return Array.isArray(stored) ? stored.filter((id): id is string => typeof id === "string") : [];
  } catch {
    return [];
  }
}

/**
 * Records how an account's first sync ended: `previousId` is the id it was stored under
 * before the save (the same id but for a rename), `id` the one it has now. A removed
 * account counts as synced: nothing waits for it any more.
 */
export function recordFirstSync(storage: AccountStorage | null, previousId: string, id: string, synced: boolean): void {
  const others = unsyncedAccountIds(storage).filter((unsynced) => unsynced !== previousId && unsynced !== id);
  const ids = synced ? others : [...others, id];
  try {
    if (ids.length > 0) storage?.setItem(UNSYNCED_ACCOUNTS_KEY, JSON.stringify(ids));
    else storage?.removeItem(UNSYNCED_ACCOUNTS_KEY);
  } catch {
    // A storage that refuses the entry costs only the sync of a later correction, which
    // the daemon's periodic pass then makes.
  }
}
