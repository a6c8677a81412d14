// The new-session form: the session's type and setting, then either a recording (its code and
// times) or a session typed up by hand.

import type { Dispatch } from 'react';
import type { Session, SessionSetting, SessionType } from '../api/records';
import { CptCodePicker } from '../billing/CptCodePicker';
import { ErrorBox } from './ErrorBox';
import type { NewSessionAction, NewSessionState } from './panelState';
import { PANEL_TEXT as T } from './texts';
import { TypedSessionForm } from './TypedSessionForm';

export function NewSessionForm({
  state,
  dispatch,
  patientId,
  cptCode,
  typeDefault,
  error,
  startPending,
  onRecord,
  onTyped,
}: {
  state: NewSessionState;
  dispatch: Dispatch<NewSessionAction>;
  patientId: string | null;
  /** The code the recording will carry, and the one its type gives by default. */
  cptCode: string | null;
  typeDefault: string | null;
  error: string | null;
  startPending: boolean;
  onRecord(): void;
  onTyped(session: Session): void;
}) {
  const { sessionType, setting, mode, cptOverride, backdating, backForm, backError, micInUse } = state;
  return (
    <div className="new-session-form">
      {mode === 'record' && micInUse && setting === 'telehealth' && <p className="small panel-note">{T.micInUse}</p>}
      <Switch<SessionType>
        label="Session type"
        value={sessionType}
        options={[
          ['individual', T.individual],
          ['couples', T.couples, T.beta],
        ]}
        onChange={(value) => dispatch({ type: 'session-type', value })}
      />
      <Switch<SessionSetting>
        label="Setting"
        value={setting}
        options={[
          ['in-person', T.inPerson],
          ['telehealth', T.telehealth],
        ]}
        onChange={(value) => dispatch({ type: 'setting', value })}
      />
      {mode === 'type' ? (
        patientId && (
          <TypedSessionForm
            patientId={patientId}
            sessionType={sessionType}
            setting={setting}
            onBack={() => dispatch({ type: 'mode', value: 'record' })}
            onCreated={(created) => {
              onTyped(created);
              dispatch({ type: 'mode', value: 'record' });
            }}
          />
        )
      ) : (
        <>
          <div className="new-session-form__row">
            <span className="small muted">{T.cptCode}</span>
            <CptCodePicker
              compact
              allowDefault
              value={cptCode}
              isOverride={cptOverride !== null && cptOverride !== typeDefault}
              onChange={(value) => dispatch({ type: 'cpt', value })}
            />
          </div>
          <label className="checkbox-row small">
            <input
              type="checkbox"
              checked={backdating}
              onChange={(event) => dispatch({ type: 'backdating', on: event.target.checked, at: new Date() })}
            />
            <span>{T.dictating}</span>
          </label>
          {backdating && (
            <div className="new-session-form__times">
              <input type="date" className="text-input" aria-label={T.sessionDate} value={backForm.date} onChange={(e) => dispatch({ type: 'back-form', form: { ...backForm, date: e.target.value } })} />
              <input type="time" className="text-input" aria-label={T.sessionStart} value={backForm.start} onChange={(e) => dispatch({ type: 'back-form', form: { ...backForm, start: e.target.value } })} />
              {'–'}
              <input type="time" className="text-input" aria-label={T.sessionEnd} value={backForm.end} onChange={(e) => dispatch({ type: 'back-form', form: { ...backForm, end: e.target.value } })} />
              {backError && <p className="small error-text">{backError}</p>}
            </div>
          )}
          {setting === 'telehealth' && (
            <p className="small panel-note">
              <span aria-hidden="true">🎧</span> {T.headphonesBefore}
              <strong>{T.headphones}</strong>
              {T.headphonesAfter}
            </p>
          )}
          <button type="button" className="button record-button" disabled={startPending} onClick={onRecord}>
            <span className="record-button__dot" aria-hidden="true" /> {T.record}
          </button>
          <button type="button" className="link-button small" onClick={() => dispatch({ type: 'mode', value: 'type' })}>
            {T.typeInstead}
          </button>
          <ErrorBox text={error} />
        </>
      )}
    </div>
  );
}

function Switch<V extends string>({
  label,
  value,
  options,
  onChange,
}: {
  label: string;
  value: V;
  options: [V, string, string?][];
  onChange(value: V): void;
}) {
  return (
    <div className="switch" role="group" aria-label={label}>
      {options.map(([option, text, badge]) => (
        <button key={option} type="button" className={option === value ? 'switch__option is-selected' : 'switch__option'} aria-pressed={option === value} onClick={() => onChange(option)}>
          {text}
          {badge && <span className="tag tag--small">{badge}</span>}
        </button>
      ))}
    </div>
  );
}

