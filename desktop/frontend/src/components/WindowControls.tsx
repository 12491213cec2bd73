import { Minus, Square, X } from "lucide-react";
import { currentWindowAction, type WindowAction } from "../lib/shell";
import { Button } from "./Button";

function run(action: WindowAction) {
  // A refused or failed control changes nothing and shows nothing.
  currentWindowAction(action).catch(() => undefined);
}

/** Minimise, maximise and close; shown only under the Linux root mark. */
export function WindowControls() {
  return (
    <div className="wrenbox-linux-window-controls">
      <Button variant="ghost" size="icon" className="window-control" aria-label="Minimize window" title="Minimize" onClick={() => run("minimize")}>
        <Minus size={16} />
      </Button>
      <Button variant="ghost" size="icon" className="window-control" aria-label="Toggle maximize window" title="Maximize or restore" onClick={() => run("toggle_maximize")}>
        <Square size={14} />
      </Button>
      <Button variant="ghost" size="icon" className="window-control window-control--close" aria-label="Close window" title="Close" onClick={() => run("close")}>
        <X size={16} />
      </Button>
    </div>
  );
}
