import { AlertCircle, CheckCircle2 } from "lucide-react";
import { asSentence } from "../lib/plainFailure";

export interface StatusLineProps {
  error: string | null;
  notice: string | null;
}

/** The window's error text, else its notice; absent with neither. Either reads as a sentence. */
export function StatusLine({ error, notice }: StatusLineProps) {
  const text = error ? asSentence(error) : notice ? asSentence(notice) : null;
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
