import { describe, expect, it } from 'vitest';
import { installFakeBridge } from '../test/fakeBridge';
import {
  dismissFinalizeDeletionNotice,
  dismissNotesTierHint,
  finalizeDeletes,
  isFinalizeDeletionNoticeDismissed,
} from './settings';

const fake = installFakeBridge();

describe('shared settings', () => {
  it('stores the two dismissals as "1"', async () => {
    fake.answer('cmd_set_config', null);
    await dismissNotesTierHint();
    await dismissFinalizeDeletionNotice();
    expect(fake.argsOf('cmd_set_config')).toEqual([
      { key: 'notes_tier_hint_dismissed', value: '1' },
      { key: 'finalize_deletion_notice_dismissed', value: '1' },
    ]);
  });

  it.each([
    ['1', true],
    ['true', false],
    [null, false],
  ])('reads the finalize notice as dismissed only for exactly "1" (stored %s)', async (stored, expected) => {
    fake.answer('cmd_get_config', stored);
    await expect(isFinalizeDeletionNoticeDismissed()).resolves.toBe(expected);
  });

  it.each([
    ['both policies delete and both exist', 'a.m4a', 'text', 'delete_after_note', 'delete_after_finalized', true, true],
    ['no audio left and an empty transcript', null, '', 'delete_after_note', 'delete_after_finalized', false, false],
    ['policies that keep', 'a.m4a', 'text', 'keep_forever', 'keep_forever', false, false],
    ['audio already deleted after transcription', 'a.m4a', 'text', 'delete_after_transcription', 'delete_after_30_days', false, false],
  ] as const)('tells what finalizing deletes: %s', (_, audioPath, transcript, audio, text, expAudio, expText) => {
    expect(finalizeDeletes({ audio_path: audioPath, transcript }, audio, text)).toEqual({
      audio: expAudio,
      transcript: expText,
    });
  });
});
