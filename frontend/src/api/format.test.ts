import { describe, expect, it } from 'vitest';
import { farEndLostMessage, formatBytes, formatClock, initials, sessionTimeRange } from './format';

describe('formatting', () => {
  it.each([
    ['  ada   king  lovelace ', 'A.K.L.'],
    ['Ada', 'A.'],
    ['', ''],
    ['   ', ''],
    ['émile zola', 'É.Z.'],
  ])('initials of %j', (name, expected) => {
    expect(initials(name)).toBe(expected);
  });

  it.each([
    [0, '0 B'],
    [999_999, '999999 B'],
    [1_000_000, '1 MB'],
    [1_500_000, '2 MB'],
    [999_999_999, '1000 MB'],
    [1_500_000_000, '1.5 GB'],
  ])('formatBytes(%d)', (n, expected) => {
    expect(formatBytes(n)).toBe(expected);
  });

  it.each([
    [3725, '62:05'],
    [59.9, '00:59'],
    [-4, '00:00'],
    [0, '00:00'],
  ])('formatClock(%d)', (seconds, expected) => {
    expect(formatClock(seconds)).toBe(expected);
  });

  it('names the moment the far end was lost, and nothing when it never was', () => {
    expect(farEndLostMessage({ far_end_lost_at_sec: null })).toBeUndefined();
    expect(farEndLostMessage({ far_end_lost_at_sec: 125 })).toBe(
      'Client audio was lost after 02:05 — the transcript may be missing the client for the rest of the session',
    );
  });

  it('writes the session times as local 12-hour clock times', () => {
    const at = (hours: number, minutes: number) => new Date(2026, 2, 5, hours, minutes).toISOString();
    expect(sessionTimeRange({ started_at: null, ended_at: at(10, 0) })).toBeUndefined();
    expect(sessionTimeRange({ started_at: at(9, 5), ended_at: at(13, 50) })).toBe('9:05 AM – 1:50 PM');
    expect(sessionTimeRange({ started_at: at(0, 30), ended_at: null })).toBe('12:30 AM start');
    expect(sessionTimeRange({ started_at: at(12, 0), ended_at: null })).toBe('12:00 PM start');
  });
});
