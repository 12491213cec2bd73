import { useRef, type ReactNode } from "react";
import { Button } from "../components/Button";

export interface ModalDialogProps {
  title: string;
  onClose: () => void;
  children: ReactNode;
  footer?: ReactNode;
}

export function dialogTitleId(title: string): string {
  return `${title.toLowerCase().replace(/\s+/g, "-")}-title`;
}

/** A modal panel over a darkened backdrop; a press on the backdrop itself closes it. */
export function ModalDialog({ title, onClose, children, footer }: ModalDialogProps) {
  const backdrop = useRef<HTMLDivElement>(null);
  const titleId = dialogTitleId(title);
  return (
    <div
      ref={backdrop}
      className="modal-backdrop"
      data-testid="modal-backdrop"
      onMouseDown={(event) => {
        if (event.target === backdrop.current) onClose();
      }}
    >
      <div className="modal-panel" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <div className="modal-header">
          <h2 id={titleId} className="modal-title">
            {title}
          </h2>
          <Button variant="ghost" size="sm" onClick={onClose}>
            Close
          </Button>
        </div>
        {children}
        {footer ? <div className="modal-footer">{footer}</div> : null}
      </div>
    </div>
  );
}
