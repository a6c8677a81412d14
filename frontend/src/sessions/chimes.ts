// The two chimes of a finished and of a failed transcription, made as tones in the page. They
// are silent when no sound output can be opened.

import { openSoundOutput } from '../api/sound';

interface Tone {
  from: number;
  to: number;
  /** The pitch at the start and, when it slides, where it ends and when. */
  pitch: number;
  slideTo?: { pitch: number; at: number };
  peak: number;
  peakAt: number;
}

function play(tones: Tone[], closeAfterMs: number): void {
  const output = openSoundOutput();
  if (!output) return;
  try {
    const start = output.currentTime;
    for (const tone of tones) {
      const oscillator = output.createOscillator();
      const gain = output.createGain();
      oscillator.type = 'sine';
      oscillator.frequency.setValueAtTime(tone.pitch, start + tone.from);
      if (tone.slideTo) oscillator.frequency.linearRampToValueAtTime(tone.slideTo.pitch, start + tone.slideTo.at);
      gain.gain.setValueAtTime(0, start + tone.from);
      gain.gain.linearRampToValueAtTime(tone.peak, start + tone.peakAt);
      gain.gain.exponentialRampToValueAtTime(0.001, start + tone.to);
      oscillator.connect(gain);
      gain.connect(output.destination);
      oscillator.start(start + tone.from);
      oscillator.stop(start + tone.to);
    }
  } catch {
    // A chime is a courtesy; an output that refuses a tone stays silent.
  }
  window.setTimeout(() => void output.close().catch(() => undefined), closeAfterMs);
}

export function completionChime(): void {
  play(
    [
      { from: 0, to: 0.5, pitch: 880, peak: 0.18, peakAt: 0.02 },
      { from: 0.15, to: 0.7, pitch: 660, peak: 0.14, peakAt: 0.17 },
    ],
    900,
  );
}

export function errorChime(): void {
  play([{ from: 0, to: 0.5, pitch: 300, slideTo: { pitch: 220, at: 0.3 }, peak: 0.2, peakAt: 0.02 }], 700);
}
