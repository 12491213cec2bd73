import { Archive, Clock, FileText, Inbox, Send, Trash2, type LucideIcon } from "lucide-react";
import type { MailboxView } from "../lib/records";

const RULES: Array<[string[], LucideIcon]> = [
  [["sent"], Send],
  [["draft"], FileText],
  [["archive"], Archive],
  [["trash", "deleted"], Trash2],
  [["snooze"], Clock],
];

/** The picture of a mailbox, from the first word its use, name or path contains. */
export function mailboxIcon(mailbox: Pick<MailboxView, "specialUsage" | "name" | "path">): LucideIcon {
  const text = `${mailbox.specialUsage} ${mailbox.name} ${mailbox.path}`.toLowerCase();
  return RULES.find(([words]) => words.some((word) => text.includes(word)))?.[1] ?? Inbox;
}
