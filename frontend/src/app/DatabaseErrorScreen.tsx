import { useState, type ReactNode } from 'react';
import { invokeCommand } from '../api/client';
import { failureText } from '../api/failure';
import { ErrorLine } from '../ui/ErrorLine';
import { TEXT } from '../texts';
import { page } from './page';
import './screens.css';

/**
 * The database could not be opened. The only way on is a reset, which keeps the old files as
 * dated backups; the page then starts again from its first question. A keyring that is merely
 * locked or not running is no broken database: then the screen asks to unlock it and retry.
 */
export function DatabaseErrorScreen({ error }: { error: string }) {
  if (error === TEXT.dbErrorKeyringUnavailable) return <KeyringLockedScreen />;
  return <ResetScreen error={error} />;
}

function KeyringLockedScreen() {
  const [retrying, setRetrying] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);

  const retry = async () => {
    if (retrying) return;
    setRetrying(true);
    setFailure(null);
    try {
      await invokeCommand('cmd_retry_database_open');
    } catch (error) {
      setFailure(failureText(error));
      setRetrying(false);
      return;
    }
    page.reload();
  };

  return (
    <ErrorCard heading={TEXT.dbErrorKeyringHeading}>
      <p>{TEXT.dbErrorKeyringUnavailable}</p>
      <button type="button" className="button button--primary" disabled={retrying} onClick={retry}>
        {retrying ? TEXT.dbErrorRetrying : TEXT.dbErrorRetryButton}
      </button>
      <ErrorLine text={failure} />
    </ErrorCard>
  );
}

function ErrorCard({ heading, children }: { heading: string; children: ReactNode }) {
  return (
    <div className="db-error-page">
      <section className="db-error-card" aria-labelledby="db-error-heading">
        <div className="db-error-card__title">
          <span className="status-dot status-dot--red" aria-hidden="true" />
          <h1 id="db-error-heading">{heading}</h1>
        </div>
        {children}
      </section>
    </div>
  );
}

function ResetScreen({ error }: { error: string }) {
  const [phase, setPhase] = useState<'idle' | 'resetting' | 'done'>('idle');
  const [failure, setFailure] = useState<string | null>(null);

  // "Done" only once the reset has run; a failed reset says why and may be tried again.
  const reset = async () => {
    if (phase !== 'idle') return;
    setPhase('resetting');
    setFailure(null);
    try {
      await invokeCommand('cmd_reset_database');
    } catch (error) {
      setFailure(failureText(error));
      setPhase('idle');
      return;
    }
    setPhase('done');
    page.reload();
  };

  return (
    <ErrorCard heading={TEXT.dbErrorHeading}>
      <p>{TEXT.dbErrorExplanation}</p>
      <pre className="db-error-card__detail">{error}</pre>
      <hr />
      <p>{TEXT.dbErrorResetHelp}</p>
      <button type="button" className="button button--danger-outline" disabled={phase !== 'idle'} onClick={reset}>
        {phase === 'resetting' ? 'Resetting…' : phase === 'done' ? TEXT.dbErrorResetDone : TEXT.dbErrorResetButton}
      </button>
      <ErrorLine text={failure} />
    </ErrorCard>
  );
}
