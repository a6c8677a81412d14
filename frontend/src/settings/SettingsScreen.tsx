// The settings page: every application-wide preference, in six tabs. A section is made anew
// each time its tab is selected, so it rereads its values then.

import { useState, type ReactNode } from 'react';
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
import { OfficesSettings, ProfileSettings } from './PracticeSettings';
import { WhatsNewSettings } from '../updates/WhatsNewSettings';

export type SettingsTab = 'profile' | 'notes' | 'recording' | 'privacy' | 'account' | 'developer';

const TABS: readonly [SettingsTab, string][] = [
  ['profile', 'Profile'],
  ['notes', 'Notes'],
  ['recording', 'Recording'],
  ['privacy', 'Privacy & Security'],
  ['account', 'Account'],
  ['developer', 'Developer'],
];

// The recording, privacy, account and developer sections join their tabs as they are built.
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
        </>
      );
    case 'account':
      return <WhatsNewSettings />;
    default:
      return null;
  }
}

export function SettingsScreen({ initialTab = 'profile' }: { initialTab?: SettingsTab }) {
  const [tab, setTab] = useState<SettingsTab>(initialTab);
  return (
    <div className="settings-page">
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
