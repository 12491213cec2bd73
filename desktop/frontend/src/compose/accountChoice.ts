import type { AccountView } from "../lib/records";

/**
 * The account a compose form sends from: the user's choice while it exists,
 * else the draft's or the address's account when it is loaded, else the
 * first account; empty with no accounts.
 */
export function chooseAccountId(
  current: string,
  accounts: readonly AccountView[],
  draftAccountId: string | null,
  addressAccountId: string | null,
): string {
  const known = (id: string | null) => !!id && accounts.some((account) => account.id === id);
  if (known(current)) return current;
  const candidate = draftAccountId ?? addressAccountId;
  if (known(candidate)) return candidate!;
  return accounts[0]?.id ?? "";
}

export function accountChoiceLabel(account: AccountView): string {
  return `${account.displayName || account.id} (${account.identity})`;
}
