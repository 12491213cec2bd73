import { WindowControls } from "../components/WindowControls";
import { dragRegionProps, startWindowDrag } from "../components/windowChrome";

/** The compose window's root. The form itself is still to come; the title bar and chrome are in place. */
export function ComposeWindow() {
  return (
    <div className="wrenbox-shell wrenbox-compose-window compose-window">
      <header className="wrenbox-compose-titlebar" {...dragRegionProps} onMouseDown={startWindowDrag}>
        <h1 className="compose-heading">New message</h1>
        <span className="header-spacer" />
        <WindowControls />
      </header>
      <div className="compose-placeholder">Composing is not available in this build yet.</div>
    </div>
  );
}
