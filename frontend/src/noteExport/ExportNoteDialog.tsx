// Before a note is exported: which header fields it prints, and the facts a PDF needs that the
// record lacks (date of birth, session times), which can be filled in on the way.

import { useState } from 'react';
import { failureText } from '../api/failure';
import { patientsApi, sessionsApi } from '../api/groups';
import type { Patient, Session } from '../api/records';
import { EXPORT_HEADER_FIELDS, type ExportHeaderField } from '../api/exportHeader';
import { usePrivacy } from '../providers/privacy';
import { useTerminology } from '../providers/terminology';
import { ErrorLine } from '../ui/ErrorLine';
import { localDateText, localDateTimeIso, parseTimestamp } from '../ui/dates';
import { EXPORT_HEADER_FIELD_TEXTS } from './noteText';
import '../ui/dialog.css';
import './export.css';

export type ExportKind = 'PDF' | 'text';

export interface MissingFacts {
  dob: boolean;
  times: boolean;
}

export function missingFacts(patient: Patient | null, session: Session): MissingFacts {
  const documented = session.times_explicit !== false || session.source === 'recorded';
  return { dob: !!patient && !patient.dob, times: !documented || !session.started_at || !session.ended_at };
}

function hoursMinutes(date: Date): string {
  return `${String(date.getHours()).padStart(2, '0')}:${String(date.getMinutes()).padStart(2, '0')}`;
}

/** A local date and time as ISO 8601 UTC; null when they do not make a time. */

export function ExportNoteDialog({
  patient,
  session,
  kind,
  missing,
  cptWarning,
  selected,
  onSelected,
  unset,
  onConfirm,
  onCancel,
}: {
  patient: Patient;
  session: Session;
  kind: ExportKind;
  missing: MissingFacts | null;
  cptWarning: string | null;
  selected: ExportHeaderField[];
  onSelected(fields: ExportHeaderField[]): void;
  unset: ExportHeaderField[];
  onConfirm(changed: { patient?: Patient; session?: Session }): void;
  onCancel(): void;
}) {
  const { maskName } = usePrivacy();
  const { fill } = useTerminology();
  const hasMissing = !!missing && (missing.dob || missing.times);
  const documented = session.times_explicit !== false || session.source === 'recorded';
  const start = documented ? parseTimestamp(session.started_at) : null;
  const base = start ?? parseTimestamp(session.recorded_at);
  const [dob, setDob] = useState('');
  const [date, setDate] = useState(base ? localDateText(base) : '');
  const [startTime, setStartTime] = useState(start ? hoursMinutes(start) : '');
  const [endTime, setEndTime] = useState('');
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const toggle = (field: ExportHeaderField) => {
    const next = selected.includes(field) ? selected.filter((f) => f !== field) : [...selected, field];
    onSelected(EXPORT_HEADER_FIELDS.filter((f) => next.includes(f)));
  };

  const saveAndExport = async () => {
    setError(null);
    let times: { startedAt: string; endedAt: string } | null = null;
    if (missing?.times && (startTime || endTime)) {
      const startedAt = date && startTime ? localDateTimeIso(date, startTime) : null;
      const endedAt = date && endTime ? localDateTimeIso(date, endTime) : null;
      if (!startedAt || !endedAt) {
        setError('Enter the date, start, and end times — or leave all three blank to skip.');
        return;
      }
      times = { startedAt, endedAt };
    }
    setSaving(true);
    try {
      const changed: { patient?: Patient; session?: Session } = {};
      if (missing?.dob && dob) {
        changed.patient = await patientsApi.update(patient.id, {
          name: patient.name,
          dob,
          notes: patient.notes,
          pronouns: patient.pronouns,
        });
      }
      if (times) changed.session = await sessionsApi.setSessionTimes(session.id, times.startedAt, times.endedAt);
      onConfirm(changed);
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      setSaving(false);
    }
  };

  const title = hasMissing ? 'Some information is missing from this note' : `Export note as ${kind}`;
  return (
    <div className="dialog-layer">
      <div className="dialog export-dialog" role="dialog" aria-modal="true" aria-labelledby="export-dialog-title">
        <h2 id="export-dialog-title" className="dialog__title">
          {title}
        </h2>
        <h3 className="small export-dialog__heading">Header</h3>
        <p className="small muted">
          {fill('Identifiers printed at the top of the note. Your choice is remembered for {name}.', { name: maskName(patient.name) })}
        </p>
        <ul className="export-dialog__fields">
          {EXPORT_HEADER_FIELDS.map((field) => (
            <li key={field}>
              <label className="checkbox-row small">
                <input type="checkbox" checked={selected.includes(field)} onChange={() => toggle(field)} />
                <span>{EXPORT_HEADER_FIELD_TEXTS[field].checkbox}</span>
                {unset.includes(field) && <span className="muted"> not set</span>}
              </label>
            </li>
          ))}
        </ul>
        {hasMissing && (
          <>
            <p className="small">The exported note prints these fields. Add them now, or export without them.</p>
            {missing?.dob && (
              <label className="small export-dialog__row">
                Date of birth
                <input type="date" className="text-input" value={dob} onChange={(e) => setDob(e.target.value)} />
              </label>
            )}
            {missing?.times && (
              <div className="small export-dialog__row">
                <span>Session start and end time</span>
                <input type="date" aria-label="Session day" className="text-input" value={date} onChange={(e) => setDate(e.target.value)} />
                <input type="time" aria-label="Start time" className="text-input" value={startTime} onChange={(e) => setStartTime(e.target.value)} />
                <span>–</span>
                <input type="time" aria-label="End time" className="text-input" value={endTime} onChange={(e) => setEndTime(e.target.value)} />
              </div>
            )}
          </>
        )}
        {cptWarning && selected.includes('cpt') && (
          <p className="small warning-text">{`CPT check: ${cptWarning}. You can still export.`}</p>
        )}
        <ErrorLine text={error} />
        <div className="button-row">
          <button type="button" className="button button--secondary" disabled={saving} onClick={onCancel}>
            Cancel
          </button>
          <span className="inline-actions__spacer" />
          {hasMissing ? (
            <>
              <button type="button" className="button button--secondary" disabled={saving} onClick={() => onConfirm({})}>
                Skip and export
              </button>
              <button type="button" className="button button--primary" disabled={saving} onClick={() => void saveAndExport()}>
                {saving ? 'Saving…' : 'Save and export'}
              </button>
            </>
          ) : (
            <button type="button" className="button button--primary" onClick={() => onConfirm({})}>
              {`Export ${kind}`}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
