// The page of one patient: the header with archive and deletion, the settings, the start of a
// new session, the case overview, diagnoses, treatment goals and the sessions.
//
// Everything the page learns belongs to the patient it asked about: each answer is checked
// against the patient shown when it arrives, so a late answer for an earlier patient is dropped.
// What the page shows of a patient is built anew when the patient changes; the note format and
// whether a recording runs belong to no patient and are kept.

import { useCallback, useEffect, useRef, useState } from 'react';
import { notesApi, recordingApi } from '../api/groups';
import { useWindowEvent } from '../events/hooks';
import { useRecording } from '../providers/sessionPanel';
import { PatientView } from './PatientView';
import './patients.css';

export const ACTIVE_RECORDING_POLL_MS = 3000;

export function PatientPage({ patientId }: { patientId: string }) {
  const recording = useRecording();
  const [activeRecording, setActiveRecording] = useState(false);
  const [defaultFormat, setDefaultFormat] = useState<string | null>(null);

  // The patient whose answers the page takes; checked whenever an answer arrives.
  const shownId = useRef(patientId);
  shownId.current = patientId;
  const isCurrent = useCallback(() => shownId.current === patientId, [patientId]);

  useEffect(() => {
    let live = true;
    notesApi.getNoteFormat().then(
      (format) => live && setDefaultFormat(format),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  // Whether a recording runs, asked every three seconds while the page is shown, and at once when
  // a recording stops. Only the latest question's answer counts: one asked before the stop would
  // say the recording still runs.
  const askActive = useRef<(stopped: boolean) => void>(() => undefined);
  useEffect(() => {
    let live = true;
    let asked = 0;
    const ask = () => {
      const turn = ++asked;
      recordingApi.getActive().then(
        (active) => live && turn === asked && setActiveRecording(active !== null),
        () => undefined,
      );
    };
    askActive.current = (stopped) => {
      // One recording runs at a time: the one that stopped was it.
      if (stopped) setActiveRecording(false);
      ask();
    };
    ask();
    const timer = window.setInterval(ask, ACTIVE_RECORDING_POLL_MS);
    return () => {
      live = false;
      askActive.current = () => undefined;
      window.clearInterval(timer);
    };
  }, []);
  const panelRecords = recording.lifecycle === 'recording' || recording.lifecycle === 'paused';
  const panelRecorded = useRef(panelRecords);
  useEffect(() => {
    if (panelRecorded.current && !panelRecords) askActive.current(true);
    panelRecorded.current = panelRecords;
  }, [panelRecords]);

  useWindowEvent('session-recorded', (session) => askActive.current(session.status === 'recorded'));

  return (
    <PatientView
      key={patientId}
      patientId={patientId}
      isCurrent={isCurrent}
      defaultFormat={defaultFormat}
      activeRecording={activeRecording}
    />
  );
}
