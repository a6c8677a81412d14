/**
 * A sound output of the web view for the chimes, resumed when it starts suspended; null when
 * none can be opened, and the chimes then play nothing.
 */
export function openSoundOutput(): AudioContext | null {
  try {
    const output = new AudioContext();
    if (output.state === 'suspended') output.resume().catch(() => undefined);
    return output;
  } catch {
    return null;
  }
}
