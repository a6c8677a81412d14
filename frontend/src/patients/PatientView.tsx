// The page of one patient as the page shows it, built anew for each patient (the page keys it
// on the patient's id), so that nothing of one patient's page is carried to the next.

import { useEffect, useState } from 'react';
import { failureText } from '../api/failure';
import { patientsApi, sessionsApi } from '../api/groups';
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
import { PatientHeader, type Confirm } from './PatientHeader';
import { PatientSessions } from './PatientSessions';
import { PatientSettings } from './PatientSettings';
import type { StatusFilter } from './SessionFilters';
import { useCaseOverviewRun } from './useCaseOverviewRun';

/** Replaces the session with the same id; `putFirst` adds a new one at the top. */
function replaceSession(sessions: Session[], session: Session, putFirst = false): Session[] {
  const at = sessions.findIndex((s) => s.id === session.id);
  if (at >= 0) return sessions.map((s, i) => (i === at ? session : s));
  return putFirst ? [session, ...sessions] : sessions;
}

export function PatientView({
  patientId,
  isCurrent,
  defaultFormat,
  activeRecording,
}: {
  patientId: string;
  /** Whether the page still shows this patient, checked whenever an answer arrives. */
  isCurrent(): boolean;
  defaultFormat: string | null;
  /** Whether the back end says a recording runs (one the panel did not start counts too). */
  activeRecording: boolean;
}) {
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
  const { overviewRunning, overviewError, setOverviewError } = useCaseOverviewRun(patientId, isCurrent, setPatient);

  useEffect(() => {
    Promise.all([patientsApi.get(patientId), sessionsApi.list(patientId).catch(() => [] as Session[])])
      .then(([found, listed]) => {
        if (!isCurrent()) return;
        if (!found) setPageError(fill(TEXT.notFound));
        setPatient(found);
        setSessions(listed);
      })
      .catch((failure) => isCurrent() && setPageError(failureText(failure)))
      .finally(() => isCurrent() && setLoading(false));
    // The terminology word only shapes the not-found text; a change of it needs no reload.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [patientId, isCurrent]);

  const panelRecords = recording.lifecycle === 'recording' || recording.lifecycle === 'paused';
  const mine = (id: string | undefined) => id === patientId;
  const carried = ({ payload }: { payload: { session: Session } }) => {
    if (payload.session && mine(payload.session.patient_id)) setSessions((s) => replaceSession(s, payload.session));
  };
  useBackendEvent('notes-done', carried, [patientId]);
  useBackendEvent('transcription-done', carried, [patientId]);

  useWindowEvent('session-recorded', (session) => {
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
      <PatientHeader
        name={shownName}
        archived={archived}
        confirm={confirm}
        busy={busy}
        onConfirm={setConfirm}
        onEdit={() => setEditing(true)}
        onArchive={() => void archive()}
        onUnarchive={() => void unarchive()}
        onOpenDeletion={() => void openDeletion()}
        onCancelDeletion={cancelDeletion}
      />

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
