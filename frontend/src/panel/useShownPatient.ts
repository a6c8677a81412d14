// The record of the patient whose session the panel shows.

import { useEffect, useState } from 'react';
import { patientsApi } from '../api/groups';
import type { Patient } from '../api/records';

export function useShownPatient(shownPatientId: string | null): Patient | null {
  const [shownPatient, setShownPatient] = useState<Patient | null>(null);
  useEffect(() => {
    setShownPatient(null);
    if (!shownPatientId) return;
    let current = true;
    patientsApi.get(shownPatientId).then(
      (patient) => current && setShownPatient(patient),
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [shownPatientId]);
  return shownPatient;
}
