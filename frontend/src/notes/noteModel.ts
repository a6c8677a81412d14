// The note view's rules apart from its drawing: which sections changed, when a note may be
// saved, what finalizing deletes and how it is worded, and the progress of a generation.

import type { AudioRetentionPolicy, Session, TranscriptRetentionPolicy } from '../api/records';
import { templateById, templateSections, type NoteColumn, type TemplateSection } from '../templates/builtin';

export type SectionTexts = Record<NoteColumn, string>;

export const NOTE_COLUMNS: readonly NoteColumn[] = ['note_subjective', 'note_objective', 'note_assessment', 'note_plan'];

export function sectionTextsOf(session: Pick<Session, NoteColumn>): SectionTexts {
  return {
    note_subjective: session.note_subjective ?? '',
    note_objective: session.note_objective ?? '',
    note_assessment: session.note_assessment ?? '',
    note_plan: session.note_plan ?? '',
  };
}

/** The id of the template the note is laid out and saved in: soap for a missing or unknown one. */
export function resolvedFormat(session: Pick<Session, 'note_format'>): string {
  return templateById(session.note_format).id;
}

export function sectionsOf(session: Pick<Session, 'note_format'>): TemplateSection[] {
  return templateSections(session.note_format);
}

/** The visible sections whose text differs from the baseline, as field ids in template order. */
export function changedFields(
  sections: readonly TemplateSection[],
  texts: SectionTexts,
  baseline: SectionTexts,
): string[] {
  return sections.filter((section) => texts[section.key] !== baseline[section.key]).map((s) => s.fieldId);
}

export function hasSectionText(texts: SectionTexts): boolean {
  return NOTE_COLUMNS.some((column) => texts[column].trim() !== '');
}

/** A note is saved only once written, while not finalized, and never when every section is empty. */
export function maySave(status: Session['status'], texts: SectionTexts): boolean {
  return status === 'notes-ready' && hasSectionText(texts);
}

export type DeletionPhrase = 'the recording and transcript' | 'the recording' | 'the transcript';

export interface RetentionPolicies {
  audio: AudioRetentionPolicy;
  transcript: TranscriptRetentionPolicy;
}

/** What finalizing this session will delete under the policies. */
export function deletionPhrase(
  policies: RetentionPolicies,
  session: Pick<Session, 'audio_path' | 'transcript'>,
): DeletionPhrase | null {
  const recording = policies.audio === 'delete_after_note' && Boolean(session.audio_path);
  const transcript = policies.transcript === 'delete_after_finalized' && Boolean(session.transcript);
  if (recording && transcript) return 'the recording and transcript';
  if (recording) return 'the recording';
  if (transcript) return 'the transcript';
  return null;
}

export function finalizeQuestion(phrase: DeletionPhrase | null): string {
  return phrase ? `Finalize, lock, and delete ${phrase}?` : 'Finalize and lock?';
}

export function deletionNotice(phrase: DeletionPhrase): string {
  const notice = `Finalizing will permanently delete ${phrase} for this session, per your retention settings. The note itself is kept.`;
  return phrase.includes('transcript') ? `${notice} Without the transcript, the AI can't regenerate this note later.` : notice;
}

/**
 * Said when the policies could not be read: whether anything is deleted is then unknown, and the
 * clinician must not be told that nothing will be.
 */
export const UNKNOWN_RETENTION_WARNING =
  "Your retention settings couldn't be read, so they may delete the recording and the transcript of this session when you finalize.";

/** The toast after finalizing, by what the session no longer has. */
export function finalizeToast(
  before: Pick<Session, 'audio_path' | 'transcript'>,
  after: Pick<Session, 'audio_path' | 'transcript'>,
): string | null {
  const transcriptGone = Boolean(before.transcript) && !after.transcript;
  const audioGone = Boolean(before.audio_path) && !after.audio_path;
  if (transcriptGone && audioGone) return 'Transcript and audio deleted per your retention settings.';
  if (transcriptGone) return 'Transcript deleted per your retention settings.';
  if (audioGone) return 'Audio deleted per your retention settings.';
  return null;
}

/** Never full: the note may need more tokens than the estimate. */
export function progressPercent(tokens: number): number {
  return Math.min(95, Math.round((tokens / 2500) * 100));
}

export function stageText(seconds: number): string {
  if (seconds < 30) return 'Reading Transcript';
  if (seconds < 60) return 'Analyzing Session';
  return 'Processing Analysis';
}
