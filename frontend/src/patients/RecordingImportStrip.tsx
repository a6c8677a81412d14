// The row in which an audio recording chosen for import is dated and placed before it is
// imported: the session date, the start time, in person or telehealth, and whether to transcribe.

import { useEffect, useRef } from 'react';
import type { SessionSetting } from '../api/records';
import { TEXT } from '../texts';

export interface RecordingForm {
  path: string;
  date: string;
  setting: SessionSetting;
}

export function RecordingImportStrip({
  form,
  startTime,
  transcribeAfter,
  importing,
  stageText,
  onForm,
  onStartTime,
  onTranscribeAfter,
  onImport,
  onCancel,
}: {
  form: RecordingForm;
  startTime: string;
  transcribeAfter: boolean;
  importing: boolean;
  /** What the import button says while the import runs. */
  stageText: string;
  onForm(form: RecordingForm): void;
  onStartTime(time: string): void;
  onTranscribeAfter(on: boolean): void;
  onImport(): void;
  onCancel(): void;
}) {
  const formStrip = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (form) formStrip.current?.scrollIntoView?.({ block: 'nearest', behavior: 'smooth' });
  }, [form]);

  return (
    <div className="import-strip" ref={formStrip}>
      <p className="small">
        {TEXT.readyToImport} <strong className="import-strip__file">{form.path.split(/[/\\]/).pop()}</strong>
      </p>
      <div className="import-strip__fields">
        <label className="small">
          {TEXT.sessionDate}
          <input type="date" className="text-input" value={form.date} onChange={(event) => onForm({ ...form, date: event.target.value })} />
        </label>
        <label className="small">
          {TEXT.startTime}
          <input type="time" className="text-input" value={startTime} onChange={(event) => onStartTime(event.target.value)} />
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
              onChange={() => onForm({ ...form, setting: value })}
            />
            {label}
          </label>
        ))}
      </div>
      <label className="checkbox-row small">
        <input type="checkbox" checked={transcribeAfter} onChange={(event) => onTranscribeAfter(event.target.checked)} />
        <span>
          {TEXT.transcribeAfterImport}
          <br />
          <span className="muted">{TEXT.transcribeAfterImportLine}</span>
        </span>
      </label>
      <div className="inline-actions">
        <button type="button" className="button button--primary button--small" disabled={importing} onClick={onImport}>
          {importing ? stageText : TEXT.import}
        </button>
        <button type="button" className="button button--secondary button--small" disabled={importing} onClick={onCancel}>
          {TEXT.cancel}
        </button>
      </div>
    </div>
  );
}
