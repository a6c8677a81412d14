import { useCallback, useEffect, useRef, useState } from 'react';
import { failureText } from '../api/failure';
import { patientsApi } from '../api/groups';
import type { Patient } from '../api/records';
import { useBackendEvent, useWindowEvent } from '../events/hooks';
import { usePrivacy } from '../providers/privacy';
import { useTerminology } from '../providers/terminology';
import { useLocation } from '../router/router';
import { TEXT } from '../texts';
import { EyeIcon, EyeOffIcon } from '../ui/icons';
import { PatientListItem } from './PatientListItem';
import './patients.css';

/** Whether the stored name holds the search text as typed, ignoring case. */
export function nameMatches(name: string, search: string): boolean {
  return name.toLocaleLowerCase().includes(search.toLocaleLowerCase());
}

/** The patients of the practice in the sidebar, with search, privacy toggle and archive view. */
export function PatientList({ onNewPatient }: { onNewPatient(): void }) {
  const { fill } = useTerminology();
  const { privacyMode, setPrivacyMode } = usePrivacy();
  const location = useLocation();
  const [patients, setPatients] = useState<Patient[]>([]);
  const [search, setSearch] = useState('');
  const [showArchived, setShowArchived] = useState(false);
  const [anyArchived, setAnyArchived] = useState(false);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  // Only the latest load may change the list: an older answer arriving late is dropped.
  const lastLoad = useRef(0);

  const load = useCallback(async () => {
    const load = ++lastLoad.current;
    const current = () => load === lastLoad.current;
    setError(null);
    try {
      const listed = await patientsApi.list(showArchived);
      if (!current()) return;
      setPatients(listed);
      if (showArchived) {
        setAnyArchived(listed.some((patient) => patient.archived_at));
      } else {
        const all = await patientsApi.list(true);
        if (current()) setAnyArchived(all.some((patient) => patient.archived_at));
      }
    } catch (failure) {
      if (current()) setError(failureText(failure));
    } finally {
      if (current()) setLoading(false);
    }
  }, [showArchived]);

  const latestLoad = useRef(load);
  latestLoad.current = load;
  const reload = useCallback(() => void latestLoad.current(), []);

  useEffect(() => {
    void load();
  }, [load, location.key]);

  useWindowEvent('patient-archived', reload);
  useWindowEvent('patient-unarchived', reload);
  useWindowEvent('patient-deleted', reload);
  useWindowEvent('session-recorded', reload);
  useWindowEvent('session-updated', reload);
  useWindowEvent('session-finalized', reload);
  useBackendEvent('transcription-done', reload);
  useBackendEvent('notes-done', reload);
  useBackendEvent('notes-error', reload);
  useBackendEvent('notes-cancelled', reload);

  const shown = patients.filter((patient) => nameMatches(patient.name, search));
  const privacyTooltip = privacyMode ? TEXT.privacyOnTooltip : TEXT.privacyOffTooltip;

  return (
    <section className="patient-list" aria-labelledby="patient-list-heading">
      <header className="patient-list__header">
        <h2 id="patient-list-heading">{fill('{Terms}')}</h2>
        <button
          type="button"
          className={`icon-button${privacyMode ? ' icon-button--active' : ' icon-button--faint'}`}
          title={privacyTooltip}
          aria-label={privacyTooltip}
          aria-pressed={privacyMode}
          onClick={() => setPrivacyMode(!privacyMode).catch(() => undefined)}
        >
          {privacyMode ? <EyeOffIcon /> : <EyeIcon />}
        </button>
        <button type="button" className="button button--primary button--small" onClick={onNewPatient}>
          {TEXT.newPatientButton}
        </button>
      </header>
      <input
        type="search"
        className="search-input"
        placeholder={fill(TEXT.searchPlaceholder)}
        autoComplete="off"
        value={search}
        onChange={(event) => setSearch(event.target.value)}
      />
      <div className="patient-list__rows">
        {loading && <p className="muted small">{TEXT.loading}</p>}
        {error !== null && (
          <p className="error-text small" role="alert">
            {error}
          </p>
        )}
        {!loading && error === null && shown.length === 0 && (
          <p className="muted small">{search ? TEXT.noMatches : fill(TEXT.noPatients)}</p>
        )}
        {shown.length > 0 && (
          <ul aria-labelledby="patient-list-heading">
            {shown.map((patient) => (
              <PatientListItem key={patient.id} patient={patient} />
            ))}
          </ul>
        )}
      </div>
      {(anyArchived || showArchived) && (
        <button type="button" className="link-button small" onClick={() => setShowArchived((archived) => !archived)}>
          {showArchived ? TEXT.hideArchived : TEXT.showArchived}
        </button>
      )}
    </section>
  );
}
