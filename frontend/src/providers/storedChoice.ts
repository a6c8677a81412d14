// A choice kept in the back end and used across the interface: read once at start, stored before
// it is used. A choice made by the user wins over a start-up read that answers after it.

import { useCallback, useEffect, useRef, useState } from 'react';

export function useStoredChoice<T>(
  initial: T,
  /** The stored value, or undefined when what is stored is not one (the initial value stays). */
  read: () => Promise<T | undefined>,
  write: (value: T) => Promise<unknown>,
): [T, (value: T) => Promise<void>] {
  const [value, setValue] = useState<T>(initial);
  const chosen = useRef(false);

  useEffect(() => {
    let live = true;
    read().then(
      (stored) => {
        if (live && !chosen.current && stored !== undefined) setValue(stored);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
    // The read is asked once, at start.
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const choose = useCallback(
    async (next: T) => {
      await write(next);
      chosen.current = true;
      setValue(next);
    },
    [write],
  );

  return [value, choose];
}
