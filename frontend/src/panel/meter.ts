// The live level meter: twelve bars of rising height, lit in proportion to the level in dBFS
// over a 60 dB range.

export const METER_BARS = 12;

/** The number of lit bars for a linear level: none at −60 dBFS and below, all at 0 dBFS. */
export function litBars(level: number): number {
  const share = level > 0 ? Math.max(0, (20 * Math.log10(level) + 60) / 60) : 0;
  return Math.min(METER_BARS, Math.round(METER_BARS * share));
}

/** The height of bar i (from 0) in per cent of the meter's height. */
export function barHeight(index: number): number {
  return 40 + (60 * index) / METER_BARS;
}
