import { Clock } from "lucide-react";
import type { DaemonSettingsView } from "../lib/records";
import { DEFAULT_FETCH_INTERVAL, fetchIntervalLabel, fetchIntervalOptions } from "./fetchInterval";
import { SettingsField } from "./SettingsField";

export interface FetchSettingsProps {
  daemonSettings: DaemonSettingsView | null;
  loading: boolean;
  busy: boolean;
  onChange: (seconds: number) => void;
}

/** The daemon's automatic fetch interval. */
export function FetchSettings({ daemonSettings, loading, busy, onChange }: FetchSettingsProps) {
  const held = daemonSettings?.inboxFetchIntervalSeconds ?? null;
  return (
    <section className="wrenbox-fetch-settings" aria-label="Automatic inbox fetch">
      <div className="wrenbox-account-editor-header">
        <Clock size={15} aria-hidden />
        <h3>Automatic Inbox Fetch</h3>
        <span className="header-spacer" />
        {busy ? <span className="spinner" aria-hidden /> : null}
      </div>
      <div className="wrenbox-settings-field-grid">
        <SettingsField caption="Fetch interval">
          <select
            className="wrenbox-settings-select"
            value={held ?? DEFAULT_FETCH_INTERVAL}
            disabled={loading || busy || held === null}
            onChange={(event) => onChange(Number(event.target.value))}
          >
            {fetchIntervalOptions(held).map((seconds) => (
              <option key={seconds} value={seconds}>
                {fetchIntervalLabel(seconds)}
              </option>
            ))}
          </select>
        </SettingsField>
        <p className="wrenbox-fetch-settings-description">
          Each configured account’s INBOX is fetched in the background. Changes apply immediately and persist across daemon restarts.
        </p>
      </div>
    </section>
  );
}
