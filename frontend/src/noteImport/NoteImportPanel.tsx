// The note import of the patient page: choosing an earlier note, the row that proposes its
// session date and times, and the import that makes it a finalized session.

import { useEffect, useRef } from 'react';
import { invokeCommand } from '../api/client';
import { firstPath, openFileDialog } from '../api/framework';
import type { Session } from '../api/records';
import { sessionDateProblem } from '../sessions/times';
import { localDateTimeIso } from '../ui/dates';

export const NOTE_EXTENSIONS = ['txt', 'md', 'rtf', 'pdf', 'xml'];

export interface NoteImportForm {
  path: string;
  date: string;
}

/** The path the open dialog returned for a note, or null when it was cancelled. */
export async function chooseNoteFile(): Promise<string | null> {
  return firstPath(await openFileDialog({ filters: [{ name: 'Note', extensions: NOTE_EXTENSIONS }] }));
}

/** The date the document names, or null (also when the preview fails: it only proposes). */
export async function previewNoteDate(path: string): Promise<string | null> {
  try {
    return await invokeCommand('cmd_preview_note_import', { filePath: path });
  } catch {
    return null;
  }
}


/**
 * The times an import sends: both or neither. Times that cannot make a session (an end that is
 * not after the start) are refused here rather than dropped on the way.
 */
export function noteImportTimes(
  date: string,
  start: string,
  end: string,
): { startedAt?: string; endedAt?: string } | { error: string } {
  const dateProblem = sessionDateProblem(date);
  if (dateProblem) return { error: dateProblem };
  if (!start || !end) return {};
  const startedAt = localDateTimeIso(date, start);
  const endedAt = localDateTimeIso(date, end);
  if (!startedAt || !endedAt) return { error: 'Enter the session date and both times, or leave the times blank.' };
  if (Date.parse(endedAt) <= Date.parse(startedAt)) return { error: 'The end time must be after the start time.' };
  return { startedAt, endedAt };
}

export function importNote(input: {
  patientId: string;
  filePath: string;
  recordedDate: string;
  startedAt?: string;
  endedAt?: string;
}): Promise<Session> {
  return invokeCommand('cmd_import_ehr_note', input);
}

export function NoteImportPanel({
  form,
  startTime,
  endTime,
  busy,
  onDate,
  onStartTime,
  onEndTime,
  onImport,
  onCancel,
}: {
  form: NoteImportForm;
  startTime: string;
  endTime: string;
  busy: boolean;
  onDate(date: string): void;
  onStartTime(time: string): void;
  onEndTime(time: string): void;
  onImport(): void;
  onCancel(): void;
}) {
  const row = useRef<HTMLDivElement>(null);
  useEffect(() => {
    row.current?.scrollIntoView?.({ block: 'nearest', behavior: 'smooth' });
  }, [form.path]);
  return (
    <div className="import-strip note-import-strip" ref={row}>
      <p className="small">
        Ready to import: <strong className="import-strip__file">{form.path.split(/[/\\]/).pop()}</strong>
      </p>
      <div className="import-strip__fields">
        <label className="small">
          Session date
          <input type="date" className="text-input" value={form.date} onChange={(e) => onDate(e.target.value)} />
        </label>
        <span className="small">Time</span>
        <input type="time" aria-label="Start time" className="text-input" value={startTime} onChange={(e) => onStartTime(e.target.value)} />
        <span className="small">–</span>
        <input type="time" aria-label="End time" className="text-input" value={endTime} onChange={(e) => onEndTime(e.target.value)} />
        <button type="button" className="button button--primary button--small" disabled={busy} onClick={onImport}>
          {busy ? 'Importing…' : 'Import'}
        </button>
        <button type="button" className="button button--link button--small" disabled={busy} onClick={onCancel}>
          Cancel
        </button>
      </div>
    </div>
  );
}
