import { describe, expect, it } from 'vitest';
import type { AudioRetentionPolicy, TranscriptRetentionPolicy } from '../api/records';
import {
  deletionNotice,
  deletionPhrase,
  finalizeQuestion,
  finalizeToast,
  progressPercent,
  resolvedFormat,
  stageText,
} from './noteModel';

describe('finalizing', () => {
  const full = { audio_path: '/rec.m4a', transcript: 'words' };
  const cases: [AudioRetentionPolicy, TranscriptRetentionPolicy, typeof full | { audio_path: null; transcript: null }, string][] = [
    ['delete_after_note', 'delete_after_finalized', full, 'Finalize, lock, and delete the recording and transcript?'],
    ['delete_after_note', 'keep_forever', full, 'Finalize, lock, and delete the recording?'],
    ['delete_after_note', 'delete_after_30_days', full, 'Finalize, lock, and delete the recording?'],
    ['keep_forever', 'delete_after_finalized', full, 'Finalize, lock, and delete the transcript?'],
    ['delete_after_transcription', 'delete_after_finalized', full, 'Finalize, lock, and delete the transcript?'],
    ['keep_forever', 'keep_forever', full, 'Finalize and lock?'],
    ['delete_after_note', 'delete_after_finalized', { audio_path: null, transcript: null }, 'Finalize and lock?'],
  ];
  it.each(cases)('audio %s, transcript %s', (audio, transcript, session, question) => {
    expect(finalizeQuestion(deletionPhrase({ audio, transcript }, session))).toBe(question);
  });

  it('adds the regeneration sentence only when the transcript goes', () => {
    expect(deletionNotice('the recording')).toBe(
      'Finalizing will permanently delete the recording for this session, per your retention settings. The note itself is kept.',
    );
    expect(deletionNotice('the recording and transcript')).toMatch(/kept\. Without the transcript, the AI can't regenerate this note later\.$/);
    expect(deletionNotice('the transcript')).toContain("can't regenerate");
  });

  it.each([
    [{ audio_path: null, transcript: null }, 'Transcript and audio deleted per your retention settings.'],
    [{ audio_path: 'a', transcript: null }, 'Transcript deleted per your retention settings.'],
    [{ audio_path: null, transcript: 't' }, 'Audio deleted per your retention settings.'],
    [{ audio_path: 'a', transcript: 't' }, null],
  ])('toasts by what is gone: %j', (after, toast) => {
    expect(finalizeToast({ audio_path: 'a', transcript: 't' }, after)).toBe(toast);
  });
});

describe('generation progress', () => {
  it.each([
    [0, 0],
    [12, 0],
    [13, 1],
    [1000, 40],
    [2362, 94],
    [2363, 95],
    [9000, 95],
  ])('%i tokens fill %i %%', (tokens, percent) => {
    expect(progressPercent(tokens)).toBe(percent);
  });

  it.each([
    [0, 'Reading Transcript'],
    [29, 'Reading Transcript'],
    [30, 'Analyzing Session'],
    [59, 'Analyzing Session'],
    [60, 'Processing Analysis'],
  ])('after %i s reads %s', (seconds, text) => {
    expect(stageText(seconds)).toBe(text);
  });
});

it.each([
  [null, 'soap'],
  ['', 'soap'],
  ['mystery', 'soap'],
  ['birp', 'birp'],
])('a note format of %j saves as %s', (format, id) => {
  expect(resolvedFormat({ note_format: format })).toBe(id);
});
