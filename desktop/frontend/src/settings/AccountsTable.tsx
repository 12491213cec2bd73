import { Minus, Pencil, Plus } from "lucide-react";
import { Button } from "../components/Button";
import type { AccountSettingsView } from "../lib/records";
import { accountName } from "./settingsModel";

export interface AccountsTableProps {
  accounts: AccountSettingsView[];
  selectedId: string;
  loading: boolean;
  busy: boolean;
  onSelect: (id: string) => void;
  onAdd: () => void;
  onRemove: () => void;
  onEdit: () => void;
}

function MessageRow({ text }: { text: string }) {
  return (
    <tr>
      <td className="wrenbox-settings-loading-cell" colSpan={4}>
        {text}
      </td>
    </tr>
  );
}

/** The stored accounts, one row each, with add, remove and edit under them. */
export function AccountsTable({ accounts, selectedId, loading, busy, onSelect, onAdd, onRemove, onEdit }: AccountsTableProps) {
  const hasSelection = accounts.some((account) => account.id === selectedId);
  return (
    <div className="wrenbox-settings-table-frame">
      <div className="wrenbox-settings-table-scroll">
        <table className="wrenbox-account-table">
          <thead>
            <tr>
              <th>Name</th>
              <th>Identity</th>
              <th>IMAP</th>
              <th>SMTP</th>
            </tr>
          </thead>
          <tbody>
            {loading ? (
              <MessageRow text="Loading" />
            ) : accounts.length === 0 ? (
              <MessageRow text="No accounts" />
            ) : (
              accounts.map((account) => {
                const selected = account.id === selectedId;
                return (
                  <tr key={account.id} className={selected ? "selected" : undefined} aria-selected={selected} onMouseDown={() => onSelect(account.id)}>
                    <td>{accountName(account)}</td>
                    <td>{account.identity}</td>
                    <td>{account.imap.serverHostname}</td>
                    <td>{account.smtp.serverHostname}</td>
                  </tr>
                );
              })
            )}
          </tbody>
        </table>
      </div>
      <div className="wrenbox-settings-table-footer">
        <div className="wrenbox-settings-stepper" role="group" aria-label="Account actions">
          <button type="button" title="Add account" aria-label="Add account" onClick={onAdd}>
            <Plus size={16} aria-hidden />
          </button>
          <button type="button" title="Remove account" aria-label="Remove account" disabled={!hasSelection || busy} onClick={onRemove}>
            <Minus size={16} aria-hidden />
          </button>
        </div>
        <div className="wrenbox-settings-footer-actions">
          <Button variant="secondary" size="sm" disabled={!hasSelection || busy} onClick={onEdit}>
            <Pencil size={14} aria-hidden />
            Edit
          </Button>
        </div>
      </div>
    </div>
  );
}
