// The settings page: every application-wide preference, in six tabs. A section is made anew
// each time its tab is selected, so it rereads its values then.

import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useLocation } from '../router/router';
import { DebugInfoSettings, ResourcesSettings, TelemetrySettings } from './AccountSettings';
import {
  BillingCodesSettings,
  CustomInstructionsSettings,
  DirectQuotesSettings,
  ExportHeaderSettings,
  NoteDetailSettings,
  NoteFormatSettings,
  PronounsSettings,
  TerminologySettings,
  TherapyModalitySettings,
} from './NotesSettings';
import { NotesModelSettings } from './NotesModelSettings';
import { OfficesSettings, ProfileSettings } from './PracticeSettings';
import {
  AppLockSettings,
  AudioRetentionSettings,
  DiagnosticsSettings,
  NetworkAccessSettings,
  EncryptionKeySettings,
  PrivacyModeSettings,
  TranscriptRetentionSettings,
  UsageEventsSettings,
} from './PrivacySettings';
import {
  AudioInputSettings,
  AutoStopSettings,
  SpeakerSeparationSettings,
  TranscriptionModelSettings,
  VoiceEnrollmentSettings,
} from './RecordingSettings';
import { requestedTab, tabFromState, type SettingsTab } from './rules';

import { WhatsNewSettings } from '../updates/WhatsNewSettings';
import './settings.css';

const TABS: readonly [SettingsTab, string][] = [
  ['profile', 'Profile'],
  ['notes', 'Notes'],
  ['recording', 'Recording'],
  ['privacy', 'Privacy & Security'],
  ['account', 'Account'],
  ['developer', 'Developer'],
];

function tabContent(tab: SettingsTab): ReactNode {
  switch (tab) {
    case 'profile':
      return (
        <>
          <ProfileSettings />
          <OfficesSettings />
        </>
      );
    case 'notes':
      return (
        <>
          <TherapyModalitySettings />
          <PronounsSettings />
          <TerminologySettings />
          <NoteFormatSettings />
          <BillingCodesSettings />
          <NoteDetailSettings />
          <DirectQuotesSettings />
          <CustomInstructionsSettings />
          <ExportHeaderSettings />
          <NotesModelSettings />
        </>
      );
    case 'recording':
      return (
        <>
          <AudioInputSettings />
          <AutoStopSettings />
          <TranscriptionModelSettings />
          <VoiceEnrollmentSettings />
          <SpeakerSeparationSettings />
        </>
      );
    case 'privacy':
      return (
        <>
          <PrivacyModeSettings />
          <EncryptionKeySettings />
          <AppLockSettings />
          <AudioRetentionSettings />
          <TranscriptRetentionSettings />
          <NetworkAccessSettings />
          <UsageEventsSettings />
          <DiagnosticsSettings />
        </>
      );
    case 'account':
      return (
        <>
          <WhatsNewSettings />
          <ResourcesSettings />
        </>
      );
    case 'developer':
      return (
        <>
          <TelemetrySettings />
          <DebugInfoSettings />
        </>
      );
  }
}

/** The page opens on the tab the navigation asked for (a banner or a notice), else the profile. */
export function SettingsScreen() {
  const { state, key } = useLocation();
  const [tab, setTab] = useState<SettingsTab>(() => tabFromState(state));
  // A link that asks for a tab while the page is already shown (the banner above it) opens it too.
  useEffect(() => {
    const asked = requestedTab(state);
    if (asked) setTab(asked);
    // Each navigation is read once, by its key.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  const page = useRef<HTMLDivElement>(null);
  // A tab opens at its top, not where the previous one was scrolled to.
  useEffect(() => {
    const scroller = page.current?.parentElement;
    if (scroller && typeof scroller.scrollTo === 'function') scroller.scrollTo({ top: 0 });
  }, [tab]);
  return (
    <div className="settings-page" ref={page}>
      <nav className="settings-nav" aria-label="Settings">
        <p className="settings-nav__heading">Settings</p>
        {TABS.map(([id, label]) => (
          <button
            key={id}
            type="button"
            className={id === tab ? 'settings-nav__tab is-selected' : 'settings-nav__tab'}
            aria-current={id === tab ? 'page' : undefined}
            onClick={() => setTab(id)}
          >
            {label}
          </button>
        ))}
      </nav>
      <div className="settings-content" key={tab}>
        {tabContent(tab)}
      </div>
    </div>
  );
}
