// Small settings that several screens share, all kept as configuration keys.

import { invokeCommand } from './client';
import type { AudioRetentionPolicy, Session, TranscriptRetentionPolicy } from './records';

export const NOTES_TIER_HINT =
  'This PC has no dedicated graphics card, so notes may generate faster with the Standard model. You can switch in Settings → Notes.';

export function dismissNotesTierHint() {
  return invokeCommand('cmd_set_config', { key: 'notes_tier_hint_dismissed', value: '1' });
}

export function dismissFinalizeDeletionNotice() {
  return invokeCommand('cmd_set_config', { key: 'finalize_deletion_notice_dismissed', value: '1' });
}

export async function isFinalizeDeletionNoticeDismissed(): Promise<boolean> {
  return (await invokeCommand('cmd_get_config', { key: 'finalize_deletion_notice_dismissed' })) === '1';
}

/** What finalizing this session will delete under the two retention policies. */
export function finalizeDeletes(
  session: Pick<Session, 'audio_path' | 'transcript'>,
  audioPolicy: AudioRetentionPolicy,
  transcriptPolicy: TranscriptRetentionPolicy,
): { audio: boolean; transcript: boolean } {
  return {
    audio: audioPolicy === 'delete_after_note' && !!session.audio_path,
    transcript: transcriptPolicy === 'delete_after_finalized' && !!session.transcript,
  };
}
