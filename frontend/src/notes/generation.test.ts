import { describe, expect, it, vi } from 'vitest';
import { notesApi } from '../api/groups';
import { settle, installFakeBridge } from '../test/fakeBridge';
import { makeSession } from '../test/fixtures';
import { generationOf, startGeneration } from './generation';

const fake = installFakeBridge();

function outcome() {
  return { done: vi.fn(), ended: vi.fn(), reloaded: vi.fn() };
}

describe('startGeneration', () => {
  it('hears events sent before the command answers and follows them to the note', async () => {
    const note = makeSession({ id: 'g1', patient_id: 'p', status: 'notes-ready', note_plan: 'Plan' });
    fake.answer('cmd_generate_notes', () => {
      fake.emit('llama-setup-progress', { step: 'download-model', downloaded: 0, total: 1 });
      fake.emit('notes-token', { session_id: 'other', token: 'x' });
      return null;
    });
    const ends = outcome();
    await startGeneration('g1', () => notesApi.generate('g1', { replaceAll: true }), ends);
    expect(generationOf('g1')).toMatchObject({ state: 'generating', modelLoading: true, tokens: 0 });
    fake.emit('notes-extraction-progress', { session_id: 'g1', chunk: 1, total: 3 });
    expect(generationOf('g1').extractionSeen).toBe(true);
    fake.emit('notes-token', { session_id: 'g1', token: 'a' });
    fake.emit('notes-token', { session_id: 'g1', token: 'b' });
    expect(generationOf('g1')).toMatchObject({ tokens: 2, modelLoading: false, extractionSeen: false });
    fake.emit('notes-done', { session: note, kept: [] });
    expect(generationOf('g1')).toMatchObject({ state: 'idle', arrivals: 1 });
    expect(generationOf('g1').arrived?.note_plan).toBe('Plan');
    expect(ends.done).toHaveBeenCalledWith(note);
    // Only the page's one hearing of the estimates outlives the generation.
    expect(fake.listenerCount('notes-estimate')).toBe(1);
    expect(fake.listenerCount()).toBe(1);
    expect(fake.argsOf('cmd_generate_notes')).toEqual([{ sessionId: 'g1', prePrompt: null, replaceAll: true, reformat: false }]);
  });

  it.each([
    ['a failed command', () => fake.answer('cmd_generate_notes', () => Promise.reject('Session has no transcript')), () => undefined],
    [
      'notes-error',
      () => fake.answer('cmd_generate_notes', null),
      () => fake.emit('notes-error', { session_id: 'g2', error: 'Session has no transcript' }),
    ],
  ])('%s leaves the error state with its sentence', async (_what, arrange, act) => {
    arrange();
    const ends = outcome();
    await startGeneration('g2', () => notesApi.generate('g2'), ends);
    act();
    expect(generationOf('g2')).toMatchObject({ state: 'error', error: 'Session has no transcript' });
    expect(ends.ended).toHaveBeenCalledWith(true);
    expect(ends.done).not.toHaveBeenCalled();
    expect(fake.listenerCount()).toBe(0);
  });

  it('a cancel in the queue ends the generation and reloads the session', async () => {
    const stored = makeSession({ id: 'g3', patient_id: 'p', status: 'notes-ready' });
    fake.answer('cmd_generate_notes', null).answer('get_session', stored);
    const ends = outcome();
    await startGeneration('g3', () => notesApi.generate('g3'), ends);
    fake.emit('notes-cancelled', { session_id: 'g3' });
    await settle();
    expect(generationOf('g3').state).toBe('idle');
    expect(ends.ended).toHaveBeenCalledWith(false);
    expect(ends.reloaded).toHaveBeenCalledWith(stored);
    expect(fake.listenerCount()).toBe(0);
  });

  it('a second start drops the first one\'s subscriptions', async () => {
    fake.answer('cmd_regenerate_note_field', null);
    const first = outcome();
    const second = outcome();
    await startGeneration('g4', () => notesApi.regenerateField('g4', 'plan', null), first);
    await startGeneration('g4', () => notesApi.regenerateField('g4', 'plan', null), second);
    fake.emit('notes-done', { session: makeSession({ id: 'g4', patient_id: 'p' }), kept: null });
    expect(first.done).not.toHaveBeenCalled();
    expect(second.done).toHaveBeenCalledTimes(1);
  });
});
