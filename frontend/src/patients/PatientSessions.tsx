// The sessions area of the patient page: the count, the CSV export, the transcript and
// recording imports, the search and status filter, and the list itself.

import { useEffect, useRef, useState } from 'react';
import { failureText } from '../api/failure';
import { initials } from '../api/format';
import { firstPath, openFileDialog, saveFileDialog } from '../api/framework';
import { notesApi, sessionsApi } from '../api/groups';
import type { Patient, Session, SessionSetting, SessionStatus } from '../api/records';
import { Subscriptions } from '../events/backend';
import { usePrivacy } from '../providers/privacy';
import { useTerminology } from '../providers/terminology';
import { sessionNumbers } from '../sessions/format';
import { sessionDateProblem } from '../sessions/times';
import { SessionList } from '../sessions/SessionList';
import { TEXT } from '../texts';
import { localDateText, localDateTimeIso } from '../ui/dates';
import { Chip } from './PatientSettings';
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
import { NoticeLine, useFadingNotice } from '../ui/notice';

export type StatusFilter = 'all' | Exclude<SessionStatus, 'recording'>;

export const STATUS_FILTERS: readonly [StatusFilter, string][] = [
  ['all', TEXT.filterAll],
  ['finalized', TEXT.filterFinalized],
  ['notes-ready', TEXT.filterNotesReady],
  ['transcribed', TEXT.filterTranscribed],
  ['recorded', TEXT.filterRecorded],
];

const SEARCHED: readonly (keyof Session)[] = [
  'transcript',
  'note_subjective',
  'note_objective',
  'note_assessment',
  'note_plan',
  'session_summary',
];

/** The sessions the list shows: by status, and by the search text as typed, ignoring case. */
export function filterSessions(sessions: readonly Session[], filter: StatusFilter, search: string): Session[] {
  const wanted = search.toLowerCase();
  return sessions.filter((session) => {
    if (filter !== 'all' && session.status !== filter) return false;
    if (search === '') return true;
    return SEARCHED.some((key) => {
      const value = session[key];
      return typeof value === 'string' && value.toLowerCase().includes(wanted);
    });
  });
}

/**
 * The proposed file name of the CSV export: the patient's name with each run of white space (and
 * any path separator) as "-". While privacy mode is on the save dialog shows the initials
 * instead, since the dialog draws the name on screen like any other view.
 */
export function csvFileName(name: string, masked: boolean): string {
  const base = masked ? initials(name) : name.trim().replace(/[\s/\\]+/gu, '-');
  return `${base || 'Session'}-sessions.csv`;
}

/** The start of an imported recording as an ISO 8601 UTC text, from a local date and time. */
export function importStart(date: string, time: string): string | null {
  return localDateTimeIso(date, time);
}

/**
 * Gives the back end's grant of `path` up when the panel holding it closes: when the path goes
 * (cancel, a success, another file chosen) or the page goes. A path the import already spent is
 * dropped without effect.
 */
export function useHeldDialogGrant(path: string | undefined) {
  useEffect(() => {
    if (!path) return;
    return () => void sessionsApi.releaseDialogGrants([path]);
  }, [path]);
}

interface RecordingForm {
  path: string;
  date: string;
  setting: SessionSetting;
}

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
  const { privacyMode } = usePrivacy();
  const [importing, setImporting] = useState(false);
  const [importError, setImportError] = useState<string | null>(null);
  const [exporting, setExporting] = useState(false);
  const [exportError, setExportError] = useState<string | null>(null);
  const [exported, showExported] = useFadingNotice();
  const [highlighted, setHighlighted] = useState<string | null>(null);
  const [form, setForm] = useState<RecordingForm | null>(null);
  // The start time and the transcribe choice keep their values between imports on this page.
  const [startTime, setStartTime] = useState('');
  const [transcribeAfter, setTranscribeAfter] = useState(true);
  const [stage, setStage] = useState<string | null>(null);
  const formStrip = useRef<HTMLDivElement>(null);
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

  useEffect(() => {
    if (form) formStrip.current?.scrollIntoView?.({ block: 'nearest', behavior: 'smooth' });
  }, [form]);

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

  const exportCsv = async () => {
    setExportError(null);
    try {
      const path = await saveFileDialog({
        title: TEXT.exportCsvTitle,
        defaultPath: csvFileName(patient.name, privacyMode),
        filters: [{ name: 'CSV', extensions: ['csv'] }],
      });
      if (!path) return;
      setExporting(true);
      await sessionsApi.exportSessionsCsv(patient.id, path, patient.name);
      if (isCurrent()) showExported(TEXT.csvSaved);
    } catch (failure) {
      if (isCurrent()) setExportError(failureText(failure));
    } finally {
      if (isCurrent()) setExporting(false);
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
        <div className="import-strip" ref={formStrip}>
          <p className="small">
            {TEXT.readyToImport} <strong className="import-strip__file">{form.path.split(/[/\\]/).pop()}</strong>
          </p>
          <div className="import-strip__fields">
            <label className="small">
              {TEXT.sessionDate}
              <input type="date" className="text-input" value={form.date} onChange={(event) => setForm({ ...form, date: event.target.value })} />
            </label>
            <label className="small">
              {TEXT.startTime}
              <input type="time" className="text-input" value={startTime} onChange={(event) => setStartTime(event.target.value)} />
              <span className="muted">{TEXT.endFillsIn}</span>
            </label>
          </div>
          <div className="import-strip__fields" role="radiogroup">
            {(
              [
                ['in-person', TEXT.inPerson],
                ['telehealth', TEXT.telehealth],
              ] as const
            ).map(([value, label]) => (
              <label key={value} className="small radio-label">
                <input
                  type="radio"
                  name="import-setting"
                  checked={form.setting === value}
                  onChange={() => setForm({ ...form, setting: value })}
                />
                {label}
              </label>
            ))}
          </div>
          <label className="checkbox-row small">
            <input type="checkbox" checked={transcribeAfter} onChange={(event) => setTranscribeAfter(event.target.checked)} />
            <span>
              {TEXT.transcribeAfterImport}
              <br />
              <span className="muted">{TEXT.transcribeAfterImportLine}</span>
            </span>
          </label>
          <div className="inline-actions">
            <button type="button" className="button button--primary button--small" disabled={importing} onClick={() => void importRecording()}>
              {importing ? stageText : TEXT.import}
            </button>
            <button type="button" className="button button--secondary button--small" disabled={importing} onClick={() => setForm(null)}>
              {TEXT.cancel}
            </button>
          </div>
        </div>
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

      {sessions.length > 0 && (
        <div className="sessions-section__filters">
          <input
            type="search"
            className="search-input"
            placeholder={TEXT.sessionSearch}
            value={search}
            onChange={(event) => onSearch(event.target.value)}
          />
          <div className="chip-row" role="group" aria-label="Status">
            {STATUS_FILTERS.map(([value, label]) => (
              <Chip key={value} selected={filter === value} onClick={() => onFilter(value)}>
                {label}
              </Chip>
            ))}
          </div>
        </div>
      )}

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
