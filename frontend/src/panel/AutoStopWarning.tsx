// The question before a long recording stops itself: more time, stop now, or not now.

import { useState } from 'react';
import { useTerminology } from '../providers/terminology';
import { Dialog } from '../ui/Dialog';
import { EXTENSION_MINUTES } from './autoStop';
import { PANEL_TEXT as T } from './texts';

export function AutoStopWarning({
  onExtend,
  onEndNow,
  onDismiss,
}: {
  onExtend(minutes: number): void;
  onEndNow(): void;
  onDismiss(): void;
}) {
  const { fill } = useTerminology();
  const [asking, setAsking] = useState(false);
  return (
    <Dialog title={T.autoStopTitle}>
      <p>{T.autoStopText}</p>
      <div className="inline-actions">
        {EXTENSION_MINUTES.map((n) => (
          <button key={n} type="button" className="button button--secondary button--small" onClick={() => onExtend(n)}>
            {fill(T.addMinutes, { n })}
          </button>
        ))}
      </div>
      {asking ? (
        <p className="small">
          {T.endNowAsk}{' '}
          <button type="button" className="button button--danger button--small" onClick={onEndNow}>
            {T.yesEnd}
          </button>{' '}
          <button type="button" className="button button--secondary button--small" onClick={() => setAsking(false)}>
            {T.cancel}
          </button>
        </p>
      ) : (
        <button type="button" className="button button--danger button--small" onClick={() => setAsking(true)}>
          {T.endNow}
        </button>
      )}
      <button type="button" className="link-button small" onClick={onDismiss}>
        {T.dismiss}
      </button>
    </Dialog>
  );
}
