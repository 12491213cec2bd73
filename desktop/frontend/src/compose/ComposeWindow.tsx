import { useEffect, useState } from "react";
import { commands, errorText, type CommandClient } from "../lib/commandClient";
import type { AccountView, SendResultView } from "../lib/records";
import { closeCurrentWindow } from "../windows/openWindows";
import { hashQueryValue, takeDraft } from "./composeDraft";
import { notifyComposeSent } from "./composeEvents";
import { ComposeForm } from "./ComposeForm";
import { ComposeTitleBar } from "./ComposeTitleBar";

export const NO_ACCOUNTS_TEXT = "No accounts are configured yet.";

/** The page root of a compose window: takes its draft, loads the accounts, then shows the form. */
export function ComposeWindow({ client = commands }: { client?: CommandClient }) {
  // Taken once: the entry leaves local storage as the window takes it.
  const [draft] = useState(() => takeDraft());
  const [addressAccountId] = useState(() => hashQueryValue("accountId"));
  const [accounts, setAccounts] = useState<AccountView[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);

  useEffect(() => {
    let live = true;
    client.listAccounts().then(
      (list) => {
        if (!live) return;
        setAccounts(list);
        if (list.length === 0) setError(NO_ACCOUNTS_TEXT);
        setLoading(false);
      },
      (failure) => {
        if (!live) return;
        setError(errorText(failure));
        setLoading(false);
      },
    );
    return () => {
      live = false;
    };
  }, [client]);

  const onSent = async (result: SendResultView) => {
    // The message is queued: a failed event must not keep the window open
    // and invite a second send.
    await notifyComposeSent(result).catch(() => undefined);
    await closeCurrentWindow();
  };

  return (
    <div className="wrenbox-shell wrenbox-compose-window compose-window">
      {loading ? (
        <>
          <ComposeTitleBar heading={draft?.title ?? "New message"} />
          <div className="compose-loading">Loading accounts...</div>
        </>
      ) : (
        <ComposeForm
          client={client}
          accounts={accounts}
          error={error}
          draft={draft}
          initialAccountId={draft?.accountId ?? addressAccountId}
          onClose={() => void closeCurrentWindow()}
          onSent={onSent}
          onError={setError}
        />
      )}
    </div>
  );
}
