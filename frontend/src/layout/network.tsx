// What the interface itself is fetching from outside, and the thin strip that says so.

import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from 'react';

export interface NetworkStatus {
  /** What is being fetched, or null; the state counts as fetching exactly when it is set. */
  fetchLabel: string | null;
  fetching: boolean;
  oneTimeCheckPending: boolean;
  setFetchLabel(label: string | null): void;
  requestOneTimeCheck(): void;
  clearOneTimeCheck(): void;
}

const NetworkContext = createContext<NetworkStatus | null>(null);

export function NetworkProvider({ children }: { children: ReactNode }) {
  const [fetchLabel, setLabel] = useState<string | null>(null);
  const [oneTimeCheckPending, setPending] = useState(false);
  const setFetchLabel = useCallback((label: string | null) => setLabel(label), []);
  const requestOneTimeCheck = useCallback(() => setPending(true), []);
  const clearOneTimeCheck = useCallback(() => setPending(false), []);
  const value = useMemo<NetworkStatus>(
    () => ({
      fetchLabel,
      fetching: fetchLabel !== null,
      oneTimeCheckPending,
      setFetchLabel,
      requestOneTimeCheck,
      clearOneTimeCheck,
    }),
    [fetchLabel, oneTimeCheckPending, setFetchLabel, requestOneTimeCheck, clearOneTimeCheck],
  );
  return <NetworkContext.Provider value={value}>{children}</NetworkContext.Provider>;
}

export function useNetwork(): NetworkStatus {
  const value = useContext(NetworkContext);
  if (!value) throw new Error('useNetwork must be used within NetworkProvider');
  return value;
}

export function NetworkStatusStrip() {
  const { fetchLabel } = useNetwork();
  if (fetchLabel === null) return null;
  return (
    <div className="network-strip" role="status">
      <span className="network-strip__dot" aria-hidden="true" />
      <span>{fetchLabel}</span>
    </div>
  );
}
