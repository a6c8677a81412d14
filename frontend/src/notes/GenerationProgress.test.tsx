import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { settle, installFakeBridge } from '../test/fakeBridge';
import { GenerationProgress } from './GenerationProgress';
import { estimateText } from './noteEstimate';

const fake = installFakeBridge();

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2026-12-16T10:00:00Z'));
});
afterEach(() => vi.useRealTimers());

describe('the estimate of the wait', () => {
  it('counts down what is left in words', () => {
    const at = Date.now();
    expect(estimateText(null, at)).toBe('');
    expect(estimateText({ seconds: 42, at }, at)).toBe('about 42 s left');
    expect(estimateText({ seconds: 42, at }, at + 30_000)).toBe('about 12 s left');
    expect(estimateText({ seconds: 42, at }, at + 40_000)).toBe('almost done');
    expect(estimateText({ seconds: 600, at }, at)).toBe('about 10 min left');
  });

  it('shows the back end estimate of its own session only, beside the stage', async () => {
    const startedAt = Date.now();
    render(<GenerationProgress tokens={0} startedAt={startedAt} sessionId="e1" />);
    await act(settle);
    expect(screen.getByText('Reading Transcript')).toBeTruthy();
    act(() => fake.emit('notes-estimate', { session_id: 'other', seconds: 70, prompt_tokens: 1, answer_tokens: 1 }));
    expect(screen.getByText('Reading Transcript')).toBeTruthy();
    act(() => fake.emit('notes-estimate', { session_id: 'e1', seconds: 70, prompt_tokens: 4600, answer_tokens: 300 }));
    expect(screen.getByText('Reading Transcript — about 70 s left')).toBeTruthy();
    act(() => vi.advanceTimersByTime(40_000));
    expect(screen.getByText('Analyzing Session — about 30 s left')).toBeTruthy();
  });
});
