// How a session's status and length read on screen.

import type { Session, SessionStatus } from '../api/records';

export const STATUS_LABELS: Record<SessionStatus, string> = {
  recording: 'Recording',
  recorded: 'Recorded',
  transcribed: 'Transcribed',
  'notes-ready': 'Notes ready',
  finalized: 'Finalized',
};

/** "59s", "1m 1s", "60m 0s"; "—" without a duration. */
export function durationText(seconds: number | null | undefined): string {
  if (seconds == null) return '—';
  const whole = Math.max(0, Math.floor(seconds));
  const minutes = Math.floor(whole / 60);
  const rest = whole % 60;
  return minutes === 0 ? `${rest}s` : `${minutes}m ${rest}s`;
}

type Ordered = Pick<Session, 'id' | 'recorded_at' | 'created_at'>;

/**
 * Every session's number, the oldest 1: ascending by the recording time (the creation time
 * where there is none), then the creation time, then the id, each compared as text.
 */
export function sessionNumbers(sessions: readonly Ordered[]): Map<string, number> {
  const compare = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
  const sorted = [...sessions].sort(
    (a, b) =>
      compare(a.recorded_at || a.created_at, b.recorded_at || b.created_at) ||
      compare(a.created_at, b.created_at) ||
      compare(a.id, b.id),
  );
  return new Map(sorted.map((session, index) => [session.id, index + 1]));
}
