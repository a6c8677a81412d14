// The clinical record on the patient page: the case overview, the diagnoses and the treatment
// goals.

import { useEffect, useRef, useState } from 'react';
import { failureText } from '../api/failure';
import { notesApi, patientsApi } from '../api/groups';
import type { Diagnosis, Patient } from '../api/records';
import { DiagnosisPicker } from '../diagnoses/DiagnosisPicker';
import { useTerminology } from '../providers/terminology';
import { TEXT } from '../texts';
import { readFlag, writeFlag } from '../ui/storage';
import { GOALS_COUNTER_FROM, GOALS_SOFT_LIMIT, parseGoals, serializeGoals, textLength } from './goals';
import { ErrorLine } from '../ui/ErrorLine';

export function CaseOverview({
  patient,
  canGenerate,
  running,
  error,
  onError,
}: {
  patient: Patient;
  canGenerate: boolean;
  running: boolean;
  error: string | null;
  onError(error: string | null): void;
}) {
  return (
    <section className="record-section" aria-labelledby="overview-heading">
      <header className="record-section__header">
        <h2 id="overview-heading" className="section-title">
          {TEXT.caseOverview}
        </h2>
        {canGenerate && (
          <button
            type="button"
            className="button button--secondary button--small"
            disabled={running}
            onClick={() => {
              onError(null);
              notesApi.regenerateCaseOverview(patient.id).catch((failure) => onError(failureText(failure)));
            }}
          >
            {running ? TEXT.generating : TEXT.generate}
          </button>
        )}
      </header>
      {running && (
        <div className="progress progress--sweeping" role="progressbar">
          <div className="progress__fill" />
        </div>
      )}
      <ErrorLine text={error} />
      {patient.case_overview ? (
        <>
          <p className={`record-text${running ? ' record-text--dimmed' : ''}`}>{patient.case_overview}</p>
          <p className="small muted">{TEXT.caseOverviewFrom}</p>
        </>
      ) : (
        <p className="small muted italic">{TEXT.caseOverviewNone}</p>
      )}
    </section>
  );
}

/** A section heading that collapses its section and remembers the choice. */
function useCollapsed(key: string): [boolean, (collapsed: boolean) => void] {
  const [collapsed, setCollapsed] = useState(() => readFlag(key));
  return [
    collapsed,
    (next: boolean) => {
      setCollapsed(next);
      writeFlag(key, next);
    },
  ];
}

function CollapsingHeading({
  id,
  title,
  collapsed,
  count,
  onToggle,
}: {
  id: string;
  title: string;
  collapsed: boolean;
  count: number;
  onToggle(): void;
}) {
  return (
    <h2 id={id} className="section-title">
      <button type="button" className="section-toggle" aria-expanded={!collapsed} onClick={onToggle}>
        {title}
        {collapsed && count > 0 && <span className="muted section-toggle__count">{` · ${count}`}</span>}
      </button>
    </h2>
  );
}

export function DiagnosesSection({
  patient,
  onPatient,
  isCurrent,
}: {
  patient: Patient;
  onPatient(patient: Patient): void;
  isCurrent(): boolean;
}) {
  const [collapsed, setCollapsed] = useCollapsed('tessarine.diagnosesCollapsed');
  const [editing, setEditing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The list as last handed on, until its save answers: a second change made meanwhile builds on
  // it instead of on the stored list, so it cannot undo the first.
  const [pending, setPending] = useState<Diagnosis[] | null>(null);
  const lastSave = useRef(0);
  const shown = pending ?? patient.diagnoses;
  const archived = !!patient.archived_at;

  const save = async (diagnoses: Diagnosis[]) => {
    const mine = ++lastSave.current;
    setError(null);
    setPending(diagnoses);
    try {
      const saved = await patientsApi.setDiagnoses(patient.id, diagnoses);
      if (!isCurrent() || mine !== lastSave.current) return;
      onPatient(saved);
      setPending(null);
    } catch (failure) {
      if (!isCurrent() || mine !== lastSave.current) return;
      setPending(null);
      setError(TEXT.diagnosesSaveFailed.replace('{error}', failureText(failure)));
    }
  };

  return (
    <section className="record-section" aria-labelledby="diagnoses-heading">
      <header className="record-section__header">
        <CollapsingHeading
          id="diagnoses-heading"
          title={TEXT.diagnoses}
          collapsed={collapsed}
          count={shown.length}
          onToggle={() => setCollapsed(!collapsed)}
        />
        {!archived && (
          <button
            type="button"
            className="link-button small"
            onClick={() => {
              if (editing) {
                setEditing(false);
                return;
              }
              setError(null);
              setEditing(true);
              setCollapsed(false);
            }}
          >
            {editing ? TEXT.done : shown.length > 0 ? TEXT.edit : TEXT.add}
          </button>
        )}
      </header>
      {!collapsed &&
        (editing ? (
          <>
            <DiagnosisPicker diagnoses={shown} onChange={(next) => void save(next)} />
            <ErrorLine text={error} />
            <p className="small muted">{TEXT.diagnosesEditHint}</p>
          </>
        ) : shown.length > 0 ? (
          <>
            <DiagnosisPicker diagnoses={shown} onChange={() => undefined} readOnly />
            <ErrorLine text={error} />
            <p className="small muted">{TEXT.diagnosesViewHint}</p>
          </>
        ) : (
          <p className="small muted italic">{TEXT.diagnosesNone}</p>
        ))}
    </section>
  );
}

export function TreatmentGoalsSection({
  patient,
  onPatientChange,
  isCurrent,
}: {
  patient: Patient;
  onPatientChange(change: (patient: Patient) => Patient): void;
  isCurrent(): boolean;
}) {
  const { fill } = useTerminology();
  const [collapsed, setCollapsed] = useCollapsed('tessarine.goalsCollapsed');
  const [draft, setDraft] = useState<string[] | null>(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const inputs = useRef<(HTMLInputElement | null)[]>([]);
  const [focusAt, setFocusAt] = useState<number | null>(null);
  const goals = parseGoals(patient.treatment_goals);
  const archived = !!patient.archived_at;

  useEffect(() => {
    if (focusAt === null) return;
    inputs.current[focusAt]?.focus();
    setFocusAt(null);
  }, [focusAt, draft]);

  const startEditing = () => {
    const parsed = parseGoals(patient.treatment_goals);
    setDraft(parsed.length > 0 ? parsed : ['']);
    setFocusAt(parsed.length > 0 ? null : 0);
    setError(null);
    setCollapsed(false);
  };

  const insertAfter = (index: number) => {
    setDraft((now) => (now ? [...now.slice(0, index + 1), '', ...now.slice(index + 1)] : now));
    setFocusAt(index + 1);
  };

  const remove = (index: number) => {
    setDraft((now) => {
      if (!now) return now;
      const next = now.filter((_, i) => i !== index);
      return next.length > 0 ? next : [''];
    });
    setFocusAt(Math.max(0, index - 1));
  };

  const save = async () => {
    if (!draft) return;
    const text = serializeGoals(draft);
    setSaving(true);
    setError(null);
    try {
      await patientsApi.setTreatmentGoals(patient.id, text);
      if (!isCurrent()) return;
      onPatientChange((p) => ({ ...p, treatment_goals: text === '' ? null : text }));
      setDraft(null);
    } catch (failure) {
      if (isCurrent()) setError(TEXT.goalsSaveFailed.replace('{error}', failureText(failure)));
    } finally {
      if (isCurrent()) setSaving(false);
    }
  };

  const length = draft ? textLength(serializeGoals(draft)) : 0;

  return (
    <section className="record-section" aria-labelledby="goals-heading">
      <header className="record-section__header">
        <CollapsingHeading
          id="goals-heading"
          title={TEXT.goals}
          collapsed={collapsed}
          count={goals.length}
          onToggle={() => setCollapsed(!collapsed)}
        />
        {draft === null && !archived && (
          <button type="button" className="link-button small" onClick={startEditing}>
            {goals.length > 0 ? TEXT.edit : TEXT.add}
          </button>
        )}
      </header>
      {!collapsed &&
        (draft !== null ? (
          <div className="goals-editor">
            <ol className="goals-editor__list">
              {draft.map((goal, index) => (
                <li key={index} className="goal-row">
                  <span className="goal-row__number muted">{`${index + 1}.`}</span>
                  <input
                    ref={(element) => {
                      inputs.current[index] = element;
                    }}
                    type="text"
                    className="text-input"
                    aria-label={TEXT.goalLabel.replace('{i}', String(index + 1))}
                    placeholder={index === 0 ? fill(TEXT.goalFirstPlaceholder) : TEXT.goalOtherPlaceholder}
                    value={goal}
                    onChange={(event) => {
                      const value = event.target.value;
                      setDraft((now) => (now ? now.map((g, i) => (i === index ? value : g)) : now));
                    }}
                    onKeyDown={(event) => {
                      if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
                        event.preventDefault();
                        void save();
                      } else if (event.key === 'Enter') {
                        event.preventDefault();
                        insertAfter(index);
                      } else if (event.key === 'Backspace' && goal === '' && draft.length > 1) {
                        event.preventDefault();
                        remove(index);
                      } else if (event.key === 'Escape') {
                        event.preventDefault();
                        setDraft(null);
                      }
                    }}
                  />
                  <button
                    type="button"
                    className="icon-button icon-button--faint"
                    title={TEXT.removeGoal}
                    aria-label={TEXT.removeGoalLabel.replace('{i}', String(index + 1))}
                    onClick={() => remove(index)}
                  >
                    ×
                  </button>
                </li>
              ))}
            </ol>
            <div className="inline-actions">
              <button
                type="button"
                className="link-button small"
                onClick={() => {
                  setDraft((now) => (now ? [...now, ''] : now));
                  setFocusAt(draft.length);
                }}
              >
                {TEXT.addGoal}
              </button>
              <span className="inline-actions__spacer" />
              <button
                type="button"
                className="button button--primary button--small"
                disabled={saving}
                onClick={() => void save()}
              >
                {TEXT.save}
              </button>
              <button type="button" className="button button--secondary button--small" onClick={() => setDraft(null)}>
                {TEXT.cancel}
              </button>
              {length > GOALS_COUNTER_FROM && (
                <span className={`small tabular${length > GOALS_SOFT_LIMIT ? ' warning-text' : ' muted'}`}>
                  {`${length}/${GOALS_SOFT_LIMIT}`}
                </span>
              )}
            </div>
            <ErrorLine text={error} />
          </div>
        ) : goals.length > 0 ? (
          <>
            <ul className="goals-list">
              {goals.map((goal, index) => (
                <li key={index}>{goal}</li>
              ))}
            </ul>
            <p className="small muted">{TEXT.goalsHint}</p>
          </>
        ) : (
          <p className="small muted italic">{TEXT.goalsNone}</p>
        ))}
    </section>
  );
}
