import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { settle, installFakeBridge } from '../test/fakeBridge';
import { ModelUpdateScreen } from './ModelUpdateScreen';

const fake = installFakeBridge();

describe('the notes-model update screen', () => {
  it('lets the user skip while the download is still running', async () => {
    fake.answer('cmd_download_llama_model', () => new Promise(() => undefined));
    const onComplete = vi.fn();
    render(<ModelUpdateScreen onComplete={onComplete} />);
    await act(settle);
    expect(fake.calls.some((c) => c.name === 'cmd_download_llama_model')).toBe(true);
    expect(screen.getByRole('progressbar')).toBeTruthy();
    fireEvent.click(screen.getByText('Skip for now'));
    expect(onComplete).toHaveBeenCalledTimes(1);
  });
});
