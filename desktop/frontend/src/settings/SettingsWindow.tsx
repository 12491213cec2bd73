import { WindowControls } from "../components/WindowControls";
import { dragRegionProps, startWindowDrag } from "../components/windowChrome";

/** The settings window's root. Its panes are still to come; the frame and chrome are in place. */
export function SettingsWindow() {
  return (
    <div className="wrenbox-settings-shell">
      <aside className="wrenbox-settings-sidebar" {...dragRegionProps} onMouseDown={startWindowDrag}>
        <span className="wrenbox-settings-wordmark">РэнБокс</span>
      </aside>
      <main className="wrenbox-settings-main">
        <header className="wrenbox-settings-topbar" {...dragRegionProps} onMouseDown={startWindowDrag}>
          <h1>Settings</h1>
          <span className="header-spacer" />
          <WindowControls />
        </header>
        <div className="wrenbox-settings-pane">Settings are not available in this build yet.</div>
      </main>
    </div>
  );
}
