/**
 * The page's mm:ss clock.
 *
 * Whole seconds, the fraction dropped toward minus infinity, never below zero. Minutes are neither wrapped into
 * hours nor capped, so 6,000,000 ms reads "100:00". A value that is not a finite number reads "00:00" rather than
 * "NaN:NaN".
 */
export function formatDuration(ms: number): string {
  const seconds = Number.isFinite(ms) ? Math.max(0, Math.floor(ms / 1000)) : 0;
  const minutes = Math.floor(seconds / 60);
  return `${pad2(minutes)}:${pad2(seconds % 60)}`;
}

function pad2(value: number): string {
  return String(value).padStart(2, "0");
}
