import { describe, expect, it } from 'vitest';
import { durationText } from './format';
import { isBulleted, recapItems } from './RecapDisplay';
import { matchCount, searchPieces } from './search';
import { localInstant, sessionDateProblem, sessionTimeFields, TIME_TEXTS, validateSessionTimes } from './times';

describe('duration text', () => {
  it.each([
    [null, '—'],
    [undefined, '—'],
    [0, '0s'],
    [59, '59s'],
    [60, '1m 0s'],
    [61, '1m 1s'],
    [3600, '60m 0s'],
    [3725, '62m 5s'],
  ])('%s seconds read %s', (seconds, text) => {
    expect(durationText(seconds)).toBe(text);
  });
});

describe('session times', () => {
  it('fields are the local date and 24-hour clock times', () => {
    const start = new Date(2026, 2, 5, 9, 5);
    const end = new Date(2026, 2, 5, 14, 30);
    expect(sessionTimeFields(start, end)).toEqual({ date: '2026-03-05', start: '09:05', end: '14:30' });
    expect(sessionTimeFields(start)).toEqual({ date: '2026-03-05', start: '09:05', end: '' });
  });

  it.each([
    [{ date: '', start: '09:00', end: '10:00' }, TIME_TEXTS.missing],
    [{ date: '2026-03-05', start: '', end: '10:00' }, TIME_TEXTS.missing],
    [{ date: '2026-03-05', start: '09:00', end: '' }, TIME_TEXTS.missing],
    [{ date: '2026-02-30', start: '09:00', end: '10:00' }, TIME_TEXTS.invalid],
    [{ date: '2026-03-05', start: '25:00', end: '26:00' }, TIME_TEXTS.invalid],
    [{ date: '2026-03-05', start: '9:00', end: '10:00' }, TIME_TEXTS.invalid],
    [{ date: '2026-03-05', start: '10:00', end: '10:00' }, TIME_TEXTS.order],
    [{ date: '2026-03-05', start: '23:00', end: '00:30' }, TIME_TEXTS.order], // past midnight cannot be entered
  ])('%o is refused with one message', (form, message) => {
    expect(validateSessionTimes(form)).toEqual({ message });
  });

  it.each([
    ['0000-01-01', TIME_TEXTS.range],
    ['1899-12-31', TIME_TEXTS.range],
    ['1900-01-01', null],
    ['2026-03-05', null],
    ['2027-03-05', null], // within a year of the fixed today below
    ['2027-03-06', TIME_TEXTS.range],
    ['9999-12-31', TIME_TEXTS.range],
    ['82026-12-15', TIME_TEXTS.date], // what a date field gives for a five-digit year
    ['12/15/2026', TIME_TEXTS.date],
    ['2026-02-30', TIME_TEXTS.date],
    ['', TIME_TEXTS.date],
  ])('the session date %s is %s', (date, problem) => {
    expect(sessionDateProblem(date, new Date(2026, 2, 5, 12, 0))).toBe(problem);
  });

  it('backdated times on a date no session can have are refused, not replaced', () => {
    expect(validateSessionTimes({ date: '0000-01-01', start: '09:00', end: '10:00' })).toEqual({ message: TIME_TEXTS.range });
    expect(validateSessionTimes({ date: '82026-12-15', start: '09:00', end: '10:00' })).toEqual({ message: TIME_TEXTS.invalid });
  });

  it('valid times become the two UTC instants of the local times', () => {
    const checked = validateSessionTimes({ date: '2026-03-05', start: '09:00', end: '09:50' });
    expect(checked).toEqual({
      startedAt: new Date(2026, 2, 5, 9, 0).toISOString(),
      endedAt: new Date(2026, 2, 5, 9, 50).toISOString(),
    });
    expect((checked as { startedAt: string }).startedAt).toMatch(/Z$/);
  });

  it('the backdating form left at its first values fails as end-not-after-start', () => {
    const now = new Date();
    expect(validateSessionTimes(sessionTimeFields(now, now))).toEqual({ message: TIME_TEXTS.order });
  });

  it('localInstant reads a date and a clock time as local time', () => {
    expect(localInstant('2026-03-05', '14:30')?.getHours()).toBe(14);
    expect(localInstant('2026-13-05', '14:30')).toBeNull();
  });
});

describe('literal transcript search', () => {
  it.each([
    ['aaaa', 'aa', 2],
    ['aaaaa', 'aa', 2],
    ['Anxiety, anxiety and ANXIETY', 'anxiety', 3],
    ['a.b acb', '.', 1],
    ['a.b acb', 'a.b', 1],
    ['[note] [x', '[', 2],
    ['(1+1) * 2?', '+1) *', 1],
    ['some text', '   ', 0],
    ['some text', ' text ', 1],
    ['', 'x', 0],
  ])('in %j the query %j matches %i times', (text, query, count) => {
    expect(matchCount(text, query)).toBe(count);
  });

  it('pieces keep the original text and number the matches in order', () => {
    expect(searchPieces('Sleep was better. sleep!', 'SLEEP')).toEqual([
      { text: 'Sleep', match: 0 },
      { text: ' was better. ', match: null },
      { text: 'sleep', match: 1 },
      { text: '!', match: null },
    ]);
    expect(searchPieces('Some text', '  ')).toEqual([{ text: 'Some text', match: null }]);
  });
});

describe('recap', () => {
  it('splits dash items, also those that follow a sentence on one line', () => {
    const recap = '- Slept better.  - Practiced breathing!- Homework set\n\n-   Next: boundaries ';
    expect(isBulleted(recap)).toBe(true);
    expect(recapItems(recap)).toEqual(['Slept better.', 'Practiced breathing!', 'Homework set', 'Next: boundaries']);
  });

  it('prose with a dash inside a sentence stays one paragraph', () => {
    const recap = 'Discussed work-life balance - and sleep.';
    expect(isBulleted(recap)).toBe(false);
    expect(recapItems(recap)).toEqual(['Discussed work-life balance - and sleep.']);
  });
});
