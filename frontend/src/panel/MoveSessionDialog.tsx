// Moves the shown session to another patient.

import { useEffect, useState } from 'react';
import { failureText } from '../api/failure';
import { patientsApi, sessionsApi } from '../api/groups';
import type { Patient } from '../api/records';
import { usePrivacy } from '../providers/privacy';
import { useTerminology } from '../providers/terminology';
import { ErrorLine } from '../ui/ErrorLine';

export function MoveSessionDialog({
  sessionId,
  patientId,
  patientName,
  onClose,
  onTransferred,
}: {
  sessionId: string;
  patientId: string;
  patientName: string;
  onClose(): void;
  onTransferred(newPatientId: string): void;
}) {
  const { fill } = useTerminology();
  const { maskName } = usePrivacy();
  const [patients, setPatients] = useState<Patient[] | null>(null);
  const [query, setQuery] = useState('');
  const [chosen, setChosen] = useState<string | null>(null);
  const [moving, setMoving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let current = true;
    patientsApi.list(false).then(
      (list) => current && setPatients(list.filter((patient) => patient.id !== patientId)),
      (failure) => current && setError(failureText(failure)),
    );
    return () => {
      current = false;
    };
  }, [patientId]);

  const wanted = query.trim().toLowerCase();
  const shown = (patients ?? []).filter((patient) => patient.name.toLowerCase().includes(wanted));

  const move = async () => {
    if (!chosen) return;
    setMoving(true);
    setError(null);
    try {
      await sessionsApi.transferSession(sessionId, chosen);
      onTransferred(chosen);
    } catch (failure) {
      setError(failureText(failure));
      setMoving(false);
    }
  };

  const masked = maskName(patientName);
  return (
    <div className="dialog-layer">
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="move-session-title">
        <h2 id="move-session-title" className="dialog__title">
          {fill('Move session to another {term}')}
        </h2>
        <p className="small">
          {fill('This session is currently under {name}. Pick the {term} it should belong to instead.', {
            name: masked || fill('{Term}'),
          })}
        </p>
        <input
          type="search"
          className="search-input"
          autoFocus
          placeholder={fill('Search {terms}…')}
          value={query}
          onChange={(event) => setQuery(event.target.value)}
        />
        <ul className="move-list" role="listbox" aria-label={fill('{Terms}')}>
          {patients === null ? (
            <li className="small muted">{fill('Loading {terms}…')}</li>
          ) : shown.length === 0 ? (
            <li className="small muted">{wanted ? 'No matches.' : fill('No other {terms} in your list.')}</li>
          ) : (
            shown.map((patient) => (
              <li
                key={patient.id}
                role="option"
                aria-selected={patient.id === chosen}
                className={patient.id === chosen ? 'move-list__row is-selected' : 'move-list__row'}
                onClick={() => setChosen(patient.id)}
              >
                {maskName(patient.name)}
              </li>
            ))
          )}
        </ul>
        <ErrorLine text={error} />
        <div className="inline-actions">
          <button type="button" className="button button--secondary" disabled={moving} onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="button button--primary" disabled={!chosen || moving} onClick={() => void move()}>
            {moving ? 'Moving…' : 'Move session'}
          </button>
        </div>
      </div>
    </div>
  );
}
