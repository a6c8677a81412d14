// Finalizing a note (with what it will delete, read when the question opens) and unlocking it.

import { useEffect, useRef, useState } from 'react';
import { invokeCommand } from '../api/client';
import { failureText } from '../api/failure';
import { notesApi, sessionsApi } from '../api/groups';
import type { Session } from '../api/records';
import { deletionPhrase, finalizeToast, type DeletionPhrase } from './noteModel';

export interface FinalizeState {
  open: boolean;
  busy: boolean;
  error: string;
  phrase: DeletionPhrase | null;
  /** The policies could not be read: the question warns instead of promising nothing. */
  unknown: boolean;
  noticeDismissed: boolean;
}

export const FINALIZE_CLOSED: FinalizeState = {
  open: false,
  busy: false,
  error: '',
  phrase: null,
  unknown: false,
  noticeDismissed: true,
};

export interface UnlockState {
  open: boolean;
  busy: boolean;
  error: string;
}

export const UNLOCK_CLOSED: UnlockState = { open: false, busy: false, error: '' };

export function useFinalize(
  session: Session,
  flush: () => Promise<void>,
  updated: (record: Session) => void,
  onToast: (text: string | null) => void,
) {
  const [finalize, setFinalize] = useState<FinalizeState>(FINALIZE_CLOSED);
  const [unlock, setUnlock] = useState<UnlockState>(UNLOCK_CLOSED);
  const latest = useRef(session);
  latest.current = session;

  // Another session shown: no question stays open.
  useEffect(() => {
    setFinalize(FINALIZE_CLOSED);
    setUnlock(UNLOCK_CLOSED);
  }, [session.id]);

  // Finalize: what it will delete is read each time the question opens and when the session's
  // recording or transcript changes meanwhile.
  useEffect(() => {
    if (!finalize.open) return;
    let live = true;
    Promise.all([
      sessionsApi.getAudioRetentionPolicy(),
      sessionsApi.getTranscriptRetentionPolicy(),
      invokeCommand('cmd_get_config', { key: 'finalize_deletion_notice_dismissed' }),
    ]).then(
      ([audio, transcript, flag]) => {
        if (!live) return;
        setFinalize((state) => ({
          ...state,
          phrase: deletionPhrase({ audio, transcript }, latest.current),
          unknown: false,
          noticeDismissed: flag === '1',
        }));
      },
      () => {
        if (live) setFinalize((state) => ({ ...state, phrase: null, unknown: true, noticeDismissed: true }));
      },
    );
    return () => {
      live = false;
    };
  }, [finalize.open, session.audio_path, session.transcript]);

  const confirmFinalize = async () => {
    setFinalize((state) => ({ ...state, busy: true, error: '' }));
    await flush();
    const before = { audio_path: session.audio_path, transcript: session.transcript };
    try {
      const result = await notesApi.finalize(session.id);
      updated(result);
      setFinalize(FINALIZE_CLOSED);
      onToast(finalizeToast(before, result));
    } catch (failure) {
      setFinalize((state) => ({ ...state, busy: false, error: failureText(failure) }));
    }
  };

  const confirmUnlock = async () => {
    setUnlock({ open: true, busy: true, error: '' });
    try {
      updated(await notesApi.unfinalize(session.id));
      setUnlock({ open: false, busy: false, error: '' });
    } catch (failure) {
      setUnlock({ open: true, busy: false, error: failureText(failure) });
    }
  };

  const dismissNotice = () => {
    setFinalize((state) => ({ ...state, noticeDismissed: true }));
    invokeCommand('cmd_set_config', { key: 'finalize_deletion_notice_dismissed', value: '1' }).catch(() => undefined);
  };

  return { finalize, setFinalize, unlock, setUnlock, confirmFinalize, confirmUnlock, dismissNotice };
}

/** The note's lock as the editor's header and notices use it. */
export type NoteLock = ReturnType<typeof useFinalize>;
