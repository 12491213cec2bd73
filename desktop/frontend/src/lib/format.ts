// Small display helpers shared by the thread list and the message views.

/** The display name of a From text: the part before "<addr>", unquoted. */
export function senderName(from: string | null | undefined): string {
  const trimmed = (from ?? "").trim();
  let candidate = "";
  const lt = trimmed.indexOf("<");
  if (lt >= 0 && trimmed.endsWith(">")) candidate = trimmed.slice(0, lt).trimEnd();
  if (!candidate) candidate = trimmed || "Unknown";
  if (candidate.startsWith('"')) candidate = candidate.slice(1);
  if (candidate.endsWith('"')) candidate = candidate.slice(0, -1);
  return candidate;
}

/** The "<addr>" part of a From text, brackets included; empty when none. */
export function senderAddress(from: string | null | undefined): string {
  const match = /<[^>]+>/.exec(from ?? "");
  return match ? match[0] : "";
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
