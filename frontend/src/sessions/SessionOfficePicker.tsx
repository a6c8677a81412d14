// The office a session took place in, on its row: its own, else the practice default.

import { activeOffices, sessionOffice, sessionsApi } from '../api/groups';
import type { Session } from '../api/records';
import { useBusyAction } from '../ui/busy';
import { ErrorLine } from '../ui/ErrorLine';
import { ActiveOfficeOptions, useOffices } from './offices';

export function SessionOfficePicker({ session, onChange }: { session: Session; onChange(session: Session): void }) {
  const [offices] = useOffices();
  const { busy: saving, error, run } = useBusyAction();

  if (!offices) return null;
  const active = activeOffices(offices);
  const currentOffice = sessionOffice(session, offices);
  if (!currentOffice && active.length === 0) return null;

  const choose = async (id: string) => {
    if (id === currentOffice?.id) return;
    await run(async () => onChange(await sessionsApi.setSessionOffice(session.id, id)));
  };

  return (
    <div className="session-office small">
      <label>
        <span className="muted">Office:</span>{' '}
        <select value={currentOffice?.id ?? ''} disabled={saving} onChange={(event) => void choose(event.target.value)}>
          {!currentOffice && <option value="" />}
          {currentOffice?.archived_at && <option value={currentOffice.id}>{`${currentOffice.name} (removed)`}</option>}
          <ActiveOfficeOptions offices={offices} />
        </select>
      </label>
      {!session.office_id && currentOffice && <span className="muted"> using practice default</span>}
      <ErrorLine text={error} />
    </div>
  );
}
