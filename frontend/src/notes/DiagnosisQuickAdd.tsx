// Puts a diagnosis on the patient's file before the note is written.

import { useState } from 'react';
import { failureText } from '../api/failure';
import { patientsApi } from '../api/groups';
import type { Diagnosis, Patient } from '../api/records';
import { DiagnosisPicker } from '../diagnoses/DiagnosisPicker';
import { emitWindowEvent } from '../events/window';
import { useTerminology } from '../providers/terminology';

export function DiagnosisQuickAdd({ patient, onSaved }: { patient: Patient; onSaved(patient: Patient): void }) {
  const { fill } = useTerminology();
  const [changing, setChanging] = useState(false);
  const [error, setError] = useState('');
  if (patient.archived_at) return null;
  const none = patient.diagnoses.length === 0;

  const change = async (diagnoses: Diagnosis[]) => {
    setError('');
    try {
      const saved = await patientsApi.setDiagnoses(patient.id, diagnoses);
      onSaved(saved);
      emitWindowEvent('patient-updated', saved);
    } catch (failure) {
      setError(`Couldn't save the diagnosis: ${failureText(failure)}`);
    }
  };

  return (
    <section className="diagnosis-quick-add">
      <div className="note-block__label-row">
        <span className="note-block__label">
          Diagnosis {none && <span className="muted">(not on file, optional)</span>}
        </span>
        {!none && (
          <button type="button" className="link-button" onClick={() => setChanging((on) => !on)}>
            {changing ? 'Done' : 'Change'}
          </button>
        )}
      </div>
      {none || changing ? (
        <>
          <DiagnosisPicker diagnoses={patient.diagnoses} onChange={(list) => void change(list)} />
          <p className="muted small">{fill("Saved to {term's} diagnoses.")}</p>
        </>
      ) : (
        <p className="diagnosis-quick-add__line">
          {patient.diagnoses.map((diagnosis, i) => (
            <span key={diagnosis.code}>
              {i > 0 && '; '}
              <span className="mono accent">{diagnosis.code}</span> {diagnosis.label}
            </span>
          ))}
        </p>
      )}
      {error && <p className="error-text">{error}</p>}
    </section>
  );
}
