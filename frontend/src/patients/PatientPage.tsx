// The page of one patient: the header with archive and deletion, the settings, the start of a
// new session, the case overview, diagnoses, treatment goals and the sessions.
//
// Everything the page learns belongs to the patient it asked about: each answer is checked
// against the patient shown when it arrives, so a late answer for an earlier patient is dropped.

import { useCallback, useEffect, useRef, useState } from 'react';
import { failureText } from '../api/failure';
import { notesApi, patientsApi, recordingApi, sessionsApi } from '../api/groups';
import type { Patient, PatientDeletionSummary, Session } from '../api/records';
import { useBackendEvent, useWindowEvent } from '../events/hooks';
import { emitWindowEvent } from '../events/window';
import { usePrivacy } from '../providers/privacy';
import { useRecording } from '../providers/sessionPanel';
import { useTerminology } from '../providers/terminology';
import { useNavigate } from '../router/router';
import { TEXT } from '../texts';
import { CaseOverview, DiagnosesSection, TreatmentGoalsSection } from './ClinicalRecord';
import { DeletePatientDialog } from './DeletePatientDialog';
import { PatientForm } from './PatientForm';
import { PatientSessions, type StatusFilter } from './PatientSessions';
import { PatientSettings } from './PatientSettings';
import './patients.css';

export const ACTIVE_RECORDING_POLL_MS = 3000;

type Confirm = 'none' | 'archive' | 'delete';

/** Replaces the session with the same id; `putFirst` adds a new one at the top. */
function replaceSession(sessions: Session[], session: Session, putFirst = false): Session[] {
  const at = sessions.findIndex((s) => s.id === session.id);
  if (at >= 0) return sessions.map((s, i) => (i === at ? session : s));
  return putFirst ? [session, ...sessions] : sessions;
}

export function PatientPage({ patientId }: { patientId: string }) {
  const { fill } = useTerminology();
  const { maskName } = usePrivacy();
  const recording = useRecording();
  const navigate = useNavigate();

  const [patient, setPatient] = useState<Patient | null>(null);
  const [sessions, setSessions] = useState<Session[]>([]);
  const [loading, setLoading] = useState(true);
  const [pageError, setPageError] = useState<string | null>(null);
  const [editing, setEditing] = useState(false);
  const [confirm, setConfirm] = useState<Confirm>('none');
  const [summary, setSummary] = useState<PatientDeletionSummary | null>(null);
  const [deleteError, setDeleteError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [search, setSearch] = useState('');
  const [filter, setFilter] = useState<StatusFilter>('all');
  const [settingsOpen, setSettingsOpen] = useState<boolean | null>(null);
  const [overviewRunning, setOverviewRunning] = useState(false);
  const [overviewError, setOverviewError] = useState<string | null>(null);
  const [activeRecording, setActiveRecording] = useState(false);
  const [defaultFormat, setDefaultFormat] = useState<string | null>(null);

  // The patient whose answers the page takes; checked whenever an answer arrives.
  const shownId = useRef(patientId);
  shownId.current = patientId;
  const isCurrentFor = useCallback((id: string) => () => shownId.current === id, []);
  const isCurrent = isCurrentFor(patientId);

  useEffect(() => {
    let live = true;
    notesApi.getNoteFormat().then(
      (format) => live && setDefaultFormat(format),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    const current = isCurrentFor(patientId);
    setLoading(true);
    setPageError(null);
    setPatient(null);
    setSessions([]);
    setEditing(false);
    setConfirm('none');
    setSummary(null);
    setSearch('');
    setFilter('all');
    setSettingsOpen(null);
    setOverviewError(null);
    setOverviewRunning(false);
    notesApi.getCaseOverviewInFlight().then(
      (inFlight) => current() && setOverviewRunning(inFlight === patientId),
      () => current() && setOverviewRunning(false),
    );
    Promise.all([patientsApi.get(patientId), sessionsApi.list(patientId).catch(() => [] as Session[])])
      .then(([found, listed]) => {
        if (!current()) return;
        if (!found) setPageError(fill(TEXT.notFound));
        setPatient(found);
        setSessions(listed);
      })
      .catch((failure) => current() && setPageError(failureText(failure)))
      .finally(() => current() && setLoading(false));
    // The terminology word only shapes the not-found text; a change of it needs no reload.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [patientId, isCurrentFor]);

  // Whether a recording runs, asked every three seconds while the page is shown, and at once when
  // a recording stops. Only the latest question's answer counts: one asked before the stop would
  // say the recording still runs.
  const askActive = useRef<(stopped: boolean) => void>(() => undefined);
  useEffect(() => {
    let live = true;
    let asked = 0;
    const ask = () => {
      const turn = ++asked;
      recordingApi.getActive().then(
        (active) => live && turn === asked && setActiveRecording(active !== null),
        () => undefined,
      );
    };
    askActive.current = (stopped) => {
      // One recording runs at a time: the one that stopped was it.
      if (stopped) setActiveRecording(false);
      ask();
    };
    ask();
    const timer = window.setInterval(ask, ACTIVE_RECORDING_POLL_MS);
    return () => {
      live = false;
      askActive.current = () => undefined;
      window.clearInterval(timer);
    };
  }, []);
  const panelRecords = recording.lifecycle === 'recording' || recording.lifecycle === 'paused';
  const panelRecorded = useRef(panelRecords);
  useEffect(() => {
    if (panelRecorded.current && !panelRecords) askActive.current(true);
    panelRecorded.current = panelRecords;
  }, [panelRecords]);

  const mine = (id: string | undefined) => id === patientId;
  useBackendEvent(
    'case-overview-regen-started',
    ({ payload }) => {
      if (!mine(payload.patient_id)) return;
      setOverviewRunning(true);
      setOverviewError(null);
    },
    [patientId],
  );
  useBackendEvent(
    'case-overview-updated',
    ({ payload }) => {
      if (!mine(payload.patient_id)) return;
      setPatient((p) => (p ? { ...p, case_overview: payload.case_overview } : p));
      setOverviewRunning(false);
    },
    [patientId],
  );
  useBackendEvent(
    'case-overview-regen-cancelled',
    ({ payload }) => mine(payload.patient_id) && setOverviewRunning(false),
    [patientId],
  );
  useBackendEvent(
    'case-overview-regen-failed',
    ({ payload }) => {
      if (!mine(payload.patient_id)) return;
      setOverviewRunning(false);
      setOverviewError(payload.reason);
    },
    [patientId],
  );
  const carried = ({ payload }: { payload: { session: Session } }) => {
    if (payload.session && mine(payload.session.patient_id)) setSessions((s) => replaceSession(s, payload.session));
  };
  useBackendEvent('notes-done', carried, [patientId]);
  useBackendEvent('transcription-done', carried, [patientId]);

  useWindowEvent('session-recorded', (session) => {
    askActive.current(session.status === 'recorded');
    if (mine(session.patient_id)) setSessions((s) => replaceSession(s, session, true));
  });
  const updated = (session: Session) => {
    if (mine(session.patient_id)) setSessions((s) => replaceSession(s, session));
  };
  useWindowEvent('session-updated', updated);
  useWindowEvent('session-finalized', updated);
  useWindowEvent('session-deleted', ({ session_id }) => setSessions((s) => s.filter((x) => x.id !== session_id)));
  useWindowEvent('patient-note-prompt-changed', ({ patientId: id, prompt }) => {
    if (!mine(id)) return;
    const trimmed = prompt.trim();
    setPatient((p) => (p ? { ...p, note_prompt: trimmed === '' ? null : trimmed } : p));
  });
  useWindowEvent('patient-updated', (p) => {
    if (mine(p.id)) setPatient(p);
  });

  if (loading) return <p className="patient-page muted">{TEXT.loading}</p>;
  if (pageError !== null || !patient) {
    return (
      <p className="patient-page error-text" role="alert">
        {pageError ?? fill(TEXT.notFound)}
      </p>
    );
  }
  if (editing) {
    return (
      <PatientForm
        patient={patient}
        onCancel={() => setEditing(false)}
        onSaved={(saved) => {
          setPatient(saved);
          setEditing(false);
        }}
      />
    );
  }

  const id = patient.id;
  const archived = !!patient.archived_at;
  const shownName = maskName(patient.name);
  const changePatient = (change: (p: Patient) => Patient) => setPatient((p) => (p && p.id === id ? change(p) : p));

  const archive = async () => {
    setBusy(true);
    try {
      await patientsApi.archive(id);
      if (!isCurrent()) return;
      emitWindowEvent('patient-archived', id);
      navigate('/patients');
    } catch (failure) {
      if (!isCurrent()) return;
      setPageError(failureText(failure));
      setBusy(false);
      setConfirm('none');
    }
  };

  const unarchive = async () => {
    setBusy(true);
    try {
      await patientsApi.unarchive(id);
      const fresh = await patientsApi.get(id);
      if (!isCurrent()) return;
      if (fresh) setPatient(fresh);
      emitWindowEvent('patient-unarchived', id);
    } catch (failure) {
      if (isCurrent()) setPageError(failureText(failure));
    } finally {
      if (isCurrent()) setBusy(false);
    }
  };

  const openDeletion = async () => {
    setDeleteError(null);
    try {
      const answer = await patientsApi.getDeletionSummary(id);
      if (!isCurrent()) return;
      setSummary(answer);
      setConfirm('none');
    } catch {
      // The inline confirmation stays; the user may try again.
    }
  };

  const cancelDeletion = () => {
    setSummary(null);
    setConfirm('none');
    setDeleteError(null);
  };

  const deletePatient = async () => {
    setDeleting(true);
    setDeleteError(null);
    try {
      await patientsApi.delete(id);
      if (!isCurrent()) return;
      emitWindowEvent('patient-deleted', id);
      navigate('/patients');
    } catch (failure) {
      if (!isCurrent()) return;
      setDeleteError(failureText(failure));
      setDeleting(false);
    }
  };

  const running = activeRecording || panelRecords;
  const settingsShown = settingsOpen ?? sessions.length === 0;

  return (
    <article className="patient-page" aria-labelledby="patient-page-heading">
      <header className="patient-header">
        <div className="patient-header__title">
          <h1 id="patient-page-heading" className="page-title">
            {shownName}
          </h1>
          {archived && <span className="tag">{TEXT.archivedTag}</span>}
        </div>
        <div className="patient-header__actions">
          {confirm === 'archive' ? (
            <>
              <span className="small">{fill(TEXT.archiveQuestion)}</span>
              <button type="button" className="button button--primary button--small" disabled={busy} onClick={() => void archive()}>
                {busy ? TEXT.archiving : TEXT.yesArchive}
              </button>
              <button type="button" className="button button--secondary button--small" onClick={() => setConfirm('none')}>
                {TEXT.cancel}
              </button>
            </>
          ) : confirm === 'delete' ? (
            <>
              <span className="small error-text">{fill(TEXT.deleteQuestion)}</span>
              <button type="button" className="button button--danger-outline button--small" onClick={() => void openDeletion()}>
                {TEXT.continue}
              </button>
              <button type="button" className="button button--secondary button--small" onClick={cancelDeletion}>
                {TEXT.cancel}
              </button>
            </>
          ) : (
            <>
              {!archived && (
                <>
                  <button type="button" className="button button--secondary button--small" onClick={() => setEditing(true)}>
                    {TEXT.edit}
                  </button>
                  <button type="button" className="button button--secondary button--small" onClick={() => setConfirm('archive')}>
                    {TEXT.archive}
                  </button>
                </>
              )}
              {archived && (
                <button type="button" className="button button--secondary button--small" disabled={busy} onClick={() => void unarchive()}>
                  {busy ? TEXT.unarchiving : TEXT.unarchive}
                </button>
              )}
              <button type="button" className="button button--danger-outline button--small" onClick={() => setConfirm('delete')}>
                {TEXT.delete}
              </button>
            </>
          )}
        </div>
      </header>

      <PatientSettings
        patient={patient}
        defaultFormat={defaultFormat}
        open={settingsShown}
        onToggle={() => setSettingsOpen(!settingsShown)}
        onPatientChange={changePatient}
        isCurrent={isCurrent}
      />

      {!archived && (
        <div className="start-session">
          {running ? (
            <p className="recording-banner" role="status">
              <span className="status-dot status-dot--red pulsing" />
              {recording.lifecycle === 'paused' ? TEXT.recordingPaused : TEXT.recordingInProgress}
            </p>
          ) : (
            <button
              type="button"
              className="button button--record"
              onClick={() => recording.openPanel(id, patient.name, patient.note_prompt ?? '')}
            >
              {TEXT.startSession}
            </button>
          )}
        </div>
      )}

      <CaseOverview
        patient={patient}
        canGenerate={sessions.some((s) => s.status === 'finalized')}
        running={overviewRunning}
        error={overviewError}
        onError={setOverviewError}
      />
      <DiagnosesSection patient={patient} onPatient={(p) => changePatient(() => p)} isCurrent={isCurrent} />
      <TreatmentGoalsSection patient={patient} onPatientChange={changePatient} isCurrent={isCurrent} />
      <PatientSessions
        patient={patient}
        sessions={sessions}
        onSessions={setSessions}
        onSessionChanged={(session) => setSessions((s) => replaceSession(s, session))}
        onSessionDeleted={(sessionId) => setSessions((s) => s.filter((x) => x.id !== sessionId))}
        search={search}
        onSearch={setSearch}
        filter={filter}
        onFilter={setFilter}
        isCurrent={isCurrent}
      />

      {summary && (
        <DeletePatientDialog
          name={shownName}
          summary={summary}
          error={deleteError}
          deleting={deleting}
          onCancel={cancelDeletion}
          onConfirm={() => void deletePatient()}
        />
      )}
    </article>
  );
}
