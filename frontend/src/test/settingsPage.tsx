// What the settings tests share: the page opened on one tab inside the providers it needs.

import { act, render, screen, within } from '@testing-library/react';
import { PrivacyProvider } from '../providers/privacy';
import { TerminologyProvider } from '../providers/terminology';
import { MemoryRouter } from '../router/router';
import { settle } from './fakeBridge';
import type { SettingsTab } from '../settings/rules';
import { SettingsScreen } from '../settings/SettingsScreen';

export async function flush() {
  for (let i = 0; i < 4; i += 1) await act(settle);
}

/** The page as a navigation opens it on `tab`. */
export async function showTab(tab: SettingsTab) {
  const view = render(
    <TerminologyProvider>
      <PrivacyProvider>
        <MemoryRouter initialPath="/settings" initialState={{ tab }}>
          <SettingsScreen />
        </MemoryRouter>
      </PrivacyProvider>
    </TerminologyProvider>,
  );
  await flush();
  return view;
}

export function section(name: string) {
  return within(screen.getByRole('region', { name }));
}
