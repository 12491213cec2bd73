import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { repairDarkText } from "./colorRepair";
import { FRAME_SANDBOX, MAIL_MARKS, buildFrameDocument } from "./frameDocument";
import { fragmentTarget } from "./frameLinks";
import { collectLinkOverlays, sameOverlays, type LinkOverlay } from "./linkOverlays";

export interface HtmlMessageFrameProps {
  html: string;
  title: string;
  onOpenLink: (url: string) => void;
  /** The reader asked for this mail's remote content. */
  remoteContent?: boolean;
}

const POLL_INTERVAL_MS = 50;
/**
 * Further checks after the first; the last one attaches whether or not a
 * document is ready, unless a new one has come and is still being parsed.
 */
const POLL_CHECKS = 20;

/** What is set up on one loaded document: measuring on its resizes and image loads. */
interface Attachment {
  document: Document;
  /** Asks for a measurement on the next animation frame. */
  remeasure: () => void;
  undo: () => void;
}

/**
 * The frame's document once it has a root element and a body; null while it
 * cannot be read, and while the frame still holds the empty document it
 * starts with: its source document comes by a navigation of its own, and
 * observers attached to the empty one would never see the mail.
 */
function readableDocument(frame: HTMLIFrameElement | null): Document | null {
  try {
    const document = frame?.contentDocument;
    if (!document || document.URL === "about:blank") return null;
    return document.documentElement && document.body ? document : null;
  } catch {
    return null;
  }
}

function contentHeight(document: Document): number {
  const root = document.documentElement;
  const body = document.body;
  return Math.max(1, Math.ceil(Math.max(root.scrollHeight, root.offsetHeight, body.scrollHeight, body.offsetHeight)));
}

/**
 * The content's own height. Mails size themselves by the viewport
 * ("height: 100%" with padding, "min-height: 100vh", a full-height table
 * with a footer below it), so measured at the frame's height their content
 * outgrows the frame, and every new frame height would grow it again. With
 * the frame collapsed for the reading the viewport takes no room: what is
 * left is the content itself. The frame's height is put back before
 * anything is drawn.
 */
function ownContentHeight(frame: HTMLIFrameElement, document: Document): number {
  const height = frame.style.height;
  frame.style.height = "0px";
  try {
    return contentHeight(document);
  } finally {
    frame.style.height = height;
  }
}

interface LinkButtonsProps {
  overlays: LinkOverlay[];
  onOpenLink: (url: string) => void;
  onGoToPlace: (href: string) => void;
}

/**
 * The buttons over a mail's links. A long newsletter has thousands: they are
 * drawn again only when they change, not each time the window around the mail is.
 */
const LinkButtons = memo(function LinkButtons({ overlays, onOpenLink, onGoToPlace }: LinkButtonsProps) {
  return overlays.map((overlay) => (
    <button
      key={overlay.id}
      type="button"
      className="html-frame-link"
      style={{ left: overlay.left, top: overlay.top, width: overlay.width, height: overlay.height }}
      aria-label={overlay.withinMail ? `Go to ${overlay.label} in this message` : `Open ${overlay.label} in browser`}
      title={overlay.withinMail ? undefined : overlay.url}
      onClick={(event) => {
        event.preventDefault();
        if (overlay.withinMail) onGoToPlace(overlay.url);
        else onOpenLink(overlay.url);
      }}
      onAuxClick={(event) => {
        if (event.button !== 1 || overlay.withinMail) return;
        event.preventDefault();
        onOpenLink(overlay.url);
      }}
    />
  ));
});

/**
 * An HTML mail in a sandboxed frame of its own that runs no script, sized to
 * its content so the message pane scrolls instead of the frame, with light
 * text where the mail's dark text would vanish, and with its web links opened
 * through buttons laid over them.
 */
export function HtmlMessageFrame({ html, title, onOpenLink, remoteContent = false }: HtmlMessageFrameProps) {
  const source = useMemo(() => {
    performance.mark(MAIL_MARKS.documentBuilt);
    return buildFrameDocument(html, remoteContent);
  }, [html, remoteContent]);
  // A mail with its remote content is loaded from an address of its own, not
  // as inline source: the desktop shell refuses every web request of an
  // inline mail document, so only the reader's choice can lift that.
  const address = useMemo(
    () => (remoteContent ? URL.createObjectURL(new Blob([source], { type: "text/html" })) : null),
    [remoteContent, source],
  );
  useEffect(
    () => () => {
      if (address) URL.revokeObjectURL(address);
    },
    [address],
  );
  // What the frame is given to load: the mail's document, one painted frame after it
  // changed. Parsing and first laying out a long mail take the page's thread for
  // seconds; begun at once, they would keep the message's header and the pane's
  // "Loading message" from showing until the mail itself does.
  const [given, setGiven] = useState<{ source: string; address: string | null } | null>(null);
  useEffect(() => {
    let timer = 0;
    const painted = requestAnimationFrame(() => {
      timer = window.setTimeout(() => setGiven({ source, address }), 0);
    });
    return () => {
      cancelAnimationFrame(painted);
      window.clearTimeout(timer);
    };
  }, [source, address]);
  const frame = useRef<HTMLIFrameElement>(null);
  const links = useRef<HTMLDivElement>(null);
  const attachment = useRef<Attachment | null>(null);
  // The mail is on its way: its document is neither measured nor given up on.
  const [loading, setLoading] = useState(true);
  const [height, setHeight] = useState(1);
  const [overlays, setOverlays] = useState<LinkOverlay[]>([]);
  // The overlays as last laid out; a measurement that finds the links where they were lays out nothing.
  const laidOverlays = useRef<LinkOverlay[]>([]);
  const layOverlays = useCallback((next: LinkOverlay[]) => {
    if (sameOverlays(laidOverlays.current, next)) return;
    laidOverlays.current = next;
    if (next.length > 0) performance.mark(MAIL_MARKS.linksLaid);
    setOverlays(next);
  }, []);
  // The caller's link handler changes with each drawing of the window; the buttons keep one that calls the latest.
  const openLinkHandler = useRef(onOpenLink);
  useLayoutEffect(() => {
    openLinkHandler.current = onOpenLink;
  });
  const openLink = useCallback((url: string) => openLinkHandler.current(url), []);

  // The mail's height, which shows it; false when there is no document to measure.
  const measureHeight = useCallback(() => {
    const element = frame.current;
    const document = readableDocument(element);
    if (!element || !document) return false;
    setHeight(ownContentHeight(element, document));
    setLoading(false);
    return true;
  }, []);

  const layLinks = useCallback(() => {
    const document = readableDocument(frame.current);
    if (document) layOverlays(collectLinkOverlays(document));
  }, [layOverlays]);

  // The place a link within the mail names, scrolled into view by a marker laid at its
  // height over the frame: the frame is as tall as the mail, so the pane around it scrolls.
  const goToPlace = useCallback((href: string) => {
    const document = readableDocument(frame.current);
    const target = document ? fragmentTarget(document, href) : null;
    const layer = links.current;
    if (!document || !target || !layer) return;
    const marker = window.document.createElement("span");
    const top = Math.max(0, Math.floor(target.getBoundingClientRect().top + (document.defaultView?.scrollY ?? 0)));
    marker.style.cssText = `position: absolute; left: 0; top: ${top}px; width: 1px; height: 1px;`;
    layer.appendChild(marker);
    marker.scrollIntoView({ block: "start" });
    marker.remove();
  }, []);

  // A document is attached to once, when it has been parsed: the readiness poll
  // and the load event both report it, and the repair and the observers would
  // otherwise run over a whole mail twice (and, begun while a long mail is still
  // being parsed, measure it again at every step of its growth).
  const attach = useCallback(() => {
    const document = readableDocument(frame.current);
    const current = attachment.current;
    if (document && current?.document === document) {
      current.remeasure();
      return;
    }
    current?.undo();
    attachment.current = null;
    if (!document) {
      measureHeight();
      return;
    }
    performance.mark(MAIL_MARKS.documentAttached);
    repairDarkText(document);
    // At most one measurement per animation frame, however many triggers fire. The
    // mail shows at its height first; the buttons over its links, thousands in a long
    // newsletter, are laid out on the frame after.
    let pending = 0;
    const trigger = () => {
      cancelAnimationFrame(pending);
      pending = requestAnimationFrame(() => {
        pending = measureHeight()
          ? requestAnimationFrame(() => {
              pending = 0;
              layLinks();
            })
          : 0;
      });
    };
    const observer = new ResizeObserver(trigger);
    observer.observe(document.documentElement);
    observer.observe(document.body);
    const loading = Array.from(document.images).filter((image) => !image.complete);
    for (const image of loading) {
      image.addEventListener("load", trigger);
      image.addEventListener("error", trigger);
    }
    trigger();
    attachment.current = {
      document,
      remeasure: trigger,
      undo: () => {
        cancelAnimationFrame(pending);
        observer.disconnect();
        for (const image of loading) {
          image.removeEventListener("load", trigger);
          image.removeEventListener("error", trigger);
        }
      },
    };
  }, [measureHeight, layLinks]);

  // The readiness poll: the load event of a fresh source document is not
  // always seen, so the document is also looked for until it is ready. The
  // document the frame holds when its source changes is the old mail's, still
  // there until the new one replaces it: attached to, its observers would
  // never see the new mail, whose load event may wait long for a slow image.
  // The new mail's document is attached to once it is parsed, however long a
  // long mail takes for that.
  useEffect(() => {
    setHeight(1);
    layOverlays([]);
    setLoading(true);
    if (!given) return undefined;
    const previous = readableDocument(frame.current);
    let further = 0;
    let timer = window.setTimeout(function check() {
      const document = readableDocument(frame.current);
      const fresh = document !== null && document !== previous;
      if (fresh && document.readyState !== "loading") {
        attach();
        return;
      }
      if (!fresh && further >= POLL_CHECKS) {
        // No new document came: attach to what there is, and stop saying the mail is on its way.
        attach();
        setLoading(false);
        return;
      }
      further += 1;
      timer = window.setTimeout(check, POLL_INTERVAL_MS);
    }, 0);
    return () => window.clearTimeout(timer);
  }, [given, attach, layOverlays]);

  useEffect(
    () => () => {
      attachment.current?.undo();
      attachment.current = null;
    },
    [],
  );

  return (
    <>
      {loading ? (
        <div className="conversation-loading html-frame-loading" role="status">
          <span className="spinner" aria-hidden />
          Loading message
        </div>
      ) : null}
      <div className="html-frame" style={{ height }}>
        <iframe
          ref={frame}
          className="wrenbox-html-message-frame"
          title={title}
          sandbox={FRAME_SANDBOX}
          referrerPolicy="no-referrer"
          srcDoc={given && !given.address ? given.source : undefined}
          src={given?.address ?? undefined}
          style={{ height }}
          onLoad={attach}
        />
        <div ref={links} className="html-frame-links">
          <LinkButtons overlays={overlays} onOpenLink={openLink} onGoToPlace={goToPlace} />
        </div>
      </div>
    </>
  );
}
