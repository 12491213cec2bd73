// The daemon's automatic fetch interval as the settings window offers it.

export const FETCH_INTERVAL_CHOICES = [60, 300, 600, 900, 1800, 3600];
/** Shown while the daemon's settings are not known. */
export const DEFAULT_FETCH_INTERVAL = 300;

function counted(count: number, unit: string): string {
  return `Every ${count} ${unit}${count === 1 ? "" : "s"}`;
}

/** "Every 5 minutes", "Every 1 hour", "Every 90 seconds". */
export function fetchIntervalLabel(seconds: number): string {
  if (seconds % 3600 === 0) return counted(seconds / 3600, "hour");
  if (seconds % 60 === 0) return counted(seconds / 60, "minute");
  return counted(seconds, "second");
}

/** The list's values: a held value that is not one of the choices first, then the choices. */
export function fetchIntervalOptions(held: number | null): number[] {
  return held !== null && !FETCH_INTERVAL_CHOICES.includes(held) ? [held, ...FETCH_INTERVAL_CHOICES] : [...FETCH_INTERVAL_CHOICES];
}
