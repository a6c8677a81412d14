import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { settle, useFakeBridge } from '../test/fakeBridge';
import { GenerationProgress } from './GenerationProgress';
import { estimateText, type NoteEstimate } from './noteEstimate';

const fake = useFakeBridge();

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2026-12-16T10:00:00Z'));
});
afterEach(() => vi.useRealTimers());

describe('the estimate of the wait', () => {
  it('says what is happening and counts down what is left in words', () => {
    const at = Date.now();
    expect(estimateText(null, at)).toBe('');
    const cases: [NoteEstimate['reason'], number, number, string][] = [
      ['start', 42, 0, 'about 42 s left'],
      ['start', 42, 30_000, 'about 12 s left'],
      ['writing', 42, 40_000, 'almost done'],
      ['writing', 42, 50_000, 'taking longer than expected'],
      ['start', 600, 0, 'about 10 min left'],
      ['long', 150, 0, 'the answer is running long: at most about 3 min left'],
      ['long', 20, 18_000, 'the answer ran long, finishing'],
      ['retry', 30, 0, 'asking the model once more: about 30 s left'],
      ['retry', 30, 29_000, 'asking the model once more: almost done'],
    ];
    for (const [reason, seconds, later, text] of cases) {
      expect(estimateText({ seconds, reason, at }, at + later), `${reason} ${seconds} +${later}`).toBe(text);
    }
  });

  it('shows the back end estimate of its own session only, beside the stage', async () => {
    const startedAt = Date.now();
    const view = render(<GenerationProgress tokens={0} startedAt={startedAt} sessionId="e1" />);
    await act(settle);
    expect(screen.getByText('Reading Transcript')).toBeTruthy();
    act(() => fake.emit('notes-estimate', { session_id: 'other', seconds: 70, prompt_tokens: 1, answer_tokens: 1 }));
    expect(screen.getByText('Reading Transcript')).toBeTruthy();
    act(() => fake.emit('notes-estimate', { session_id: 'e1', seconds: 70, prompt_tokens: 4600, answer_tokens: 300 }));
    expect(screen.getByText('Reading Transcript — about 70 s left')).toBeTruthy();
    act(() => vi.advanceTimersByTime(40_000));
    expect(screen.getByText('Analyzing Session — about 30 s left')).toBeTruthy();

    // Said again as the run's plan changes: the latest saying is the one counted down.
    view.rerender(<GenerationProgress tokens={3} startedAt={startedAt} sessionId="e1" />);
    act(() => fake.emit('notes-estimate', { session_id: 'e1', seconds: 140, prompt_tokens: 0, answer_tokens: 5000, reason: 'long' }));
    expect(screen.getByText('Generating notes… — the answer is running long: at most about 2 min left')).toBeTruthy();
    act(() => fake.emit('notes-estimate', { session_id: 'e1', seconds: 12, prompt_tokens: 0, answer_tokens: 300, reason: 'retry' }));
    expect(screen.getByText('Generating notes… — asking the model once more: about 12 s left')).toBeTruthy();
    act(() => vi.advanceTimersByTime(4_000));
    expect(screen.getByText('Generating notes… — asking the model once more: about 8 s left')).toBeTruthy();
  });
});
