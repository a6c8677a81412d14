// The office a session took place in, on its row: its own, else the practice default.

import { useEffect, useState } from 'react';
import { failureText } from '../api/failure';
import { activeOffices, defaultOffice, officesApi, sessionOffice, sessionsApi } from '../api/groups';
import type { Office, Session } from '../api/records';
import { ErrorLine } from '../ui/ErrorLine';

export function SessionOfficePicker({ session, onChange }: { session: Session; onChange(session: Session): void }) {
  const [offices, setOffices] = useState<Office[] | null>(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let current = true;
    officesApi.list().then(
      (list) => current && setOffices(list),
      () => current && setOffices([]),
    );
    return () => {
      current = false;
    };
  }, []);

  if (!offices) return null;
  const active = activeOffices(offices);
  const currentOffice = sessionOffice(session, offices);
  if (!currentOffice && active.length === 0) return null;
  const fallback = defaultOffice(offices);

  const choose = async (id: string) => {
    if (id === currentOffice?.id) return;
    setSaving(true);
    setError(null);
    try {
      onChange(await sessionsApi.setSessionOffice(session.id, id));
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="session-office small">
      <label>
        <span className="muted">Office:</span>{' '}
        <select value={currentOffice?.id ?? ''} disabled={saving} onChange={(event) => void choose(event.target.value)}>
          {!currentOffice && <option value="" />}
          {currentOffice?.archived_at && <option value={currentOffice.id}>{`${currentOffice.name} (removed)`}</option>}
          {active.map((office) => (
            <option key={office.id} value={office.id}>
              {office.id === fallback?.id ? `${office.name} (default)` : office.name}
            </option>
          ))}
        </select>
      </label>
      {!session.office_id && currentOffice && <span className="muted"> using practice default</span>}
      <ErrorLine text={error} />
    </div>
  );
}
