import { Trash2 } from "lucide-react";
import { Button } from "../components/Button";
import type { MessageSummaryView } from "../lib/records";
import { ModalDialog } from "./ModalDialog";

export const DELETE_CONFIRM_TITLE = "Delete permanently";

export interface DeleteConfirmDialogProps {
  message: MessageSummaryView;
  /** Why the message cannot go to a trash instead. */
  reason: string;
  onConfirm: () => void;
  onCancel: () => void;
}

/** Asks before a message is deleted on the server, which nothing can undo. */
export function DeleteConfirmDialog({ message, reason, onConfirm, onCancel }: DeleteConfirmDialogProps) {
  const footer = (
    <div className="confirm-actions">
      <Button variant="secondary" autoFocus onClick={onCancel}>
        Cancel
      </Button>
      <Button variant="danger" onClick={onConfirm}>
        <Trash2 size={15} aria-hidden />
        Delete permanently
      </Button>
    </div>
  );
  return (
    <ModalDialog title={DELETE_CONFIRM_TITLE} onClose={onCancel} footer={footer}>
      <p className="confirm-text">
        {reason} “{message.subject || "(no subject)"}” will be deleted from the server. This cannot be undone.
      </p>
    </ModalDialog>
  );
}
