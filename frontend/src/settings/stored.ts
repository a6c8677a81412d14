// A value that a settings section reads when it is shown and writes at once when changed.

import { useEffect, useState } from 'react';
import { failureText } from '../api/failure';
import { useBusyAction } from '../ui/busy';

/** A value read once when the section is shown; a failed read leaves it null and says why. */
export function useStored<T>(read: () => Promise<T>) {
  const [value, setValue] = useState<T | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let current = true;
    read().then(
      (answer) => {
        if (!current) return;
        setValue(answer);
        setLoaded(true);
      },
      (failure) => {
        if (!current) return;
        setError(failureText(failure));
        setLoaded(true);
      },
    );
    return () => {
      current = false;
    };
    // The read runs once per showing of the section.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  /** Stores a new value; the screen shows it only when the store succeeded. */
  const write = async (next: T, store: () => Promise<unknown>) => {
    try {
      await store();
      setValue(next);
      setError(null);
      return true;
    } catch (failure) {
      setError(failureText(failure));
      return false;
    }
  };
  return { value, loaded, error, setError, write };
}

/**
 * An on/off setting read when the section is shown. The switch moves only once the new state is
 * stored; a failed read or store says why. `toggle` answers whether the store succeeded.
 */
export function useSwitchSetting(read: () => Promise<boolean>, write: (enabled: boolean) => Promise<unknown>) {
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const { busy, error, setError, run } = useBusyAction();
  useEffect(() => {
    let current = true;
    read().then(
      (on) => current && setEnabled(on === true),
      (failure) => current && setError(failureText(failure)),
    );
    return () => {
      current = false;
    };
    // The read runs once per showing of the section.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const toggle = () => {
    const next = !enabled;
    return run(async () => {
      await write(next);
      setEnabled(next);
    });
  };
  return { enabled, busy, error, setError, toggle };
}
