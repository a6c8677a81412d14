// Formatting shared by the screens.

import type { Session } from './records';

/** "Ada  Lovelace " gives "A.L."; used for masked names and export file names. */
export function initials(name: string): string {
  return name
    .trim()
    .split(/\s+/)
    .filter((word) => word.length > 0)
    .map((word) => `${Array.from(word)[0].toUpperCase()}.`)
    .join('');
}

export function formatBytes(n: number): string {
  if (n >= 1_000_000_000) return `${(n / 1_000_000_000).toFixed(1)} GB`;
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(0)} MB`;
  return `${n} B`;
}

/** Minutes and seconds, "62:05"; minutes are not capped at an hour. */
export function formatClock(seconds: number): string {
  const total = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  const minutes = Math.floor(total / 60);
  const rest = total % 60;
  return `${String(minutes).padStart(2, '0')}:${String(rest).padStart(2, '0')}`;
}

export function farEndLostMessage(session: Pick<Session, 'far_end_lost_at_sec'>): string | undefined {
  if (session.far_end_lost_at_sec == null) return undefined;
  const time = formatClock(session.far_end_lost_at_sec);
  return `Client audio was lost after ${time} — the transcript may be missing the client for the rest of the session`;
}

/** A local 12-hour clock time such as "9:05 AM". */
function clockTime(timestamp: string): string {
  const date = new Date(timestamp);
  const hours = date.getHours();
  const minutes = String(date.getMinutes()).padStart(2, '0');
  return `${hours % 12 || 12}:${minutes} ${hours < 12 ? 'AM' : 'PM'}`;
}

export function sessionTimeRange(session: Pick<Session, 'started_at' | 'ended_at'>): string | undefined {
  if (!session.started_at) return undefined;
  const start = clockTime(session.started_at);
  if (!session.ended_at) return `${start} start`;
  return `${start} – ${clockTime(session.ended_at)}`;
}
