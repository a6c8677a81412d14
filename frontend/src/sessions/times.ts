// The session time form: a local date with a start and an end clock time, as date and time
// fields give them, turned into the two UTC instants the back end stores.

import { localDateText, parseLocalDate } from '../ui/dates';

export interface SessionTimeForm {
  /** "YYYY-MM-DD". */
  date: string;
  /** "HH:MM", 24-hour. */
  start: string;
  /** "HH:MM", or empty when no end is known. */
  end: string;
}

export const TIME_TEXTS = {
  missing: 'Enter the date, start, and end times.',
  invalid: 'Enter a valid date and times.',
  order: 'Session end time must be after the start time.',
} as const;

function clockText(date: Date): string {
  return `${String(date.getHours()).padStart(2, '0')}:${String(date.getMinutes()).padStart(2, '0')}`;
}

/** The form's values for a start instant and an optional end instant, in local time. */
export function sessionTimeFields(start: Date, end?: Date | null): SessionTimeForm {
  return { date: localDateText(start), start: clockText(start), end: end ? clockText(end) : '' };
}

/** A local date and "HH:MM" as one instant; null unless both name a real local time. */
export function localInstant(date: string, time: string): Date | null {
  const day = parseLocalDate(date);
  const match = /^(\d{2}):(\d{2})$/.exec(time);
  if (!day || !match) return null;
  const [hours, minutes] = [Number(match[1]), Number(match[2])];
  if (hours > 23 || minutes > 59) return null;
  day.setHours(hours, minutes, 0, 0);
  return day;
}

export type SessionTimesCheck = { startedAt: string; endedAt: string } | { message: string };

/** Both instants as ISO 8601 UTC texts, or the one message that says what is wrong. */
export function validateSessionTimes(form: SessionTimeForm): SessionTimesCheck {
  if (!form.date || !form.start || !form.end) return { message: TIME_TEXTS.missing };
  const start = localInstant(form.date, form.start);
  const end = localInstant(form.date, form.end);
  if (!start || !end) return { message: TIME_TEXTS.invalid };
  if (end.getTime() <= start.getTime()) return { message: TIME_TEXTS.order };
  return { startedAt: start.toISOString(), endedAt: end.toISOString() };
}
