// The head of the session panel: the session's date and its client, the move to another client,
// and the close (or, during a job, the hide) button.

import type { RecordingLifecycle } from '../providers/sessionPanel';
import { usePrivacy } from '../providers/privacy';
import { useTerminology } from '../providers/terminology';
import { formatShortDate, parseTimestamp } from '../ui/dates';
import { PANEL_TEXT as T } from './texts';

export function PanelHeader({
  lifecycle,
  patientName,
  recordedAt: recordedText,
  canMove,
  onMove,
  onClose,
  onHide,
}: {
  lifecycle: RecordingLifecycle | null;
  patientName: string | null;
  recordedAt: string | null | undefined;
  canMove: boolean;
  onMove(): void;
  onClose(): void;
  onHide(): void;
}) {
  const { fill } = useTerminology();
  const { maskName } = usePrivacy();
  const name = patientName ? maskName(patientName) : '';
  const recordedAt = parseTimestamp(recordedText);

  return (
  <header className="recording-panel__header">
    <div className="recording-panel__heading">
      <p className="small muted">{recordedAt ? formatShortDate(recordedAt) : T.session}</p>
      <h2 className="recording-panel__name">{name || fill('{Term}')}</h2>
      {canMove && (
        <button type="button" className="link-button small" onClick={onMove}>
          {fill(T.moveToAnother)}
        </button>
      )}
    </div>
    {lifecycle === 'ready' || lifecycle === 'review' ? (
      <button type="button" className="icon-button" aria-label={T.closePanel} onClick={onClose}>
        ×
      </button>
    ) : (
      // During a job the panel steps aside without ending it; the activity pill and the
      // session card bring it back.
      <button type="button" className="icon-button" aria-label={T.hidePanel} title={T.hidePanelHint} onClick={onHide}>
        ×
      </button>
    )}
  </header>
  );
}
