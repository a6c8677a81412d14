// Whether the patient's case overview is being drafted, and why the last draft failed: asked once
// when the page opens, then followed through the back end's events.

import { useEffect, useState, type Dispatch, type SetStateAction } from 'react';
import { notesApi } from '../api/groups';
import type { Patient } from '../api/records';
import { useBackendEvent } from '../events/hooks';

export function useCaseOverviewRun(
  patientId: string,
  isCurrent: () => boolean,
  setPatient: Dispatch<SetStateAction<Patient | null>>,
) {
  const [overviewRunning, setOverviewRunning] = useState(false);
  const [overviewError, setOverviewError] = useState<string | null>(null);

  useEffect(() => {
    notesApi.getCaseOverviewInFlight().then(
      (inFlight) => isCurrent() && setOverviewRunning(inFlight === patientId),
      () => isCurrent() && setOverviewRunning(false),
    );
  }, [patientId, isCurrent]);

  const mine = (id: string | undefined) => id === patientId;
  useBackendEvent(
    'case-overview-regen-started',
    ({ payload }) => {
      if (!mine(payload.patient_id)) return;
      setOverviewRunning(true);
      setOverviewError(null);
    },
    [patientId],
  );
  useBackendEvent(
    'case-overview-updated',
    ({ payload }) => {
      if (!mine(payload.patient_id)) return;
      setPatient((p) => (p ? { ...p, case_overview: payload.case_overview } : p));
      setOverviewRunning(false);
    },
    [patientId],
  );
  useBackendEvent(
    'case-overview-regen-cancelled',
    ({ payload }) => mine(payload.patient_id) && setOverviewRunning(false),
    [patientId],
  );
  useBackendEvent(
    'case-overview-regen-failed',
    ({ payload }) => {
      if (!mine(payload.patient_id)) return;
      setOverviewRunning(false);
      setOverviewError(payload.reason);
    },
    [patientId],
  );

  return { overviewRunning, overviewError, setOverviewError };
}
