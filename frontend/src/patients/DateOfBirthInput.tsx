import { useState } from 'react';
import { TEXT } from '../texts';
import { daysInMonth } from '../ui/dates';

const MONTHS = Array.from({ length: 12 }, (_, index) => ({
  value: String(index + 1).padStart(2, '0'),
  label: new Date(2000, index, 1).toLocaleString('en-US', { month: 'long' }),
}));

// The newest year offered is the one current when the interface was loaded. The oldest goes back
// far enough for the oldest living people; a stored year before it is offered too, so opening
// such a record never loses its date.
const LATEST_YEAR = new Date().getFullYear();
export const EARLIEST_YEAR = 1900;

export function yearChoices(storedYear: string): string[] {
  const earliest = /^\d{4}$/.test(storedYear) ? Math.min(EARLIEST_YEAR, Number(storedYear)) : EARLIEST_YEAR;
  return Array.from({ length: LATEST_YEAR - earliest + 1 }, (_, index) => String(LATEST_YEAR - index));
}

/** How many days the day choice offers: 31 until both the month and the year are chosen. */
function dayCount(year: string, month: string): number {
  if (!year || !month) return 31;
  return daysInMonth(Number(year), Number(month));
}

/**
 * A date of birth as three choices. It passes on "YYYY-MM-DD" when all three are chosen (the
 * day limited to the month's length) and the empty text when any is not.
 */
export function DateOfBirthInput({
  value,
  onChange,
  labelledBy,
}: {
  value: string;
  onChange(value: string): void;
  /** The id of the element that names the whole date. */
  labelledBy?: string;
}) {
  const [year, setYear] = useState(value ? value.slice(0, 4) : '');
  const [month, setMonth] = useState(value ? value.slice(5, 7) : '');
  const [day, setDay] = useState(value ? value.slice(8, 10) : '');

  const change = (next: { year?: string; month?: string; day?: string }) => {
    const y = next.year ?? year;
    const m = next.month ?? month;
    let d = next.day ?? day;
    if (y && m && d) {
      const last = dayCount(y, m);
      if (Number(d) > last) d = String(last).padStart(2, '0');
    }
    setYear(y);
    setMonth(m);
    setDay(d);
    onChange(y && m && d ? `${y}-${m}-${d}` : '');
  };

  const [years] = useState(() => yearChoices(year));
  const days = Array.from({ length: dayCount(year, month) }, (_, index) => index + 1);

  return (
    <div className="dob-input" role="group" aria-labelledby={labelledBy}>
      <select aria-label={TEXT.month} value={month} onChange={(event) => change({ month: event.target.value })}>
        <option value="">{TEXT.month}</option>
        {MONTHS.map((entry) => (
          <option key={entry.value} value={entry.value}>
            {entry.label}
          </option>
        ))}
      </select>
      <select aria-label={TEXT.day} value={day} onChange={(event) => change({ day: event.target.value })}>
        <option value="">{TEXT.day}</option>
        {days.map((n) => (
          <option key={n} value={String(n).padStart(2, '0')}>
            {n}
          </option>
        ))}
      </select>
      <select aria-label={TEXT.year} value={year} onChange={(event) => change({ year: event.target.value })}>
        <option value="">{TEXT.year}</option>
        {years.map((entry) => (
          <option key={entry} value={entry}>
            {entry}
          </option>
        ))}
      </select>
    </div>
  );
}
