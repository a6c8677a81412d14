// The app lock: while locked, the layout under it takes no input at all and a blurred layer
// asks the user to verify with the system's own sign-in before any patient data shows.

import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import { invokeCommand } from '../api/client';
import { failureText } from '../api/failure';
import { Subscriptions } from '../events/backend';
import { useBackendEvent } from '../events/hooks';
import { useTerminology } from '../providers/terminology';
import { TEXT } from '../texts';
import { PadlockIcon } from '../ui/icons';
import { takeVerifiedBeforeGate } from './lockVerified';
import './screens.css';

const LockedContext = createContext(false);

/** True while the lock screen covers the layout; the layout's shortcuts then do nothing. */
export function useAppLocked(): boolean {
  return useContext(LockedContext);
}

export function AppLockGate({ children }: { children: ReactNode }) {
  const { fill } = useTerminology();
  const [lockEnabled, setLockEnabled] = useState<boolean | null>(null);
  const [locked, setLocked] = useState(true);
  const [verifying, setVerifying] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const inFlight = useRef(false);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const verify = useCallback(async () => {
    if (inFlight.current) return;
    inFlight.current = true;
    setVerifying(true);
    setError(null);
    try {
      await invokeCommand('cmd_authenticate');
      if (mounted.current) setLocked(false);
    } catch (failure) {
      if (mounted.current) setError(failureText(failure));
    } finally {
      inFlight.current = false;
      if (mounted.current) setVerifying(false);
    }
  }, []);

  useEffect(() => {
    let live = true;
    (async () => {
      // A failed answer leans towards locking, in both questions.
      const enabled = await invokeCommand('cmd_get_app_lock_enabled').catch(() => true);
      if (!live) return;
      if (!enabled) {
        setLockEnabled(false);
        return;
      }
      const available = await invokeCommand('cmd_check_auth_availability').catch(() => true);
      if (!live) return;
      if (!available) {
        // Nothing could unlock it: the stored setting goes off until the user turns it on again.
        invokeCommand('cmd_set_app_lock_enabled', { enabled: false }).catch(() => undefined);
        setLockEnabled(false);
        return;
      }
      setLockEnabled(true);
      // Just verified by the onboarding that turned the lock on: open, without asking again.
      if (takeVerifiedBeforeGate()) setLocked(false);
      else void verify();
    })();
    return () => {
      live = false;
    };
  }, [verify]);

  useBackendEvent('app-lock-changed', ({ payload }) => {
    const enabled = payload === true;
    setLockEnabled(enabled);
    if (!enabled) setLocked(false);
    else void verify();
  });

  useEffect(() => {
    if (lockEnabled !== true) return;
    const subscriptions = new Subscriptions();
    subscriptions.listen('screen-did-sleep', () => {
      setLocked(true);
      setError(null);
    });
    return () => subscriptions.close();
  }, [lockEnabled]);

  const covering = lockEnabled === true && locked;

  // The back end refuses clinical reads while locked, so what the layout loaded under the lock
  // at start is empty or an error: the first unlock mounts it afresh and it loads again. Once
  // the layout has been shown unlocked (that unlock, or a start without the lock), later locks
  // (screen sleep, the lock turned on in Settings) cover a layout that already holds its data,
  // its place and any unsaved input, which must survive the unlock.
  const [remounted, setRemounted] = useState(false);
  const wasCovering = useRef(covering);
  const shownUnlocked = useRef(false);
  useEffect(() => {
    if (lockEnabled === null) return;
    if (!covering) {
      if (wasCovering.current && !shownUnlocked.current) setRemounted(true);
      shownUnlocked.current = true;
    }
    wasCovering.current = covering;
  }, [covering, lockEnabled]);

  useEffect(() => {
    if (!covering) return;
    // Nothing under the lock keeps the focus or a selection.
    if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
    window.getSelection()?.removeAllRanges();
  }, [covering]);

  if (lockEnabled === null) return <div className="blank-screen" />;

  return (
    <LockedContext.Provider value={covering}>
      <div
        key={remounted ? 'unlocked' : 'first'}
        className="lock-gate__content"
        inert={covering}
        aria-hidden={covering || undefined}
      >
        {children}
      </div>
      {covering && (
        <div className="lock-screen" role="dialog" aria-modal="true" aria-labelledby="lock-heading">
          <div className="lock-screen__body">
            <div className="round-badge" aria-hidden="true">
              <PadlockIcon />
            </div>
            <h1 id="lock-heading" className="page-title">
              {TEXT.lockedHeading}
            </h1>
            <p className="muted">{fill(TEXT.lockedLine)}</p>
            <button
              type="button"
              className="button button--primary button--round"
              disabled={verifying}
              onClick={() => void verify()}
            >
              {verifying ? TEXT.authenticating : TEXT.unlock}
            </button>
            {error !== null && (
              <p className="error-box error-box--small" role="alert">
                {error}
              </p>
            )}
          </div>
        </div>
      )}
    </LockedContext.Provider>
  );
}
