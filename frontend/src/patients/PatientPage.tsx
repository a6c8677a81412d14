// The page of one patient. For now it names the patient; the sessions, the clinical settings
// and the case overview join it later.

import { useCallback, useEffect, useState } from 'react';
import { patientsApi } from '../api/groups';
import type { Patient } from '../api/records';
import { useWindowEvent } from '../events/hooks';
import { usePrivacy } from '../providers/privacy';

export function PatientPage({ patientId }: { patientId: string }) {
  const { maskName } = usePrivacy();
  const [patient, setPatient] = useState<Patient | null>(null);

  const load = useCallback(() => {
    let live = true;
    patientsApi.get(patientId).then(
      (answer) => live && setPatient(answer ?? null),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [patientId]);

  useEffect(load, [load]);
  useWindowEvent('patient-updated', (updated) => {
    if (updated?.id === patientId) setPatient(updated);
  });

  if (!patient) return null;
  return (
    <article className="patient-page" aria-labelledby="patient-page-heading">
      <h1 id="patient-page-heading" className="page-title">
        {maskName(patient.name)}
      </h1>
    </article>
  );
}
