// Reading mail addresses out of From texts. A display name may hold anything, angle
// brackets included (`"<b>News</b> Desk" <news@example.net>`), so the address is never
// simply the first bracketed text: it is the addr-spec that the address-list grammar
// gives, with quoted strings, comments, groups and angle brackets each taken for what
// they are.

/** One mailbox of an address list: its display name (may be empty) and its address. */
export interface Mailbox {
  name: string;
  address: string;
}

interface Scan {
  text: string;
  at: number;
}

/** Skips a quoted string starting at its opening quote; returns its content, escapes undone. */
function quotedString(scan: Scan): string {
  let content = "";
  scan.at += 1;
  while (scan.at < scan.text.length) {
    const character = scan.text[scan.at++];
    if (character === '"') return content;
    content += character === "\\" && scan.at < scan.text.length ? scan.text[scan.at++] : character;
  }
  return content;
}

/** Skips a comment starting at its opening parenthesis; comments nest. */
function comment(scan: Scan): void {
  let depth = 0;
  while (scan.at < scan.text.length) {
    const character = scan.text[scan.at++];
    if (character === "\\") scan.at += 1;
    else if (character === "(") depth += 1;
    else if (character === ")" && --depth === 0) return;
  }
}

/** The text inside angle brackets starting at "<", without a source route ("@a,@b:"). */
function angleAddress(scan: Scan): string {
  const end = scan.text.indexOf(">", scan.at);
  const inside = scan.text.slice(scan.at + 1, end < 0 ? undefined : end);
  scan.at = end < 0 ? scan.text.length : end + 1;
  const route = /^\s*@[^:]*:/.exec(inside);
  return (route ? inside.slice(route[0].length) : inside).trim();
}

// An addr-spec standing alone: a name without an address (or a quote left open) is none.
const BARE_ADDRESS = /^[^\s<>@]+@[^\s<>@]+$/;

/**
 * The mailboxes of an address-list header value (To, From, Cc ...), in order. A mailbox
 * is a name and an angle-bracketed address, or a bare address; a group's name is set
 * aside and its members listed. Nothing throws: an entry without an address (a bare name,
 * a quote left open) is left out.
 */
export function parseAddressList(text: string): Mailbox[] {
  const mailboxes: Mailbox[] = [];
  const scan: Scan = { text, at: 0 };
  let phrase = "";
  let bracketed: string | null = null;
  const finish = () => {
    const words = phrase.replace(/\s+/g, " ").trim();
    if (bracketed !== null) {
      if (bracketed) mailboxes.push({ name: words, address: bracketed });
    } else if (BARE_ADDRESS.test(words)) {
      mailboxes.push({ name: "", address: words });
    }
    phrase = "";
    bracketed = null;
  };
  while (scan.at < text.length) {
    const character = text[scan.at];
    if (character === '"') phrase += quotedString(scan);
    else if (character === "(") comment(scan);
    else if (character === "<") bracketed = angleAddress(scan);
    else {
      scan.at += 1;
      if (character === "," || character === ";") finish();
      else if (character === ":") phrase = "";
      else if (bracketed === null) phrase += character;
    }
  }
  finish();
  return mailboxes;
}

/**
 * The first mailbox of a From text as the daemon writes it: each mailbox its decoded
 * name, unquoted, then its address in angle brackets, joined by ", ". The name is read
 * as it stands, whatever it holds, so the address is the bracketed text that ends the
 * first entry, not the first bracketed text. A text not of that form is its own name.
 */
export function firstSender(from: string): Mailbox {
  const trimmed = from.trim();
  let end = -1;
  for (let i = trimmed.indexOf(">"); i >= 0; i = trimmed.indexOf(">", i + 1)) {
    if (i === trimmed.length - 1 || trimmed[i + 1] === ",") {
      end = i;
      break;
    }
  }
  const open = end < 0 ? -1 : trimmed.lastIndexOf("<", end);
  if (open < 0 || end - open < 2) return { name: trimmed, address: "" };
  return { name: trimmed.slice(0, open).trimEnd(), address: trimmed.slice(open + 1, end) };
}
