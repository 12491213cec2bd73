export interface EmptyStateProps {
  text: string;
  compact?: boolean;
}

/** Placeholder text for an empty list, announced as a status. */
export function EmptyState({ text, compact = false }: EmptyStateProps) {
  return (
    <div role="status" className={compact ? "empty-state empty-state--compact" : "empty-state"}>
      {text}
    </div>
  );
}
