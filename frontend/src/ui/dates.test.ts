import { describe, expect, it } from 'vitest';
import { daysInMonth, formatShortDate, parseLocalDate } from './dates';

describe('dates', () => {
  it('reads a date of birth as local midnight and writes the short US form', () => {
    const date = parseLocalDate('2026-03-05')!;
    expect([date.getFullYear(), date.getMonth(), date.getDate(), date.getHours()]).toEqual([2026, 2, 5, 0]);
    expect(formatShortDate(date)).toBe('Mar 5, 2026');
  });

  it.each(['2023-02-29', '2023-13-45', '0000-00-00', '1990-1-01', ' 1990-01-01', ''])(
    'does not read %j as a calendar day',
    (text) => {
      expect(parseLocalDate(text)).toBeNull();
    },
  );

  it.each([
    [2023, 2, 28],
    [2024, 2, 29],
    [1900, 2, 28],
    [2000, 2, 29],
    [2023, 4, 30],
    [2023, 12, 31],
  ])('%d-%d has %d days', (year, month, days) => {
    expect(daysInMonth(year, month)).toBe(days);
  });
});
