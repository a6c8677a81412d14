// The question before a recording starts while a note is being drafted: the drafting pauses for
// the recording.

import { Dialog } from '../ui/Dialog';
import { PANEL_TEXT as T } from './texts';

export function PauseNotesDialog({ onCancel, onStart }: { onCancel(): void; onStart(): void }) {
  return (
    <Dialog title={T.pauseNotesTitle}>
      <p>{T.pauseNotesText}</p>
      <div className="inline-actions">
        <button type="button" className="button button--secondary" onClick={onCancel}>
          {T.cancel}
        </button>
        <button type="button" className="button button--primary" onClick={onStart}>
          {T.startRecording}
        </button>
      </div>
    </Dialog>
  );
}
