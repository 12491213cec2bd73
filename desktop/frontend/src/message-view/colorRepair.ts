// Making mail written for a white background readable on the dark one behind
// the transparent message frame: dark text that sits on no opaque background,
// or on a dark one, is lightened. Dark text on a light background stays.

export interface Rgba {
  red: number;
  green: number;
  blue: number;
  alpha: number;
}

export const REPAIR_MARK = "data-wrenbox-color-repair";
export const REPAIRED_TEXT_COLOR = "rgb(250, 245, 255)";

/** Text darker than this is repaired. */
const DARK_TEXT_LUMINANCE = 0.08;
/** A background at least this bright keeps dark text as it is. */
const LIGHT_BACKGROUND_LUMINANCE = 0.2;
/** Colours more transparent than this count as absent. */
const OPAQUE_ALPHA = 0.5;

const SKIPPED_PARENTS = new Set(["SCRIPT", "STYLE", "TITLE", "NOSCRIPT"]);
const HTML_NAMESPACE = "http://www.w3.org/1999/xhtml";

function clamp(value: number, low: number, high: number): number {
  return Math.min(high, Math.max(low, value));
}

function channel(piece: string): number | null {
  const value = Number.parseFloat(piece);
  if (Number.isNaN(value)) return null;
  return clamp(piece.endsWith("%") ? (value * 255) / 100 : value, 0, 255);
}

function alphaOf(piece: string | undefined): number | null {
  if (piece === undefined) return 1;
  const value = Number.parseFloat(piece);
  if (Number.isNaN(value)) return null;
  return clamp(piece.endsWith("%") ? value / 100 : value, 0, 1);
}

/** A computed colour ("rgb(...)", "rgba(...)" or "transparent"), or null when it is of another form. */
export function parseCssColor(text: string): Rgba | null {
  const trimmed = text.trim();
  if (trimmed.toLowerCase() === "transparent") return { red: 0, green: 0, blue: 0, alpha: 0 };
  const match = /^rgba?\((.*)\)$/i.exec(trimmed);
  if (!match) return null;
  const pieces = match[1].split(/\s*[,/]\s*|\s+/).filter((piece) => piece !== "");
  if (pieces.length < 3) return null;
  const [red, green, blue] = pieces.slice(0, 3).map(channel);
  const alpha = alphaOf(pieces[3]);
  if (red === null || green === null || blue === null || alpha === null) return null;
  return { red, green, blue, alpha };
}

function linear(value: number): number {
  const c = value / 255;
  return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
}

/** Relative luminance as the WCAG 2.0 contrast rules define it, 0 (black) to 1 (white). */
export function relativeLuminance(color: Pick<Rgba, "red" | "green" | "blue">): number {
  return 0.2126 * linear(color.red) + 0.7152 * linear(color.green) + 0.0722 * linear(color.blue);
}

/**
 * The computed colours of a document's elements, each element's read once: a
 * mail's text nodes share their parents, and its elements share their
 * ancestors, whose backgrounds every text node below them would otherwise
 * read again. A long newsletter has tens of thousands of text nodes.
 */
class ColorReader {
  private readonly styles = new Map<Element, CSSStyleDeclaration>();
  private readonly backgrounds = new Map<Element, Rgba | null>();

  constructor(private readonly view: Window) {}

  private style(element: Element): CSSStyleDeclaration {
    let style = this.styles.get(element);
    if (!style) {
      style = this.view.getComputedStyle(element);
      this.styles.set(element, style);
    }
    return style;
  }

  textColor(element: Element): Rgba | null {
    return parseCssColor(this.style(element).color);
  }

  /** The first background of the element or its ancestors that is opaque enough to matter. */
  effectiveBackground(element: Element): Rgba | null {
    // Up to the first element whose answer is known or whose own background counts;
    // every element passed on the way has that same answer.
    const passed: Element[] = [];
    let background: Rgba | null = null;
    for (let current: Element | null = element; current; current = current.parentElement) {
      const known = this.backgrounds.get(current);
      if (known !== undefined) {
        background = known;
        break;
      }
      passed.push(current);
      const own = parseCssColor(this.style(current).backgroundColor);
      if (own && own.alpha >= OPAQUE_ALPHA) {
        background = own;
        break;
      }
    }
    for (const current of passed) this.backgrounds.set(current, background);
    return background;
  }
}

function needsRepair(parent: Element, colors: ColorReader): boolean {
  if (parent.namespaceURI !== HTML_NAMESPACE || parent.closest(`[${REPAIR_MARK}]`)) return false;
  const color = colors.textColor(parent);
  if (!color || color.alpha < OPAQUE_ALPHA || relativeLuminance(color) > DARK_TEXT_LUMINANCE) return false;
  const background = colors.effectiveBackground(parent);
  return !background || relativeLuminance(background) < LIGHT_BACKGROUND_LUMINANCE;
}

function visibleTextNodes(body: HTMLElement): Text[] {
  const nodes: Text[] = [];
  const walker = body.ownerDocument.createTreeWalker(body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node as Text;
    if (!text.data.trim()) continue;
    let skipped = false;
    for (let parent = text.parentElement; parent && !skipped; parent = parent.parentElement) {
      skipped = SKIPPED_PARENTS.has(parent.tagName.toUpperCase());
    }
    if (!skipped) nodes.push(text);
  }
  return nodes;
}

/**
 * Wraps every dark, unreadable text node of the document in a marked span
 * with a light colour. The mark makes a second run change nothing.
 */
export function repairDarkText(document: Document): number {
  const view = document.defaultView;
  const body = document.body;
  if (!view || !body) return 0;
  // Collect first: wrapping while walking would move the walker.
  const colors = new ColorReader(view);
  const repaired = visibleTextNodes(body).filter((text) => text.parentElement && needsRepair(text.parentElement, colors));
  for (const text of repaired) {
    const span = document.createElement("span");
    span.setAttribute(REPAIR_MARK, "true");
    span.style.setProperty("color", REPAIRED_TEXT_COLOR, "important");
    text.replaceWith(span);
    span.appendChild(text);
  }
  return repaired.length;
}
