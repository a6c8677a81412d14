import { useEffect, useState } from 'react';
import { failureText } from '../api/failure';
import { exitProcess } from '../api/framework';
import { eulaApi } from '../api/groups';
import { TEXT } from '../texts';
import { Markdown } from './Markdown';
import './screens.css';

/**
 * The end-user agreement, which must be accepted before the application is used. The text comes
 * from the back end and is drawn as formatted text, never as markup.
 */
export function EulaScreen({ onAccept }: { onAccept(): void }) {
  const [text, setText] = useState<string | null>(null);
  const [agreed, setAgreed] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    eulaApi.getText().then(
      (answer) => live && setText(answer),
      (failure) => live && setError(failureText(failure)),
    );
    return () => {
      live = false;
    };
  }, []);

  const accept = async () => {
    setError(null);
    setSaving(true);
    try {
      await eulaApi.accept();
    } catch (failure) {
      setError(failureText(failure));
      setSaving(false);
      return;
    }
    setSaving(false);
    onAccept();
  };

  const decline = () => {
    exitProcess(0).catch((failure) => setError(failureText(failure)));
  };

  return (
    <section className="eula" aria-labelledby="eula-heading">
      <h1 id="eula-heading" className="page-title">
        {TEXT.eulaHeading}
      </h1>
      <p className="muted">{TEXT.eulaIntro}</p>
      <div className="eula__text" tabIndex={0} aria-label={TEXT.eulaHeading}>
        {text === null ? <p className="muted">{TEXT.loading}</p> : <Markdown source={text} />}
      </div>
      <label className="checkbox-row">
        <input type="checkbox" checked={agreed} onChange={(event) => setAgreed(event.target.checked)} />
        <span>{TEXT.eulaConsent}</span>
      </label>
      {error !== null && (
        <p className="error-box" role="alert">
          {error}
        </p>
      )}
      <div className="button-row">
        <button type="button" className="button button--secondary" onClick={decline}>
          {TEXT.eulaDecline}
        </button>
        <button
          type="button"
          className="button button--primary"
          disabled={!agreed || text === null || saving}
          onClick={accept}
        >
          {saving ? TEXT.saving : TEXT.eulaAccept}
        </button>
      </div>
    </section>
  );
}
