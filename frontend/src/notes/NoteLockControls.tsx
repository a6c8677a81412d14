// The note's lock: the question before finalizing with what it will delete, and unlocking.

import type { Session } from '../api/records';
import { useNavigate } from '../router/router';
import { deletionNotice, finalizeQuestion, UNKNOWN_RETENTION_WARNING } from './noteModel';
import { FINALIZE_CLOSED, UNLOCK_CLOSED, type FinalizeState, type UnlockState } from './useFinalize';
import { InfoIcon } from '../ui/icons';

/** A question in the note's header: Yes (Retry after a failure, which the question then shows) or Cancel. */
function NoteConfirm({
  question,
  busy,
  busyText,
  failed,
  onConfirm,
  onCancel,
}: {
  question: string;
  busy: boolean;
  busyText: string;
  failed: boolean;
  onConfirm(): void;
  onCancel(): void;
}) {
  return (
    <span className="note-confirm">
      <span>{question}</span>
      <button type="button" className="button button--primary button--small" disabled={busy} onClick={onConfirm}>
        {busy ? busyText : failed ? 'Retry' : 'Yes'}
      </button>
      <button type="button" className="button button--secondary button--small" onClick={onCancel}>
        Cancel
      </button>
    </span>
  );
}

export function UnlockControl({
  unlock,
  setUnlock,
  onConfirm,
}: {
  unlock: UnlockState;
  setUnlock(state: UnlockState): void;
  onConfirm(): void;
}) {
  return unlock.open ? (
    <NoteConfirm
      question={unlock.error || 'Unlock note for editing?'}
      busy={unlock.busy}
      busyText="Unlocking…"
      failed={unlock.error !== ''}
      onConfirm={onConfirm}
      onCancel={() => setUnlock(UNLOCK_CLOSED)}
    />
  ) : (
    <button type="button" className="button button--secondary button--small" onClick={() => setUnlock({ open: true, busy: false, error: '' })}>
      Unlock
    </button>
  );
}

export function FinalizeControl({
  finalize,
  generating,
  setFinalize,
  onConfirm,
}: {
  finalize: FinalizeState;
  generating: boolean;
  setFinalize(state: FinalizeState): void;
  onConfirm(): void;
}) {
  return finalize.open ? (
    <NoteConfirm
      question={finalize.error || finalizeQuestion(finalize.phrase)}
      busy={finalize.busy}
      busyText="Finalizing…"
      failed={finalize.error !== ''}
      onConfirm={onConfirm}
      onCancel={() => setFinalize(FINALIZE_CLOSED)}
    />
  ) : (
    <button
      type="button"
      className="button button--primary button--small"
      disabled={generating}
      onClick={() => setFinalize({ ...FINALIZE_CLOSED, open: true })}
    >
      Finalize
    </button>
  );
}

/** What the open question warns of: policies that could not be read, or what finalizing deletes. */
export function FinalizeNotices({
  finalize,
  session,
  onDismiss,
}: {
  finalize: FinalizeState;
  session: Session;
  /** "Don't show this again". */
  onDismiss(): void;
}) {
  const navigate = useNavigate();
  const finalized = session.status === 'finalized';
  return (
    <>
      {finalize.open && !finalized && finalize.unknown && (session.audio_path || session.transcript) && (
        <div className="note-notice note-notice--warning" role="alert">
          {UNKNOWN_RETENTION_WARNING}
        </div>
      )}
      {finalize.open && !finalized && finalize.phrase && !finalize.noticeDismissed && (
        <div className="note-notice">
          <InfoIcon /> {deletionNotice(finalize.phrase)}
          <div className="button-row button-row--start">
            <button type="button" className="link-button" onClick={() => navigate('/settings', { state: { tab: 'privacy' } })}>
              Change in Settings
            </button>
            <button type="button" className="link-button" onClick={onDismiss}>
              Don't show this again
            </button>
          </div>
        </div>
      )}
    </>
  );
}
