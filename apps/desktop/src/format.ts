// How the page writes lengths and ages.

import { formatDuration } from "@tarnel/recording";

/** Under a minute: seconds with one decimal ("0.9s"); from a minute on: the mm:ss clock. */
export function formatClipLength(ms: number): string {
  const seconds = ms / 1000;
  if (seconds < 60) return `${seconds.toFixed(1)}s`;
  return formatDuration(ms);
}

// Some writers give more than three fractional digits, which not every engine parses.
function parseTime(text: string): number {
  const parsed = Date.parse(text);
  if (!Number.isNaN(parsed)) return parsed;
  return Date.parse(text.replace(/(\.\d{3})\d+/, "$1"));
}

/** The age of a date-time as "just now", "5m ago", "2h ago" or "3d ago"; each unit rounded half up from the last. */
export function formatRelative(iso: string, now: number = Date.now()): string {
  const then = parseTime(iso);
  if (Number.isNaN(then)) return "";
  const minutes = Math.round((now - then) / 60000);
  if (minutes < 1) return "just now";
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  return `${Math.round(hours / 24)}d ago`;
}
