// The release history on the settings page's Account tab.

import { useEffect, useState } from 'react';
import { RELEASE_NOTES, releaseNotesApi } from './releaseNotes';
import './updates.css';

/** "2026-10-06" as "Oct 6, 2026", read at local midnight. */
export function releaseDate(date: string): string {
  const [year, month, day] = date.split('-').map(Number);
  return new Date(year, month - 1, day).toLocaleDateString('en-US', {
    month: 'short',
    day: 'numeric',
    year: 'numeric',
  });
}

export function WhatsNewSettings() {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    releaseNotesApi.runningVersion().then(
      (v) => live && setVersion(v),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  return (
    <section className="settings-section" aria-labelledby="whats-new-heading">
      <h2 id="whats-new-heading" className="settings-section__title">
        What's new
      </h2>
      <p className="muted">
        {version !== null ? `You're running Tessarine v${version}.` : 'Release history for Tessarine.'}
      </p>
      {RELEASE_NOTES.map((entry) => (
        <article key={entry.version} className="release-card">
          <header className="release-card__header">
            <span>
              v{entry.version}
              {entry.title && <span className="release-card__title"> — {entry.title}</span>}
            </span>
            <span className="muted small">{releaseDate(entry.date)}</span>
          </header>
          <ul>
            {entry.highlights.map((line, i) => (
              <li key={i}>{line}</li>
            ))}
          </ul>
        </article>
      ))}
    </section>
  );
}
