import { useState, type FormEvent } from 'react';
import { failureText } from '../api/failure';
import { patientsApi, type PatientInput } from '../api/groups';
import type { Patient } from '../api/records';
import { useTerminology } from '../providers/terminology';
import { useNavigate } from '../router/router';
import { TEXT } from '../texts';
import { DateOfBirthInput } from './DateOfBirthInput';
import './patients.css';

const PRONOUNS = [
  { value: '', label: TEXT.pronounsNone },
  { value: 'he/him', label: TEXT.pronounsHe },
  { value: 'she/her', label: TEXT.pronounsShe },
  { value: 'they/them', label: TEXT.pronounsThey },
];

function OptionalMark() {
  return <span className="field__optional">{TEXT.optional}</span>;
}

/** Creates a patient, or edits the one given; on success it goes to the patient's page. */
export function PatientForm({
  patient,
  onCancel,
  onSaved,
}: {
  patient: Patient | null;
  onCancel(): void;
  onSaved(patient: Patient): void;
}) {
  const { fill } = useTerminology();
  const navigate = useNavigate();
  const editing = patient !== null;
  const [name, setName] = useState(patient?.name ?? '');
  const [dob, setDob] = useState(patient?.dob ?? '');
  const [notes, setNotes] = useState(patient?.notes ?? '');
  const [pronouns, setPronouns] = useState(patient?.pronouns ?? '');
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (saving) return;
    const trimmed = name.trim();
    if (trimmed === '') {
      setError(TEXT.nameRequired);
      return;
    }
    setError(null);
    setSaving(true);
    const input: PatientInput = {
      name: trimmed,
      dob: dob || null,
      notes: notes || null,
      pronouns: pronouns || null,
    };
    let saved: Patient;
    try {
      saved = editing ? await patientsApi.update(patient.id, input) : await patientsApi.create(input);
    } catch (failure) {
      setError(failureText(failure));
      setSaving(false);
      return;
    }
    setSaving(false);
    onSaved(saved);
    navigate(`/patients/${encodeURIComponent(saved.id)}`);
  };

  return (
    <form className="patient-form" onSubmit={submit} autoComplete="off" aria-labelledby="patient-form-heading">
      <header>
        <h1 id="patient-form-heading" className="page-title">
          {fill(editing ? TEXT.editHeading : TEXT.newHeading)}
        </h1>
        <p className="muted">{fill(editing ? TEXT.editLine : TEXT.newLine)}</p>
      </header>

      <div className="field">
        <label htmlFor="patient-name">
          {TEXT.fullNameLabel}
          <span className="field__required">{TEXT.requiredMark}</span>
        </label>
        <input
          id="patient-name"
          type="text"
          required
          autoFocus
          autoComplete="off"
          placeholder={fill(TEXT.fullNamePlaceholder)}
          value={name}
          onChange={(event) => setName(event.target.value)}
        />
      </div>

      <div className="field">
        <span className="field__label" id="patient-dob-label">
          {TEXT.dobLabel}
          <OptionalMark />
        </span>
        <DateOfBirthInput value={dob} onChange={setDob} labelledBy="patient-dob-label" />
      </div>

      <div className="field">
        <label htmlFor="patient-pronouns">
          {TEXT.pronounsLabel}
          <OptionalMark />
        </label>
        <select id="patient-pronouns" value={pronouns} onChange={(event) => setPronouns(event.target.value)}>
          {PRONOUNS.map((choice) => (
            <option key={choice.value} value={choice.value}>
              {choice.label}
            </option>
          ))}
        </select>
      </div>

      <div className="field">
        <label htmlFor="patient-notes">
          {TEXT.intakeLabel}
          <OptionalMark />
        </label>
        <textarea
          id="patient-notes"
          rows={8}
          autoComplete="off"
          placeholder={TEXT.intakePlaceholder}
          value={notes}
          onChange={(event) => setNotes(event.target.value)}
        />
      </div>

      {error !== null && (
        <p className="error-text" role="alert">
          {error}
        </p>
      )}

      <div className="button-row button-row--start">
        <button type="submit" className="button button--primary" disabled={saving}>
          {saving ? TEXT.saving : editing ? TEXT.saveChanges : fill(TEXT.createPatient)}
        </button>
        <button type="button" className="button button--secondary" onClick={onCancel}>
          {TEXT.cancel}
        </button>
      </div>
    </form>
  );
}
