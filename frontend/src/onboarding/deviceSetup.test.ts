import { describe, expect, it } from 'vitest';
import {
  chosenBytes,
  formatRemaining,
  mostBytes,
  nextPage,
  progressLine,
  sampleSpeed,
  deviceSetupOrder,
  sizeLine,
} from './deviceSetup';

describe('the order of the setup pages', () => {
  // Every combination of missing parts: speech, notes, speakers.
  it.each([
    [false, false, false, ['ready']],
    [true, false, false, ['overview', 'transcription', 'download']],
    [false, true, false, ['overview', 'notes', 'download']],
    [false, false, true, ['overview', 'speakers', 'download']],
    [true, true, false, ['overview', 'transcription', 'notes', 'download']],
    [true, false, true, ['overview', 'transcription', 'speakers', 'download']],
    [false, true, true, ['overview', 'notes', 'speakers', 'download']],
    [true, true, true, ['overview', 'transcription', 'notes', 'speakers', 'download']],
  ])('speech %s, notes %s, speakers %s missing → %j', (speech, notes, speakers, order) => {
    expect(deviceSetupOrder({ speech, notes, speakers })).toEqual(order);
  });

  it('moves to the next page, and to the closing page after the last', () => {
    const order = deviceSetupOrder({ speech: true, notes: false, speakers: true });
    expect(nextPage(order, 'overview')).toBe('transcription');
    expect(nextPage(order, 'speakers')).toBe('download');
    expect(nextPage(order, 'download')).toBe('ready');
  });
});

describe('the download size against the free space', () => {
  it.each([
    // free space, choices, most, line
    [3.0e9, { speech: 'large-v3-turbo', tier: null, speakers: null }, 0,
      'Not enough space: 3.0 GB free, about 3.1 GB needed.'],
    [null, { speech: 'large-v3-turbo', tier: null, speakers: null }, 0, 'About 1.6 GB to download'],
    [8e9, { speech: 'small', tier: 'lite', speakers: 'add' }, 0, 'About 4.0 GB to download · 8.0 GB free'],
    [9e9, { speech: null, tier: null, speakers: null }, mostBytes({ speech: true, notes: true, speakers: true }),
      'Up to 6.6 GB to download · 9.0 GB free'],
  ] as const)('%s bytes free with %j', (free, choices, most, line) => {
    expect(sizeLine(chosenBytes(choices), most, free)).toBe(line);
  });

  it('counts the headroom: just enough passes, one byte less does not', () => {
    const chosen = chosenBytes({ speech: 'small', tier: null, speakers: 'add' });
    expect(sizeLine(chosen, 0, chosen + 1_500_000_000)).toBe('About 496 MB to download · 2.0 GB free');
    expect(sizeLine(chosen, 0, chosen + 1_499_999_999)).toMatch(/^Not enough space/);
  });
});

describe('time left', () => {
  it.each([
    [0, '<1 min'],
    [59, '<1 min'],
    [60, '1 min'],
    [3569, '59 min'],
    [3570, '1 hr'],
    [3600, '1 hr'],
    [3720, '1 hr 2 min'],
    [7300, '2 hr 2 min'],
  ])('%d s reads %s', (seconds, text) => {
    expect(formatRemaining(seconds)).toBe(text);
  });
});

describe('the speed of a download', () => {
  it('is measured only over at least 250 ms of growth', () => {
    let fed = sampleSpeed(null, 1000, 0, 100_000_000);
    expect(fed.speed).toBeNull();
    fed = sampleSpeed(fed.sample, 1200, 5_000_000, 100_000_000);
    expect(fed.speed).toBeNull();
    expect(fed.sample).toEqual({ time: 1000, bytes: 0 });
    fed = sampleSpeed(fed.sample, 1500, 10_000_000, 100_000_000);
    expect(fed.speed).toEqual({ bytesPerSecond: 20_000_000, secondsLeft: 5 });
    // No growth gives no new figure rather than a speed of zero.
    expect(sampleSpeed(fed.sample, 2500, 10_000_000, 100_000_000).speed).toBeNull();
  });

  it.each([
    [null, null, 'Starting download…'],
    [{ downloaded: 5, total: 0 }, null, 'Starting download…'],
    [{ downloaded: 50, total: 200, label: 'Verifying model' }, null, 'Verifying model… 25%'],
    [{ downloaded: 500_000_000, total: 1_600_000_000 }, null, '500 MB of 1.6 GB · 31%'],
    [{ downloaded: 500_000_000, total: 1_600_000_000 }, { bytesPerSecond: 2_500_000.4, secondsLeft: 440 },
      '500 MB of 1.6 GB · 31% · 3 MB/s · about 7 min remaining'],
    [{ downloaded: 1_600_000_000, total: 1_600_000_000 }, { bytesPerSecond: 2e7, secondsLeft: 0 },
      '1.6 GB of 1.6 GB · 100% · 20 MB/s'],
  ])('progress %j with speed %j reads %s', (progress, speed, line) => {
    expect(progressLine(progress, speed)).toBe(line);
  });
});
