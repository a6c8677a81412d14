// The sidebar's card of the releases that came since the therapist last looked.

import { useEffect, useState } from 'react';
import { releaseNotesApi, type ReleaseEntry } from './releaseNotes';
import { UPDATE_TEXT, fillText } from './texts';
import './updates.css';

export function WhatsNewCard() {
  const [running, setRunning] = useState<string | null>(null);
  const [unseen, setUnseen] = useState<ReleaseEntry[]>([]);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let live = true;
    Promise.all([releaseNotesApi.runningVersion(), releaseNotesApi.lastSeen()]).then(
      ([version, lastSeen]) => {
        if (!live) return;
        setRunning(version);
        // A first installation has missed no release: its version counts as seen, and the
        // release history stays in Settings → Account.
        if (lastSeen == null) {
          releaseNotesApi.setLastSeen(version).catch(() => undefined);
          setUnseen([]);
          return;
        }
        setUnseen(releaseNotesApi.unseen(version, lastSeen));
      },
      () => live && setUnseen([]),
    );
    return () => {
      live = false;
    };
  }, []);

  if (unseen.length === 0 || running === null) return null;
  const newest = unseen[0];
  const earlier = unseen.length - 1;

  const dismiss = () => {
    setBusy(true);
    releaseNotesApi
      .setLastSeen(running)
      .then(
        () => setUnseen([]),
        () => undefined,
      )
      .finally(() => setBusy(false));
  };

  return (
    <section className="whats-new" aria-label={fillText(UPDATE_TEXT.whatsNew, { version: newest.version })}>
      <header className="whats-new__header">
        <span className="whats-new__heading">{fillText(UPDATE_TEXT.whatsNew, { version: newest.version })}</span>
        <button type="button" className="icon-button" aria-label={UPDATE_TEXT.dismiss} disabled={busy} onClick={dismiss}>
          ×
        </button>
      </header>
      {newest.title && <p className="muted small">{newest.title}</p>}
      <ul className="whats-new__list">
        {newest.highlights.slice(0, 3).map((line, i) => (
          <li key={i}>{line}</li>
        ))}
      </ul>
      {earlier > 0 && (
        <p className="muted small">
          {fillText(earlier === 1 ? UPDATE_TEXT.earlierOne : UPDATE_TEXT.earlierMany, { n: earlier })}
        </p>
      )}
    </section>
  );
}
