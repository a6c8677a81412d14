// A short confirmation beside the control that did something ("Transcript saved."), which goes
// by itself after a few seconds.

import { useCallback, useEffect, useRef, useState } from 'react';

export const NOTICE_MS = 4000;

/** The notice shown now, and the function that shows one. */
export function useFadingNotice(): [string | null, (text: string) => void] {
  const [notice, setNotice] = useState<string | null>(null);
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const show = useCallback((text: string) => {
    window.clearTimeout(timer.current);
    setNotice(text);
    timer.current = window.setTimeout(() => setNotice(null), NOTICE_MS);
  }, []);
  return [notice, show];
}

export function NoticeLine({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <span className="small" role="status">
      {text}
    </span>
  );
}
