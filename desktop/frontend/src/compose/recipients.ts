/**
 * The recipients of a To text. Entries are separated by commas and line
 * feeds; a comma inside a quoted display name or inside angle brackets
 * belongs to the entry, so `"Last, First" <addr>` stays one recipient.
 * A line feed always ends an entry, which keeps an unclosed quote from
 * swallowing the following lines. Addresses are not checked here.
 */
export function parseRecipients(text: string): string[] {
  const entries: string[] = [];
  let current = "";
  let quoted = false;
  let bracketed = false;
  let escaped = false;
  const finish = () => {
    const entry = current.trim();
    if (entry) entries.push(entry);
    current = "";
    quoted = false;
    bracketed = false;
    escaped = false;
  };
  for (const character of text) {
    if (character === "\n") {
      finish();
      continue;
    }
    if (escaped) {
      escaped = false;
    } else if (quoted) {
      if (character === "\\") escaped = true;
      else if (character === '"') quoted = false;
    } else if (bracketed) {
      if (character === ">") bracketed = false;
    } else if (character === '"') {
      quoted = true;
    } else if (character === "<") {
      bracketed = true;
    } else if (character === ",") {
      finish();
      continue;
    }
    current += character;
  }
  finish();
  return entries;
}

// RFC 5322 specials (and the quote itself): a display name holding one must be quoted.
const NAME_SPECIALS = /[()<>[\]:;@\\,."]/;

/**
 * One `Name <addr>` entry as a To line must carry it. The daemon shows a sender's
 * display name as it reads, so `Sales, Europe <sales@x>` would come back as two
 * recipients; such a name is quoted (with `\` before `"` and `\`). An entry that is
 * not a single name-and-address, or whose name is quoted already, stays as it is.
 */
export function quoteDisplayName(entry: string): string {
  const match = /^\s*([^<>]*?)\s*<([^<>]*)>\s*$/s.exec(entry);
  if (!match) return entry;
  const [, name, address] = match;
  if (!name || (name.length > 1 && name.startsWith('"') && name.endsWith('"'))) return entry;
  if (!NAME_SPECIALS.test(name)) return entry;
  return `"${name.replace(/["\\]/g, "\\$&")}" <${address}>`;
}
