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
  date: 'Enter a valid date (month, day and a four-digit year).',
  range: 'A session date must be between 1900 and one year from today.',
} as const;

/** The first year a session date may have; the last is one year after today. */
export const EARLIEST_SESSION_YEAR = 1900;

/**
 * What is wrong with a session date as a date field gives it ("YYYY-MM-DD"), or null when it is
 * a real day between 1900 and one year from today. A date field lets through years such as
 * 82026 or 0000: they are refused here, never replaced by the current time.
 */
export function sessionDateProblem(date: string, today: Date = new Date()): string | null {
  const day = parseLocalDate(date);
  if (!day) return TIME_TEXTS.date;
  const latest = new Date(today.getFullYear() + 1, today.getMonth(), today.getDate());
  if (day.getFullYear() < EARLIEST_SESSION_YEAR || day.getTime() > latest.getTime()) return TIME_TEXTS.range;
  return null;
}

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
  // The date is a real day here: what is left to refuse is a year no session can have.
  const outOfRange = sessionDateProblem(form.date);
  if (outOfRange) return { message: outOfRange };
  if (end.getTime() <= start.getTime()) return { message: TIME_TEXTS.order };
  return { startedAt: start.toISOString(), endedAt: end.toISOString() };
}
