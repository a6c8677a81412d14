// The note's lock: the question before finalizing with what it will delete, and unlocking.

import type { Session } from '../api/records';
import { useNavigate } from '../router/router';
import { deletionNotice, finalizeQuestion, UNKNOWN_RETENTION_WARNING } from './noteModel';
import { FINALIZE_CLOSED, UNLOCK_CLOSED, type FinalizeState, type UnlockState } from './useFinalize';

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
    <span className="note-confirm">
      <span>{unlock.error || 'Unlock note for editing?'}</span>
      <button type="button" className="button button--primary button--small" disabled={unlock.busy} onClick={onConfirm}>
        {unlock.busy ? 'Unlocking…' : unlock.error ? 'Retry' : 'Yes'}
      </button>
      <button type="button" className="button button--secondary button--small" onClick={() => setUnlock(UNLOCK_CLOSED)}>
        Cancel
      </button>
    </span>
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
    <span className="note-confirm">
      <span>{finalize.error || finalizeQuestion(finalize.phrase)}</span>
      <button type="button" className="button button--primary button--small" disabled={finalize.busy} onClick={onConfirm}>
        {finalize.busy ? 'Finalizing…' : finalize.error ? 'Retry' : 'Yes'}
      </button>
      <button type="button" className="button button--secondary button--small" onClick={() => setFinalize(FINALIZE_CLOSED)}>
        Cancel
      </button>
    </span>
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
          <span aria-hidden="true">ⓘ</span> {deletionNotice(finalize.phrase)}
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
