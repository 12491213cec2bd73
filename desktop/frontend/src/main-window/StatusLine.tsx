import { AlertCircle, CheckCircle2 } from "lucide-react";

export interface StatusLineProps {
  error: string | null;
  notice: string | null;
}

/** The window's error text, else its notice; absent with neither. */
export function StatusLine({ error, notice }: StatusLineProps) {
  const text = error || notice;
  return (
    <div role="status" aria-live="polite" className="status-line-region">
      {text ? (
        <p className={error ? "status-line status-line--error" : "status-line"} data-testid="status-line">
          {error ? <AlertCircle size={14} aria-hidden /> : <CheckCircle2 size={14} aria-hidden />}
          <span>{text}</span>
        </p>
      ) : null}
    </div>
  );
}
