import { describe, expect, it, vi } from 'vitest';
import { settle, installFakeBridge } from '../test/fakeBridge';
import {
  followNoteGeneration,
  followTranscription,
  generateNotesFollowing,
  NOTE_GENERATION_EVENTS,
} from './follow';

const fake = installFakeBridge();

const session = (id: string, audio_layout: string) => ({ id, audio_layout, transcript: `t-${id}` });

function recorder() {
  const log: string[] = [];
  return {
    log,
    handlers: {
      onSegment: (text: string) => log.push(`segment ${text}`),
      onProgress: (percent: number) => log.push(`progress ${percent}`),
      onStatus: (message: string) => log.push(`status ${message}`),
      onDone: (s: { transcript: string | null }, count: number) => log.push(`done ${count} ${s.transcript}`),
      onError: (p: { error: string; session_discarded: boolean }) =>
        log.push(`error ${p.error} ${p.session_discarded}`),
    },
  };
}

describe('following a transcription', () => {
  it('ignores every event of another session', async () => {
    const { log, handlers } = recorder();
    await followTranscription('s1', handlers).ready();
    fake.emit('transcription-segment', { session_id: 's2', text: 'hello' });
    fake.emit('transcription-progress', { session_id: 's2', percent: 50 });
    fake.emit('transcription-done', { session: session('s2', 'mono') });
    fake.emit('transcription-error', { session_id: 's2', error: 'x', session_discarded: true });
    fake.emit('transcription-status', { session_id: 's2', message: 'Identifying speakers…' });
    expect(log).toEqual([]);
    // Segments, progress, status, done and error.
    expect(fake.listenerCount()).toBe(5);
  });

  it('ends everything at the first transcript of a mono recording', async () => {
    const { log, handlers } = recorder();
    await followTranscription('s1', handlers).ready();
    fake.emit('transcription-segment', { session_id: 's1', text: 'Hello' });
    fake.emit('transcription-progress', { session_id: 's1', percent: 90 });
    fake.emit('transcription-done', { session: session('s1', 'mono') });
    expect(fake.listenerCount()).toBe(0);
    expect(log).toEqual(['segment Hello', 'progress 90', 'done 1 t-s1']);
  });

  it('hears the refined transcript of a split recording, and nothing after it', async () => {
    const { log, handlers } = recorder();
    await followTranscription('s1', handlers).ready();
    fake.emit('transcription-done', { session: session('s1', 'split') });
    expect(fake.listenerCount('transcription-segment')).toBe(0);
    expect(fake.listenerCount('transcription-progress')).toBe(0);
    fake.emit('transcription-segment', { session_id: 's1', text: 'late' });
    fake.emit('transcription-done', { session: { ...session('s1', 'split'), transcript: 'refined' } });
    expect(fake.listenerCount()).toBe(0);
    expect(log).toEqual(['done 1 t-s1', 'done 2 refined']);
  });

  it('ends all four subscriptions on an error and passes it on', async () => {
    const { log, handlers } = recorder();
    await followTranscription('s1', handlers).ready();
    fake.emit('transcription-error', {
      session_id: 's1',
      error: 'Recording was too short to transcribe.',
      session_discarded: true,
    });
    expect(fake.listenerCount()).toBe(0);
    expect(log).toEqual(['error Recording was too short to transcribe. true']);
  });

  it('leaves nothing behind when closed before its subscriptions stand', async () => {
    followTranscription('s1', recorder().handlers).close();
    await settle();
    expect(fake.listenerCount()).toBe(0);
  });
});

describe('following a note generation', () => {
  it.each([
    ['notes-done', { session: { id: 's1' }, kept: [] }],
    ['notes-error', { session_id: 's1', error: 'Session has no transcript' }],
    ['notes-cancelled', { session_id: 's1' }],
  ] as const)('hears the eight events of its session until %s', async (end, payload) => {
    const heard: string[] = [];
    const handlers = Object.fromEntries(
      NOTE_GENERATION_EVENTS.map((name) => [name, () => heard.push(name)]),
    );
    await followNoteGeneration('s1', handlers).ready();
    expect(fake.listenerCount()).toBe(8);
    fake.emit('notes-queued', { session_id: 's2', ahead: 0 });
    fake.emit('notes-done', { session: { id: 's2' }, kept: [] });
    fake.emit('notes-queued', { session_id: 's1', ahead: 1 });
    fake.emit('notes-token', { session_id: 's1', token: 'Client' });
    fake.emit(end, payload);
    fake.emit('notes-token', { session_id: 's1', token: 'late' });
    expect(heard).toEqual(['notes-queued', 'notes-token', end]);
    expect(fake.listenerCount()).toBe(0);
  });

  it('is listening before the request goes out, so early queue events are not lost', async () => {
    const started = vi.fn();
    fake.answer('cmd_generate_notes', ({ sessionId }) => {
      fake.emit('notes-started', { session_id: sessionId });
      return null;
    });
    const following = await generateNotesFollowing('s1', {}, { 'notes-started': started });
    expect(started).toHaveBeenCalledWith({ session_id: 's1' });
    following.close();
    expect(fake.listenerCount()).toBe(0);
  });

  it('ends its subscriptions when the request fails, and fails with its text', async () => {
    fake.answer('cmd_generate_notes', () => {
      throw 'Session has no transcript';
    });
    await expect(generateNotesFollowing('s1', {}, {})).rejects.toBe('Session has no transcript');
    expect(fake.listenerCount()).toBe(0);
  });
});
