// Small display helpers shared by the thread list and the message views.
import { firstSender, parseAddressList } from "./addressList";

/**
 * The display name of a From text: the name of its first mailbox, unquoted; the whole
 * text when it has no name, "Unknown" when it is empty.
 */
export function senderName(from: string | null | undefined): string {
  const trimmed = (from ?? "").trim();
  let candidate = firstSender(trimmed).name || trimmed || "Unknown";
  if (candidate.startsWith('"')) candidate = candidate.slice(1);
  if (candidate.endsWith('"')) candidate = candidate.slice(0, -1);
  return candidate;
}

/**
 * The address of the first sender in angle brackets; empty when none. It is read from
 * the message's own From header (`fromHeader`, as the message gives it) when that holds
 * one, else from the daemon's From text.
 */
export function senderAddress(from: string | null | undefined, fromHeader?: string | null): string {
  const address = (fromHeader ? parseAddressList(fromHeader)[0]?.address : undefined) || firstSender(from ?? "").address;
  return address ? `<${address}>` : "";
}

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/** A short local date for a Unix time: time of day today, else "Yesterday" or month and day. */
export function formatMessageDate(timestamp: number | null | undefined, now: Date = new Date()): string {
  if (!timestamp) return "";
  const moment = new Date(timestamp * 1000);
  if (sameDay(moment, now)) return moment.toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" });
  if (moment.getFullYear() !== now.getFullYear()) {
    return moment.toLocaleDateString(undefined, { month: "short", day: "numeric", year: "numeric" });
  }
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameDay(moment, yesterday)) return "Yesterday";
  return moment.toLocaleDateString(undefined, { month: "short", day: "numeric" });
}
