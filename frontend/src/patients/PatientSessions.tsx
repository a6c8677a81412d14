// The sessions area of the patient page: the count, the CSV export, the transcript and
// recording imports, the search and status filter, and the list itself.

import { useEffect, useState } from 'react';
import { failureText } from '../api/failure';
import { firstPath, openFileDialog } from '../api/framework';
import { notesApi, sessionsApi } from '../api/groups';
import type { Patient, Session } from '../api/records';
import { Subscriptions } from '../events/backend';
import { useTerminology } from '../providers/terminology';
import { sessionNumbers } from '../sessions/format';
import { sessionDateProblem } from '../sessions/times';
import { SessionList } from '../sessions/SessionList';
import { TEXT } from '../texts';
import { localDateText } from '../ui/dates';
import { ErrorLine } from '../ui/ErrorLine';
import { useRecording } from '../providers/sessionPanel';
import {
  chooseNoteFile,
  importNote,
  noteImportTimes,
  NoteImportPanel,
  previewNoteDate,
  type NoteImportForm,
} from '../noteImport/NoteImportPanel';
import '../sessions/sessions.css';
import { NoticeLine } from '../ui/notice';
import { RecordingImportStrip, type RecordingForm } from './RecordingImportStrip';
import { filterSessions, SessionFilters, type StatusFilter } from './SessionFilters';
import { importStart, useHeldDialogGrant } from './sessionImports';
import { useCsvExport } from './useCsvExport';

// The test of the sessions area's pieces reads them here.
export { csvFileName, importStart } from './sessionImports';

export function PatientSessions({
  patient,
  sessions,
  onSessions,
  onSessionChanged,
  onSessionDeleted,
  search,
  onSearch,
  filter,
  onFilter,
  isCurrent,
}: {
  patient: Patient;
  sessions: Session[];
  onSessions(sessions: Session[]): void;
  onSessionChanged(session: Session): void;
  onSessionDeleted(sessionId: string): void;
  search: string;
  onSearch(search: string): void;
  filter: StatusFilter;
  onFilter(filter: StatusFilter): void;
  isCurrent(): boolean;
}) {
  const { fill } = useTerminology();
  const [importing, setImporting] = useState(false);
  const [importError, setImportError] = useState<string | null>(null);
  const { exporting, exportError, exported, exportCsv } = useCsvExport(patient, isCurrent);
  const [highlighted, setHighlighted] = useState<string | null>(null);
  const [form, setForm] = useState<RecordingForm | null>(null);
  // The start time and the transcribe choice keep their values between imports on this page.
  const [startTime, setStartTime] = useState('');
  const [transcribeAfter, setTranscribeAfter] = useState(true);
  const [stage, setStage] = useState<string | null>(null);
  // The note import's row; its times keep what was typed earlier on this page.
  const [noteForm, setNoteForm] = useState<NoteImportForm | null>(null);
  const [noteStart, setNoteStart] = useState('');
  const [noteEnd, setNoteEnd] = useState('');
  const recording = useRecording();
  // A failed import keeps its file's grant for a retry; a closed row gives it up.
  useHeldDialogGrant(form?.path);
  useHeldDialogGrant(noteForm?.path);

  useEffect(() => {
    if (!highlighted) return;
    const timer = window.setTimeout(() => setHighlighted((now) => (now === highlighted ? null : now)), 8000);
    return () => window.clearTimeout(timer);
  }, [highlighted]);

  const archived = !!patient.archived_at;
  const reload = async () => {
    const listed = await sessionsApi.list(patient.id);
    if (isCurrent()) onSessions(listed);
  };

  const importTranscript = async () => {
    setImportError(null);
    let path: string | null;
    try {
      path = firstPath(
        await openFileDialog({ filters: [{ name: 'Transcript', extensions: ['txt', 'md', 'vtt', 'srt', 'rtf'] }] }),
      );
    } catch (failure) {
      setImportError(failureText(failure));
      return;
    }
    if (!path) return;
    setImporting(true);
    try {
      const created = await sessionsApi.importTranscript(patient.id, path);
      await reload();
      if (isCurrent()) setHighlighted(created.id);
    } catch (failure) {
      if (isCurrent()) setImportError(failureText(failure));
    } finally {
      if (isCurrent()) setImporting(false);
    }
  };

  const chooseRecording = async () => {
    setImportError(null);
    let path: string | null;
    try {
      path = firstPath(await openFileDialog({ filters: [{ name: 'Audio recording', extensions: ['m4a', 'mp3', 'wav'] }] }));
    } catch (failure) {
      setImportError(failureText(failure));
      return;
    }
    if (path) setForm({ path, date: localDateText(), setting: 'in-person' });
  };

  const importRecording = async () => {
    if (!form) return;
    setImportError(null);
    const dateProblem = sessionDateProblem(form.date);
    if (dateProblem) {
      setImportError(dateProblem);
      return;
    }
    let startedAt: string | undefined;
    if (startTime) {
      const start = importStart(form.date, startTime);
      if (start === null) {
        setImportError(TEXT.importNeedsDate);
        return;
      }
      startedAt = start;
    }
    setImporting(true);
    const progress = new Subscriptions();
    progress.listen('recording-import-progress', (event) => setStage(event.payload.stage));
    try {
      await progress.ready();
      const created = await sessionsApi.importRecording({
        patientId: patient.id,
        filePath: form.path,
        sessionSetting: form.setting,
        recordedDate: form.date,
        startedAt,
      });
      if (!isCurrent()) return;
      setForm(null);
      await reload();
      if (!isCurrent()) return;
      setHighlighted(created.id);
      if (transcribeAfter) await notesApi.transcribeAndGenerate(created.id);
    } catch (failure) {
      if (isCurrent()) setImportError(failureText(failure));
    } finally {
      progress.close();
      if (isCurrent()) {
        setStage(null);
        setImporting(false);
      }
    }
  };

  const chooseNote = async () => {
    setImportError(null);
    let path: string | null;
    try {
      path = await chooseNoteFile();
    } catch (failure) {
      setImportError(failureText(failure));
      return;
    }
    if (!path) return;
    setNoteForm({ path, date: localDateText() });
    const chosen = path;
    void previewNoteDate(chosen).then((date) => {
      if (date && isCurrent()) setNoteForm((now) => (now && now.path === chosen ? { ...now, date } : now));
    });
  };

  const importNoteFile = async () => {
    if (!noteForm) return;
    setImportError(null);
    const times = noteImportTimes(noteForm.date, noteStart, noteEnd);
    if ('error' in times) {
      setImportError(times.error);
      return;
    }
    setImporting(true);
    try {
      const created = await importNote({
        patientId: patient.id,
        filePath: noteForm.path,
        recordedDate: noteForm.date,
        ...times,
      });
      if (!isCurrent()) return;
      setNoteForm(null);
      await reload();
      if (!isCurrent()) return;
      setHighlighted(created.id);
      recording.openSession(created, patient.id, patient.name, patient.note_prompt ?? '');
    } catch (failure) {
      if (isCurrent()) setImportError(failureText(failure));
    } finally {
      if (isCurrent()) setImporting(false);
    }
  };

  const shown = filterSessions(sessions, filter, search);
  const numbers = sessionNumbers(sessions);
  const withStatus = filter === 'all' ? sessions.length : sessions.filter((s) => s.status === filter).length;
  const stageText = stage === 'validating' ? TEXT.validatingAudio : stage === 'encrypting' ? TEXT.encrypting : TEXT.copying;

  return (
    <section className="record-section sessions-section" aria-labelledby="sessions-heading">
      <header className="record-section__header sessions-section__header">
        <h2 id="sessions-heading" className="section-title">
          {TEXT.sessions}
        </h2>
        {sessions.length > 0 && search === '' && (
          <span className="small muted tabular">
            {filter === 'all'
              ? fill(TEXT.sessionsTotal, { n: sessions.length })
              : fill(TEXT.sessionsOf, { k: withStatus, n: sessions.length })}
          </span>
        )}
        <span className="inline-actions__spacer" />
        <div className="sessions-section__actions">
          {sessions.length > 0 && (
            <button type="button" className="button button--secondary button--small" disabled={exporting} onClick={() => void exportCsv()}>
              {exporting ? TEXT.exporting : TEXT.exportCsv}
            </button>
          )}
          {!archived && (
            <>
              <button type="button" className="button button--secondary button--small" disabled={importing} onClick={() => void importTranscript()}>
                {importing ? TEXT.importing : TEXT.importTranscript}
              </button>
              <button type="button" className="button button--secondary button--small" disabled={importing} onClick={() => void chooseRecording()}>
                {TEXT.importRecording}
              </button>
              <button type="button" className="button button--secondary button--small" disabled={importing} onClick={() => void chooseNote()}>
                Import note
              </button>
            </>
          )}
        </div>
      </header>

      {form && (
        <RecordingImportStrip
          form={form}
          startTime={startTime}
          transcribeAfter={transcribeAfter}
          importing={importing}
          stageText={stageText}
          onForm={setForm}
          onStartTime={setStartTime}
          onTranscribeAfter={setTranscribeAfter}
          onImport={() => void importRecording()}
          onCancel={() => setForm(null)}
        />
      )}

      {noteForm && (
        <NoteImportPanel
          form={noteForm}
          startTime={noteStart}
          endTime={noteEnd}
          busy={importing}
          onDate={(date) => setNoteForm({ ...noteForm, date })}
          onStartTime={setNoteStart}
          onEndTime={setNoteEnd}
          onImport={() => void importNoteFile()}
          onCancel={() => setNoteForm(null)}
        />
      )}

      <ErrorLine text={importError} />
      <NoticeLine text={exported} />
      <ErrorLine text={exportError} />

      {sessions.length > 0 && <SessionFilters search={search} onSearch={onSearch} filter={filter} onFilter={onFilter} />}

      <SessionList
        sessions={shown}
        patient={patient}
        search={search === '' ? undefined : search}
        numbers={numbers}
        highlightedId={highlighted}
        onSessionChanged={onSessionChanged}
        onSessionDeleted={onSessionDeleted}
      />
    </section>
  );
}
