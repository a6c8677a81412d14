// A session written by hand instead of recorded: it has no audio and goes straight to its note.

import { useEffect, useRef, useState } from 'react';
import { activeOffices, defaultOffice, sessionsApi } from '../api/groups';
import type { Session, SessionSetting, SessionType } from '../api/records';
import { durationWarning, effectiveCptCode, warningText } from '../billing/catalog';
import { CptCodePicker } from '../billing/CptCodePicker';
import { useCptDefaults } from '../billing/defaults';
import { ActiveOfficeOptions, useOffices } from '../sessions/offices';
import { localInstant, sessionDateProblem } from '../sessions/times';
import { useBusyAction } from '../ui/busy';
import { ErrorLine } from '../ui/ErrorLine';
import { localDateText } from '../ui/dates';

export const MIN_WORDS = 30;

export function wordCount(text: string): number {
  const trimmed = text.trim();
  return trimmed ? trimmed.split(/\s+/).length : 0;
}

export type TimesState = 'none' | 'ok' | 'one-missing' | 'order' | 'date';

/**
 * Whether the two times are both given and in order, both left out, or neither; a date that is
 * not a possible session date stops the form whether times are given or not, since the session
 * would otherwise be stamped with the current time.
 */
export function typedTimes(
  date: string,
  start: string,
  end: string,
): { state: TimesState; from?: Date; to?: Date; problem?: string } {
  const problem = sessionDateProblem(date);
  if (problem) return { state: 'date', problem };
  if (!start && !end) return { state: 'none' };
  if (!start || !end) return { state: 'one-missing' };
  const from = localInstant(date, start);
  const to = localInstant(date, end);
  if (!from || !to || to.getTime() <= from.getTime()) return { state: 'order' };
  return { state: 'ok', from, to };
}

export function TypedSessionForm({
  patientId,
  sessionType,
  setting,
  onBack,
  onCreated,
}: {
  patientId: string;
  sessionType: SessionType;
  setting: SessionSetting;
  onBack(): void;
  onCreated(session: Session): void;
}) {
  const defaults = useCptDefaults();
  const [text, setText] = useState('');
  const [date, setDate] = useState(localDateText);
  const [start, setStart] = useState('');
  const [end, setEnd] = useState('');
  const [loaded] = useOffices();
  const offices = loaded ?? [];
  const [officeId, setOfficeId] = useState<string | null>(null);
  const [cptOverride, setCptOverride] = useState<string | null>(null);
  const { busy: saving, error, run } = useBusyAction();
  const area = useRef<HTMLTextAreaElement>(null);

  useEffect(() => area.current?.focus(), []);
  useEffect(() => setCptOverride(null), [sessionType]);
  useEffect(() => {
    if (loaded) setOfficeId((now) => now ?? defaultOffice(loaded)?.id ?? null);
  }, [loaded]);

  const words = wordCount(text);
  const times = typedTimes(date, start, end);
  const typeDefault = effectiveCptCode(null, sessionType, defaults);
  const code = cptOverride ?? typeDefault;
  const minutes = times.state === 'ok' ? Math.round((times.to!.getTime() - times.from!.getTime()) / 60000) : null;
  const warning = durationWarning(code, minutes);
  const active = activeOffices(offices);
  const canSave = words >= MIN_WORDS && (times.state === 'none' || times.state === 'ok') && !saving;

  const save = () =>
    run(async () => {
      const created = await sessionsApi.createTypedSession({
        patientId,
        text,
        sessionType,
        sessionSetting: setting,
        startedAt: times.state === 'ok' ? times.from!.toISOString() : undefined,
        endedAt: times.state === 'ok' ? times.to!.toISOString() : undefined,
        officeId: officeId ?? undefined,
        cptCode: code,
      });
      onCreated(created);
    });

  return (
    <div className="typed-session">
      <p className="small">
        Type up the session in your own words — bullet points are fine. Tessarine will generate a full note from it. No audio is recorded.
      </p>
      <textarea
        ref={area}
        className="text-area"
        rows={10}
        aria-label="Session notes"
        placeholder="e.g. Client reported lower anxiety this week. Practiced the breathing exercise daily. Discussed conflict with sister; explored boundary-setting. Homework: continue log, draft one boundary statement."
        value={text}
        onChange={(event) => setText(event.target.value)}
      />
      <p className={words < MIN_WORDS ? 'small muted' : 'small'}>{`${words} / ${MIN_WORDS} words minimum`}</p>
      <label className="small">
        Session date <input type="date" className="text-input" value={date} onChange={(event) => setDate(event.target.value)} />
      </label>
      <span className="small typed-session__times">
        Time <input type="time" className="text-input" aria-label="Start time" value={start} onChange={(event) => setStart(event.target.value)} />
        {'–'}
        <input type="time" className="text-input" aria-label="End time" value={end} onChange={(event) => setEnd(event.target.value)} />
      </span>
      {active.length > 0 && (
        <label className="small">
          Office{' '}
          <select value={officeId ?? ''} onChange={(event) => setOfficeId(event.target.value || null)}>
            <ActiveOfficeOptions offices={offices} />
          </select>
        </label>
      )}
      {times.state === 'date' && <p className="small error-text">{times.problem}</p>}
      {times.state === 'order' && <p className="small error-text">End time must be after the start time.</p>}
      {times.state === 'one-missing' && <p className="small error-text">Enter both a start and end time (or neither).</p>}
      <div className="new-session-form__row">
        <span className="small muted">CPT code</span>
        <CptCodePicker
          compact
          allowDefault
          value={code}
          isOverride={cptOverride !== null && cptOverride !== typeDefault}
          disabled={saving}
          onChange={setCptOverride}
        />
      </div>
      {warning && <p className="small warning-text">{warningText(warning)}</p>}
      <button type="button" className="button button--primary" disabled={!canSave} onClick={() => void save()}>
        {saving ? 'Preparing…' : 'Continue to note'}
      </button>
      <button type="button" className="link-button small" onClick={onBack}>
        ← Back to recording
      </button>
      <ErrorLine text={error} />
    </div>
  );
}
