// The save dialog of a transcript export, proposing "{initials} — {date} transcript.txt".

import { initials } from '../api/format';
import { saveFileDialog } from '../api/framework';

/** The confirmation after a transcript export. */
export const TRANSCRIPT_SAVED = 'Transcript saved.';

export function transcriptFileName(patientName: string, recordedAt: string | null): string {
  const who = patientName.trim() ? initials(patientName) : 'Session';
  return `${who} — ${(recordedAt ?? '').slice(0, 10)} transcript.txt`;
}

/** The chosen path, or null when the dialog was cancelled or could not open. */
export function askTranscriptPath(patientName: string, recordedAt: string | null): Promise<string | null> {
  return saveFileDialog({
    title: 'Export Transcript',
    defaultPath: transcriptFileName(patientName, recordedAt),
    filters: [{ name: 'Text', extensions: ['txt'] }],
  }).catch(() => null);
}
