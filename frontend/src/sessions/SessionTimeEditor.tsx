// A session's documented time on its row, with a small form to correct it.

import { useState } from 'react';
import { failureText } from '../api/failure';
import { sessionTimeRange } from '../api/format';
import { sessionsApi } from '../api/groups';
import type { Session } from '../api/records';
import { ErrorLine } from '../ui/ErrorLine';
import { parseTimestamp } from '../ui/dates';
import { sessionTimeFields, validateSessionTimes, type SessionTimeForm } from './times';

export function SessionTimeEditor({ session, onChange }: { session: Session; onChange(session: Session): void }) {
  const [form, setForm] = useState<SessionTimeForm | null>(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const edit = () => {
    const start = parseTimestamp(session.started_at) ?? new Date();
    setForm(sessionTimeFields(start, parseTimestamp(session.ended_at)));
    setError(null);
  };

  const save = async () => {
    if (!form) return;
    const checked = validateSessionTimes(form);
    if ('message' in checked) {
      setError(checked.message);
      return;
    }
    setSaving(true);
    setError(null);
    try {
      onChange(await sessionsApi.setSessionTimes(session.id, checked.startedAt, checked.endedAt));
      setForm(null);
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      setSaving(false);
    }
  };

  if (!form) {
    return (
      <span className="session-time">
        {sessionTimeRange(session) ?? 'time not documented'}{' '}
        <button
          type="button"
          className="link-button"
          aria-label="Edit session time"
          onClick={(event) => {
            event.stopPropagation();
            edit();
          }}
        >
          Edit
        </button>
      </span>
    );
  }
  return (
    <span className="session-time session-time--editing" onClick={(event) => event.stopPropagation()}>
      <input type="date" className="text-input" aria-label="Session date" value={form.date} onChange={(e) => setForm({ ...form, date: e.target.value })} />
      <input type="time" className="text-input" aria-label="Session start time" value={form.start} onChange={(e) => setForm({ ...form, start: e.target.value })} />
      {'–'}
      <input type="time" className="text-input" aria-label="Session end time" value={form.end} onChange={(e) => setForm({ ...form, end: e.target.value })} />
      <button type="button" className="button button--primary button--small" disabled={saving} onClick={() => void save()}>
        {saving ? 'Saving…' : 'Save'}
      </button>
      <button type="button" className="button button--secondary button--small" disabled={saving} onClick={() => setForm(null)}>
        Cancel
      </button>
      <ErrorLine text={error} />
    </span>
  );
}
