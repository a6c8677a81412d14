import { useEffect, useState } from 'react';
import { failureText } from '../api/failure';
import { modelsApi } from '../api/groups';
import { Subscriptions } from '../events/backend';
import { TEXT } from '../texts';

interface Progress {
  downloaded: number;
  total: number | null;
}

const GIB = 1024 ** 3;

function gigabytes(bytes: number): string {
  return `${(bytes / GIB).toFixed(1)}${TEXT.gigabytes}`;
}

/** The bar's width in per cent while downloading; never full before the command answers. */
export function downloadPercent(progress: Progress | null): number | null {
  if (!progress || progress.total === null || !(progress.total > 0)) return null;
  return Math.min(99, Math.round((progress.downloaded / progress.total) * 100));
}

export function downloadCaption(progress: Progress | null, verifying: boolean): string {
  if (verifying) return TEXT.verifying;
  if (progress && progress.total !== null && progress.total > 0) {
    return `${gigabytes(progress.downloaded)}${TEXT.amountJoin}${gigabytes(progress.total)}`;
  }
  return TEXT.startingDownload;
}

function numberOrNull(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

/** Downloads the new notes model once; the user may go on at any time, also while it runs. */
export function ModelUpdateScreen({ onComplete }: { onComplete(): void }) {
  const [progress, setProgress] = useState<Progress | null>(null);
  const [verifying, setVerifying] = useState(false);
  const [done, setDone] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    const subscriptions = new Subscriptions();
    subscriptions.listen('llama-setup-progress', ({ payload }) => {
      if (payload?.step === 'download-model') {
        setProgress({
          downloaded: numberOrNull(payload.downloaded) ?? 0,
          total: numberOrNull(payload.total),
        });
      } else if (payload?.step === 'verify-model') {
        setVerifying(true);
      }
    });
    subscriptions
      .ready()
      .then(() => {
        if (subscriptions.isClosed) return;
        return modelsApi.downloadLlamaModel().then(
          () => !subscriptions.isClosed && setDone(true),
          (failure) => !subscriptions.isClosed && setError(failureText(failure)),
        );
      })
      .catch(() => undefined);
    return () => subscriptions.close();
  }, []);

  const percent = done ? 100 : downloadPercent(progress);

  return (
    <section className="model-update" aria-labelledby="model-update-heading">
      <h1 id="model-update-heading" className="page-title">
        {TEXT.modelUpdateHeading}
      </h1>
      <p className="muted">{TEXT.modelUpdateIntro}</p>
      {error !== null ? (
        <>
          <p className="error-text" role="alert">
            {error}
          </p>
          <button type="button" className="button button--secondary" onClick={onComplete}>
            {TEXT.skipForNow}
          </button>
        </>
      ) : (
        <>
          <div
            className={`progress${percent === null ? ' progress--sweeping' : ''}`}
            role="progressbar"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={percent ?? undefined}
          >
            <div className="progress__fill" style={percent === null ? undefined : { width: `${percent}%` }} />
          </div>
          {done ? (
            <>
              <p>{TEXT.modelUpdateDone}</p>
              <button type="button" className="button button--primary" onClick={onComplete}>
                {TEXT.continue}
              </button>
            </>
          ) : (
            <>
              <p className="muted small tabular">{downloadCaption(progress, verifying)}</p>
              {/* The download goes on in the background; nobody is held at this screen. */}
              <button type="button" className="button button--secondary" onClick={onComplete}>
                {TEXT.skipForNow}
              </button>
            </>
          )}
        </>
      )}
    </section>
  );
}
