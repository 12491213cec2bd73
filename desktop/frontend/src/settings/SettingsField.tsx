import type { ReactNode } from "react";

export interface SettingsFieldProps {
  caption: string;
  span?: boolean;
  /**
   * For a control made of several buttons: the field is then a plain group,
   * since a label would pass a click on its caption to the first button.
   */
  group?: boolean;
  children: ReactNode;
}

/** A caption over its control; the field is a label, so a click on the caption reaches the control. */
export function SettingsField({ caption, span = false, group = false, children }: SettingsFieldProps) {
  const className = span ? "wrenbox-settings-field span-2" : "wrenbox-settings-field";
  const content = (
    <>
      <span className="wrenbox-settings-field-caption">{caption}</span>
      {children}
    </>
  );
  return group ? <div className={className}>{content}</div> : <label className={className}>{content}</label>;
}

/** A check box with its text, for the check rows of the account forms. */
export function SettingsCheck({ label, checked, onChange }: { label: string; checked: boolean; onChange: (checked: boolean) => void }) {
  return (
    <label className="wrenbox-settings-check">
      <input type="checkbox" checked={checked} onChange={(event) => onChange(event.target.checked)} />
      {label}
    </label>
  );
}
