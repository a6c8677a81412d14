// Privacy mode: while it is on, every patient name the interface shows appears as initials.
// Searches and commands keep the stored name; only what is drawn is masked, the file name that
// a save dialog proposes included.

import { createContext, useContext, useMemo, type ReactNode } from 'react';
import { invokeCommand } from '../api/client';
import { initials } from '../api/format';
import { TEXT } from '../texts';
import { useStoredChoice } from './storedChoice';

export interface Privacy {
  privacyMode: boolean;
  /** Stores the flag, then uses it; a failure leaves the flag as it was and is passed on. */
  setPrivacyMode(enabled: boolean): Promise<void>;
  /** The name as it may be shown now. */
  maskName(name: string): string;
}

const PrivacyContext = createContext<Privacy | null>(null);

const readPrivacyMode = async () => (await invokeCommand('cmd_get_privacy_mode')) === true;
const writePrivacyMode = (enabled: boolean) => invokeCommand('cmd_set_privacy_mode', { enabled });

export function PrivacyProvider({ children }: { children: ReactNode }) {
  const [privacyMode, setPrivacyMode] = useStoredChoice(false, readPrivacyMode, writePrivacyMode);

  const value = useMemo<Privacy>(
    () => ({
      privacyMode,
      setPrivacyMode,
      maskName: (name) => (privacyMode ? initials(name) : name),
    }),
    [privacyMode, setPrivacyMode],
  );

  return <PrivacyContext.Provider value={value}>{children}</PrivacyContext.Provider>;
}

export function usePrivacy(): Privacy {
  const value = useContext(PrivacyContext);
  if (!value) throw new Error(TEXT.noPrivacyProvider);
  return value;
}
