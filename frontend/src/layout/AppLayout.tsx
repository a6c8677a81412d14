// The main window: the sidebar with the practice's name and the patient list, the main area
// that shows one route at a time, and the strip and handlers that serve every screen.

import { useCallback, useEffect, useState } from 'react';
import { invokeCommand } from '../api/client';
import { useWindowEvent } from '../events/hooks';
import { PatientForm } from '../patients/PatientForm';
import { PatientPage } from '../patients/PatientPage';
import { RecordingPanel } from '../panel/RecordingPanel';
import { PendingNotesScreen } from '../pending/PendingNotes';
import { useTerminology } from '../providers/terminology';
import { Redirect, Routes, useLocation, type Route } from '../router/router';
import { NotesTierHintBanner } from '../settings/NotesModelSettings';
import { SettingsScreen } from '../settings/SettingsScreen';
import { useRecording } from '../providers/recording';
import { TEXT } from '../texts';
import { ActivityWidget } from './ActivityWidget';
import { UpdatePrompt } from '../updates/UpdatePrompt';
import { EmptyState } from './EmptyState';
import { HelpCorner } from './help';
import { MenuEventBridge } from './MenuEventBridge';
import { NetworkStatusStrip } from './network';
import { useShortcuts } from './shortcuts';
import { Sidebar } from './Sidebar';
import './layout.css';

function PatientsHome() {
  const { fill } = useTerminology();
  return <EmptyState text={fill(TEXT.emptyState)} />;
}

// The pending-notes view ("/pending") takes its place here as it is built; until then that
// route shows an empty main area.
const ROUTES: Route[] = [
  { path: '/', render: () => <Redirect to="/patients" /> },
  { path: '/patients', render: () => <PatientsHome /> },
  { path: '/patients/:id', render: ({ id }) => <PatientPage key={id} patientId={id} /> },
  { path: '/settings', render: () => <SettingsScreen /> },
  { path: '/pending', render: () => <PendingNotesScreen /> },
];

/** The title of the sidebar: the practice, else the therapist, else the application's name. */
export function layoutTitle(practiceName: string, therapistName: string): string {
  return practiceName.trim() || therapistName.trim() || TEXT.appName;
}

export function AppLayout() {
  const [therapistName, setTherapistName] = useState('');
  const [practiceName, setPracticeName] = useState('');
  const [newPatientOpen, setNewPatientOpen] = useState(false);
  const location = useLocation();
  const { panelOpen } = useRecording();

  const readProfile = useCallback(() => {
    // Each name keeps its previous value when its read fails.
    invokeCommand('cmd_get_config', { key: 'therapist_name' }).then(
      (value) => setTherapistName((value ?? '').trim()),
      () => undefined,
    );
    invokeCommand('cmd_get_config', { key: 'practice_name' }).then(
      (value) => setPracticeName((value ?? '').trim()),
      () => undefined,
    );
  }, []);

  useEffect(readProfile, [readProfile]);
  useWindowEvent('profile-updated', readProfile);

  // Going anywhere leaves the new-patient form (a save goes to the new patient's page).
  useEffect(() => setNewPatientOpen(false), [location.key]);

  const openNewPatient = useCallback(() => setNewPatientOpen(true), []);
  useShortcuts(openNewPatient);

  return (
    <div className="app-layout">
      {/* The update prompt stands first, above the activity pill. */}
      <UpdatePrompt />
      <ActivityWidget />
      <MenuEventBridge />
      <NotesTierHintBanner />
      <div className="app-layout__row">
        <Sidebar title={layoutTitle(practiceName, therapistName)} onNewPatient={openNewPatient} />
        <main className="app-layout__main">
          {newPatientOpen ? (
            <PatientForm
              patient={null}
              onCancel={() => setNewPatientOpen(false)}
              onSaved={() => setNewPatientOpen(false)}
            />
          ) : (
            <Routes routes={ROUTES} />
          )}
        </main>
        <RecordingPanel />
      </div>
      <NetworkStatusStrip />
      <HelpCorner panelOpen={panelOpen} page={location.path} />
    </div>
  );
}
