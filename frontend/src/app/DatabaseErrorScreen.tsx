import { useState } from 'react';
import { invokeCommand } from '../api/client';
import { TEXT } from '../texts';
import { page } from './page';

/**
 * The database could not be opened. The only way on is a reset, which keeps the old files as
 * dated backups; the page then starts again from its first question.
 */
export function DatabaseErrorScreen({ error }: { error: string }) {
  const [resetStarted, setResetStarted] = useState(false);

  const reset = async () => {
    if (resetStarted) return;
    setResetStarted(true);
    try {
      await invokeCommand('cmd_reset_database');
    } catch {
      // The reload asks again; a reset that failed shows this screen once more.
    }
    page.reload();
  };

  return (
    <div className="db-error-page">
      <section className="db-error-card" aria-labelledby="db-error-heading">
        <div className="db-error-card__title">
          <span className="status-dot status-dot--red" aria-hidden="true" />
          <h1 id="db-error-heading">{TEXT.dbErrorHeading}</h1>
        </div>
        <p>{TEXT.dbErrorExplanation}</p>
        <pre className="db-error-card__detail">{error}</pre>
        <hr />
        <p>{TEXT.dbErrorResetHelp}</p>
        <button type="button" className="button button--danger-outline" disabled={resetStarted} onClick={reset}>
          {resetStarted ? TEXT.dbErrorResetDone : TEXT.dbErrorResetButton}
        </button>
      </section>
    </div>
  );
}
