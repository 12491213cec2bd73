import { ChevronLeft, CircleAlert, Mail, RotateCcw, Save, Settings, Trash2, X } from "lucide-react";
import { useEffect, useState, useSyncExternalStore } from "react";
import { Button } from "../components/Button";
import { WindowControls } from "../components/WindowControls";
import { dragRegionProps, startWindowDrag } from "../components/windowChrome";
import { commands, type CommandClient } from "../lib/commandClient";
import { closeCurrentWindow } from "../windows/openWindows";
import { AccountEditor } from "./AccountEditor";
import { AccountsTable } from "./AccountsTable";
import { AddAccountWizard } from "./AddAccountWizard";
import { FetchSettings } from "./FetchSettings";
import { SettingsModal } from "./SettingsModal";
import { SettingsWindowModel, accountName, baselineDraft, isDirty, saveStateText, selectedAccount } from "./settingsModel";

/** The settings window: the stored accounts and the daemon's fetch interval. */
export function SettingsWindow({ client = commands }: { client?: CommandClient }) {
  const [model] = useState(() => new SettingsWindowModel(client));
  useEffect(() => {
    void model.load();
  }, [model]);
  const state = useSyncExternalStore(model.subscribe, model.getState);
  const account = selectedAccount(state);
  const dirty = isDirty(state);
  const editing = state.view === "editor";

  return (
    <div className="wrenbox-settings-shell">
      <aside className="wrenbox-settings-sidebar" {...dragRegionProps} onMouseDown={startWindowDrag}>
        <span className="wrenbox-settings-wordmark">РэнБокс</span>
        <nav className="wrenbox-settings-nav" aria-label="Settings sections">
          <span className="wrenbox-settings-nav-item active" aria-current="page">
            <Mail size={15} aria-hidden />
            Accounts
          </span>
        </nav>
      </aside>
      <main className="wrenbox-settings-main">
        <header className="wrenbox-settings-topbar" {...dragRegionProps} onMouseDown={startWindowDrag}>
          <Settings size={17} aria-hidden />
          <h1>Settings</h1>
          <span className="header-spacer" />
          <span className={dirty ? "wrenbox-settings-save-state dirty" : "wrenbox-settings-save-state"} data-testid="save-state">
            {saveStateText(state)}
          </span>
          <WindowControls />
          <Button variant="ghost" size="icon" title="Close" aria-label="Close settings" onClick={() => void closeCurrentWindow()}>
            <X size={16} aria-hidden />
          </Button>
        </header>
        <section className="wrenbox-settings-pane" aria-labelledby="settings-pane-heading">
          <div className="wrenbox-settings-pane-header">
            {editing ? (
              <>
                <div className="wrenbox-settings-pane-title">
                  <Button variant="ghost" size="sm" onClick={() => model.showAccounts()}>
                    <ChevronLeft size={15} aria-hidden />
                    Accounts
                  </Button>
                  <h2 id="settings-pane-heading">{account ? accountName(account) : "Account Details"}</h2>
                </div>
                <div className="wrenbox-settings-footer-actions">
                  <Button variant="secondary" size="sm" disabled={!dirty || state.busy || !baselineDraft(state)} onClick={() => model.revert()}>
                    <RotateCcw size={14} aria-hidden />
                    Revert
                  </Button>
                  <Button size="sm" disabled={!dirty || state.busy} onClick={() => void model.saveEditedAccount()}>
                    {state.busy ? <span className="spinner" aria-hidden /> : <Save size={14} aria-hidden />}
                    Save
                  </Button>
                </div>
              </>
            ) : (
              <h2 id="settings-pane-heading">Accounts</h2>
            )}
          </div>
          {state.errorLine ? (
            <div className="wrenbox-settings-message" role="alert">
              <CircleAlert size={15} aria-hidden />
              <span>{state.errorLine}</span>
            </div>
          ) : null}
          {editing ? (
            <AccountEditor draft={state.draft} onChange={(draft) => model.changeDraft(draft)} />
          ) : (
            <>
              <AccountsTable
                accounts={state.accounts}
                selectedId={state.selectedId}
                loading={state.loading}
                busy={state.busy}
                onSelect={(id) => model.selectAccount(id)}
                onAdd={() => model.openWizard()}
                onRemove={() => model.openRemoveConfirm()}
                onEdit={() => model.showEditor()}
              />
              <FetchSettings
                daemonSettings={state.daemonSettings}
                loading={state.loading}
                busy={state.busy}
                onChange={(seconds) => void model.changeFetchInterval(seconds)}
              />
            </>
          )}
        </section>
      </main>
      {state.wizardOpen ? (
        <AddAccountWizard
          client={client}
          accounts={state.accounts}
          onCancel={() => model.closeWizard()}
          onSaved={(accounts, newId, syncText) => model.accountAdded(accounts, newId, syncText)}
          onError={(text) => model.setErrorLine(text)}
        />
      ) : null}
      {state.removeConfirmOpen && account ? (
        <SettingsModal
          title="Remove Account"
          onClose={() => model.closeRemoveConfirm()}
          footer={
            <div className="wrenbox-settings-modal-actions">
              <Button variant="ghost" disabled={state.busy} onClick={() => model.closeRemoveConfirm()}>
                Cancel
              </Button>
              <Button variant="danger" disabled={state.busy} onClick={() => void model.removeSelectedAccount()}>
                {state.busy ? <span className="spinner" aria-hidden /> : <Trash2 size={15} aria-hidden />}
                Remove
              </Button>
            </div>
          }
        >
          <p className="wrenbox-settings-modal-text">Remove {accountName(account)} from WrenBox?</p>
        </SettingsModal>
      ) : null}
    </div>
  );
}
