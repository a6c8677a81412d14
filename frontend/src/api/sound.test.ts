import { afterEach, describe, expect, it, vi } from 'vitest';
import { openSoundOutput } from './sound';

afterEach(() => vi.unstubAllGlobals());

describe('openSoundOutput', () => {
  it('resumes an output that starts suspended', () => {
    const resume = vi.fn(() => Promise.resolve());
    vi.stubGlobal(
      'AudioContext',
      class {
        state = 'suspended';
        resume = resume;
      },
    );
    expect(openSoundOutput()).not.toBeNull();
    expect(resume).toHaveBeenCalledOnce();
  });

  it('answers null when no output can be opened', () => {
    vi.stubGlobal(
      'AudioContext',
      class {
        constructor() {
          throw new Error('no audio device');
        }
      },
    );
    expect(openSoundOutput()).toBeNull();
  });
});
