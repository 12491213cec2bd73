import type { ReactNode } from "react";
import { WindowControls } from "../components/WindowControls";
import { dragRegionProps, startWindowDrag } from "../components/windowChrome";

/** The compose window's own title bar: heading at the left, actions and window controls at the right. */
export function ComposeTitleBar({ heading, children }: { heading: string; children?: ReactNode }) {
  return (
    <header className="wrenbox-compose-titlebar" {...dragRegionProps} onMouseDown={startWindowDrag}>
      <h1 className="compose-heading">{heading}</h1>
      <span className="header-spacer" />
      <div className="compose-actions">{children}</div>
      <WindowControls />
    </header>
  );
}
