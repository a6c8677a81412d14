// The two short sounds of a finished and a failed job.

import { openSoundOutput } from '../api/sound';

function play(tones: readonly number[]): void {
  const output = openSoundOutput();
  if (!output) return;
  try {
    const start = output.currentTime;
    tones.forEach((frequency, i) => {
      const oscillator = output.createOscillator();
      const gain = output.createGain();
      oscillator.frequency.value = frequency;
      const at = start + i * 0.14;
      gain.gain.setValueAtTime(0.0001, at);
      gain.gain.exponentialRampToValueAtTime(0.12, at + 0.02);
      gain.gain.exponentialRampToValueAtTime(0.0001, at + 0.3);
      oscillator.connect(gain).connect(output.destination);
      oscillator.start(at);
      oscillator.stop(at + 0.32);
    });
    setTimeout(() => void output.close().catch(() => undefined), 1000);
  } catch {
    // A sound that cannot play is left out.
  }
}

export function completionChime(): void {
  play([660, 880]);
}

export function errorChime(): void {
  play([440, 330]);
}
