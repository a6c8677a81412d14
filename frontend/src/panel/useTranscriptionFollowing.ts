// The transcriptions the session panel follows: the one after its own recording stops (and its
// refinement), and that of a recording it did not start but shows.

import { useCallback, useEffect, useRef, type Dispatch, type RefObject } from 'react';
import type { Session } from '../api/records';
import { Subscriptions } from '../events/backend';
import { followTranscription, type Following } from '../events/follow';
import { useBackendEvent } from '../events/hooks';
import { emitWindowEvent } from '../events/window';
import type { Recording, RecordingLifecycle } from '../providers/sessionPanel';
import { completionChime } from '../sessions/chimes';
import type { RecordingAction } from './panelState';

export interface TranscriptionFollowingInput {
  /** The latest panel state, for handlers that outlive a render. */
  now: RefObject<Recording>;
  dispatch: Dispatch<RecordingAction>;
  /** The session whose transcription the panel follows itself, if any. */
  tracked: RefObject<string | null>;
  /** A failure to show once the panel is ready again. */
  errorAfterReset: RefObject<string | null>;
  lifecycle: RecordingLifecycle | null;
  shownId: string | null;
  isRunning: boolean;
}

/** Answers the function that follows one session's transcription. */
export function useTranscriptionFollowing({
  now,
  dispatch,
  tracked,
  errorAfterReset,
  lifecycle,
  shownId,
  isRunning,
}: TranscriptionFollowingInput) {
  // Every transcription being followed; each ends itself at its outcome.
  const followings = useRef(new Set<Following>());

  useEffect(() => {
    const all = followings.current;
    return () => {
      for (const handle of all) handle.close();
      all.clear();
    };
  }, []);

  // The end of a followed transcription.
  const transcriptDone = useCallback((done: Session, count: number, chime: boolean) => {
    if (count === 1 && chime) completionChime();
    if (count > 1) emitWindowEvent('session-updated', done);
    // The panel has gone on to another session since (it was hidden and opened for someone
    // else): that one's view stays.
    if (tracked.current !== done.id) return;
    if (done.transcript) dispatch({ type: 'segments', sessionId: done.id, segments: [done.transcript] });
    // The refinement pass of a split recording ends with a second transcript, which is the
    // session's transcript now, whatever the panel was showing of it.
    now.current.setSession(done);
    now.current.setLifecycle('transcribed');
  }, [dispatch, now, tracked]);

  const transcriptFailed = useCallback(
    (payload: { session_id: string; error: string; session_discarded: boolean }) => {
      if (tracked.current !== payload.session_id) return;
      if (payload.session_discarded) {
        emitWindowEvent('session-deleted', { session_id: payload.session_id });
        tracked.current = null;
        now.current.setSession(null);
        dispatch({ type: 'segments', sessionId: null, segments: [] });
        errorAfterReset.current = null;
      } else {
        errorAfterReset.current = payload.error;
      }
      if (now.current.lifecycle === 'ready') {
        dispatch({ type: 'error', text: errorAfterReset.current });
        errorAfterReset.current = null;
      }
      now.current.setLifecycle('ready');
    },
    [dispatch, errorAfterReset, now, tracked],
  );

  const follow = useCallback(
    (sessionId: string, chime: boolean, untilFirst: boolean) => {
      const handle: Following = followTranscription(sessionId, {
        onSegment: (text) => dispatch({ type: 'segment', sessionId, text }),
        onProgress: (percent, chunksLeft) => dispatch({ type: 'progress', percent, chunksLeft }),
        onStatus: (status) => dispatch({ type: 'status', status }),
        onDone: (done, count) => {
          if (untilFirst || count >= 2 || done.audio_layout !== 'split') {
            handle.close();
            followings.current.delete(handle);
          }
          transcriptDone(done, count, chime);
        },
        onError: (payload) => {
          followings.current.delete(handle);
          transcriptFailed(payload);
        },
      });
      followings.current.add(handle);
      return handle;
    },
    [dispatch, transcriptDone, transcriptFailed],
  );

  // A recording the panel did not start: its live text while it runs, its transcription after.
  useEffect(() => {
    if (!shownId || tracked.current) return;
    if (isRunning) {
      const subscriptions = new Subscriptions();
      subscriptions.listen('transcription-segment', ({ payload }) => {
        if (payload?.session_id === shownId) dispatch({ type: 'segment', sessionId: shownId, text: payload.text });
      });
      return () => subscriptions.close();
    }
    if (lifecycle === 'transcribing') {
      tracked.current = shownId;
      follow(shownId, false, true);
    }
    return undefined;
  }, [lifecycle, shownId, isRunning, follow, dispatch, tracked]);

  // A transcript rebuilt while the panel shows its session (a Re-transcribe of a session opened
  // from a list, which the panel does not follow) replaces the one shown.
  useBackendEvent('transcription-done', ({ payload }) => {
    const done = payload?.session;
    if (!done || now.current.lifecycle !== 'transcribed' || now.current.session?.id !== done.id) return;
    now.current.setSession(done);
    if (done.transcript) dispatch({ type: 'segments', sessionId: done.id, segments: [done.transcript] });
  });

  return follow;
}
