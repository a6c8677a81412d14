import { describe, expect, it } from 'vitest';
import { AutoStopClock, autoStopLimit } from './autoStop';
import { farEndRow } from './farEnd';
import { barHeight, litBars } from './meter';

describe('level meter', () => {
  it.each([
    [0, 0],
    [-1, 0],
    [0.001, 0], // −60 dBFS
    [0.0001, 0], // below the range
    [0.01, 4], // −40 dBFS: a third
    [0.1, 8], // −20 dBFS: two thirds
    [0.5, 11], // about −6 dBFS
    [1, 12], // 0 dBFS
    [2, 12], // above full scale stays at twelve
  ])('level %f lights %i bars', (level, lit) => {
    expect(litBars(level)).toBe(lit);
  });

  it('bars rise from 40 % to just under 100 % of the height', () => {
    expect(barHeight(0)).toBe(40);
    expect(barHeight(6)).toBe(70);
    expect(barHeight(11)).toBe(95);
  });
});

describe('far-end row', () => {
  it.each([
    ['active', { kind: 'active' }],
    ['speakers-fallback', { kind: 'speakers' }],
    ['not-telehealth', { kind: 'none' }],
    [null, { kind: 'none' }],
    ['setting-off', { kind: 'warning', advice: 'setting-off' }],
    ['start-failed', { kind: 'warning', advice: 'start-failed' }],
    ['virtual-mic', { kind: 'warning', advice: null }],
    ['permission-denied', { kind: 'warning', advice: null }],
    ['something-new', { kind: 'warning', advice: null }],
  ])('%s', (status, row) => {
    expect(farEndRow(status)).toEqual(row);
  });
});

describe('auto-stop limit', () => {
  it.each([
    [null, '50', 3000],
    [undefined, '50 minutes', 3000],
    [null, ' 45', 2700],
    [null, '0', null],
    [null, 'off', null],
    [null, null, null],
    [null, '-5', null],
    [30, '50', 1800], // the patient's own minutes win
    [0, '50', null], // 0 turns it off for the patient even when the setting has one
  ])('patient %s, setting %s gives %s', (patient, setting, limit) => {
    expect(autoStopLimit(patient, setting)).toBe(limit);
  });
});

/** Ticks once a second from `from` to `to` and names the seconds at which something happened. */
function run(clock: AutoStopClock, from: number, to: number) {
  const steps: [number, string][] = [];
  for (let second = from; second <= to; second += 1) {
    const step = clock.tick(second);
    if (step) steps.push([second, step]);
  }
  return steps;
}

describe('auto-stop clock', () => {
  it('a 30-minute limit warns at 28:00 and stops at 30:00, once each', () => {
    expect(run(new AutoStopClock(1800), 0, 2000)).toEqual([
      [1680, 'warn'],
      [1800, 'stop'],
    ]);
  });

  it('"+5" moves the warning to 33:00 and the stop to 35:00', () => {
    const clock = new AutoStopClock(1800);
    expect(run(clock, 0, 1700)).toEqual([[1680, 'warn']]);
    clock.extend(5);
    expect(run(clock, 1701, 2200)).toEqual([
      [1980, 'warn'],
      [2100, 'stop'],
    ]);
  });

  it('after a dismissed warning no second one comes, and the stop still does', () => {
    const clock = new AutoStopClock(1800);
    expect(run(clock, 1600, 1700)).toEqual([[1680, 'warn']]);
    // Dismissing only closes the dialog: the clock keeps its "warned" state.
    expect(run(clock, 1701, 1900)).toEqual([[1800, 'stop']]);
  });

  it('a limit under three minutes stops without a warning', () => {
    expect(run(new AutoStopClock(179), 0, 300)).toEqual([[179, 'stop']]);
    expect(run(new AutoStopClock(180), 0, 300)).toEqual([
      [60, 'warn'],
      [180, 'stop'],
    ]);
  });

  it('a failed stop is tried again at the next tick', () => {
    const clock = new AutoStopClock(120);
    expect(clock.tick(120)).toBe('stop');
    expect(clock.tick(121)).toBeNull();
    clock.stopFailed();
    expect(clock.tick(122)).toBe('stop');
  });

  it('"End recording now" claims the one stop, so the limit does not stop twice', () => {
    const clock = new AutoStopClock(600);
    expect(clock.claimStop()).toBe(true);
    expect(clock.claimStop()).toBe(false);
    expect(run(clock, 0, 700)).toEqual([[480, 'warn']]);
  });

  it('without a limit nothing happens', () => {
    expect(run(new AutoStopClock(null), 0, 100_000)).toEqual([]);
  });
});
