import type { PasswordSource } from "./accountDrafts";

const SEGMENTS: Array<{ source: PasswordSource; label: string }> = [
  { source: "raw", label: "Raw" },
  { source: "command", label: "Command" },
];

/** The two-segment switch between a stored password and a command that prints it. */
export function PasswordSourceControl({ source, onChange }: { source: string; onChange: (source: PasswordSource) => void }) {
  return (
    <div className="wrenbox-segmented-control" role="group" aria-label="Password source">
      {SEGMENTS.map((segment) => (
        <button
          key={segment.source}
          type="button"
          className={segment.source === source ? "active" : undefined}
          aria-pressed={segment.source === source}
          onClick={() => onChange(segment.source)}
        >
          {segment.label}
        </button>
      ))}
    </div>
  );
}
