import { act, render } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it } from 'vitest';
import { settle, installFakeBridge } from '../test/fakeBridge';
import { useBackendEvent, useWindowEvent } from './hooks';
import { emitWindowEvent } from './window';

const fake = installFakeBridge();

function Progress({ sessionId }: { sessionId: string }) {
  const [percent, setPercent] = useState<number>();
  useBackendEvent(
    'transcription-progress',
    ({ payload }) => {
      if (payload.session_id === sessionId) setPercent(payload.percent);
    },
    [sessionId],
  );
  return <p>{percent === undefined ? 'none' : `${percent}%`}</p>;
}

describe('useBackendEvent', () => {
  it('follows the shown session and ignores the others', async () => {
    const { container, rerender } = render(<Progress sessionId="s1" />);
    await act(settle);
    act(() => fake.emit('transcription-progress', { session_id: 's2', percent: 10 }));
    expect(container.textContent).toBe('none');
    act(() => fake.emit('transcription-progress', { session_id: 's1', percent: 40 }));
    expect(container.textContent).toBe('40%');

    rerender(<Progress sessionId="s2" />);
    await act(settle);
    expect(fake.listenerCount('transcription-progress')).toBe(1);
    act(() => fake.emit('transcription-progress', { session_id: 's2', percent: 70 }));
    expect(container.textContent).toBe('70%');
  });

  it('leaves no subscription behind when the view goes away while it is being set up', async () => {
    const { unmount } = render(<Progress sessionId="s1" />);
    unmount();
    await settle();
    expect(fake.listenerCount()).toBe(0);
  });
});

const profileReads: number[] = [];

function Profile() {
  const [count, setCount] = useState(0);
  useWindowEvent('profile-updated', () => {
    profileReads.push(count);
    setCount((n) => n + 1);
  });
  return <p>{count}</p>;
}

describe('useWindowEvent', () => {
  it('hears the event while the view is shown and not after', () => {
    const { container, unmount } = render(<Profile />);
    act(() => emitWindowEvent('profile-updated'));
    act(() => emitWindowEvent('profile-updated'));
    expect(container.textContent).toBe('2');
    // The listener sees the latest render's state, not the first one's.
    expect(profileReads).toEqual([0, 1]);
    unmount();
    emitWindowEvent('profile-updated');
    expect(profileReads).toHaveLength(2);
  });
});
