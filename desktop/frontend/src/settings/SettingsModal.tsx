import { X } from "lucide-react";
import { useRef, type ReactNode } from "react";
import { Button } from "../components/Button";
import { accountSlug } from "./accountDrafts";

export interface SettingsModalProps {
  title: string;
  onClose: () => void;
  children: ReactNode;
  footer?: ReactNode;
}

/** A dialog over the settings window; a press on the backdrop itself closes it. */
export function SettingsModal({ title, onClose, children, footer }: SettingsModalProps) {
  const backdrop = useRef<HTMLDivElement>(null);
  const titleId = `${accountSlug(title)}-title`;
  return (
    <div
      ref={backdrop}
      className="wrenbox-settings-modal-backdrop"
      onMouseDown={(event) => {
        if (event.target === backdrop.current) onClose();
      }}
    >
      <div className="wrenbox-settings-modal" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <div className="wrenbox-settings-modal-header">
          <h2 id={titleId}>{title}</h2>
          <Button variant="ghost" size="icon" title="Close" aria-label="Close" onClick={onClose}>
            <X size={16} aria-hidden />
          </Button>
        </div>
        {children}
        {footer ? <div className="wrenbox-settings-modal-footer">{footer}</div> : null}
      </div>
    </div>
  );
}
