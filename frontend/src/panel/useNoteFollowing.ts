// The note of the session shown after recording: asking for it, following its place in the
// queue and its stream, and keeping the panel's lifecycle in step with the stored status.

import { useCallback, useEffect, useRef, useState } from 'react';
import { failureText } from '../api/failure';
import { notesApi, sessionsApi } from '../api/groups';
import type { Session } from '../api/records';
import { followNoteGeneration, type Following } from '../events/follow';
import { startNotesKeptRelay } from '../events/notesKeptRelay';
import { forgetNoteEstimate, startNoteEstimateRelay } from '../notes/noteEstimate';
import { emitWindowEvent } from '../events/window';
import { useRecording, type RecordingLifecycle } from '../providers/recording';
import { completionChime, errorChime } from '../sessions/chimes';

export interface NoteFollowing {
  /** Notes ahead of this one in the queue. */
  ahead: number;
  streamed: string;
  tokens: number;
  extraction: { chunk: number; total: number } | null;
  noteError: string;
  setNoteError(text: string): void;
  setLifecycle(next: RecordingLifecycle): void;
  setSession(next: Session): void;
  /** Whether the panel still shows that session. */
  shows(sessionId: string): boolean;
  /** Asks for the note of the shown session once `before` has run. */
  generate(prePrompt: string | null, before: () => Promise<void>): Promise<void>;
}

export function useNoteFollowing(session: Session): NoteFollowing {
  const recording = useRecording();
  const { lifecycle } = recording;
  const [ahead, setAhead] = useState(0);
  const [streamed, setStreamed] = useState('');
  const [tokens, setTokens] = useState(0);
  const [extraction, setExtraction] = useState<{ chunk: number; total: number } | null>(null);
  const [noteError, setNoteError] = useState('');
  const following = useRef<Following | null>(null);

  // The latest values, for event handlers and answers that arrive later.
  const now = useRef({ session, lifecycle });
  now.current = { session, lifecycle };
  // The provider's setters keep their identity, so the effects below run only for what they name.
  const { setLifecycle: storeLifecycle, setSession: storeSession } = recording;
  const setLifecycle = useCallback(
    (next: RecordingLifecycle) => {
      now.current = { ...now.current, lifecycle: next };
      storeLifecycle(next);
    },
    [storeLifecycle],
  );
  const setSession = useCallback(
    (next: Session) => {
      now.current = { ...now.current, session: next };
      storeSession(next);
    },
    [storeSession],
  );
  const shows = (sessionId: string) => now.current.session?.id === sessionId;
  const waiting = () => now.current.lifecycle === 'queued' || now.current.lifecycle === 'generating';

  // Another session shown: the note events of the earlier one are no longer heard here.
  useEffect(() => {
    setNoteError('');
    return () => {
      following.current?.close();
      following.current = null;
      setStreamed('');
      setTokens(0);
      setExtraction(null);
    };
  }, [session.id]);

  /** The stored session once a job ended without its own event reaching this panel. */
  const reload = useCallback(
    (sessionId: string) => {
      sessionsApi.get(sessionId).then(
        (stored) => {
          if (!stored || !shows(sessionId)) return;
          setSession(stored);
          setLifecycle(stored.status === 'transcribed' ? 'transcribed' : 'review');
        },
        () => undefined,
      );
    },
    [setSession, setLifecycle],
  );

  const follow = useCallback(
    (sessionId: string): Following => {
      following.current?.close();
      setAhead(0);
      setStreamed('');
      setTokens(0);
      setExtraction(null);
      setNoteError('');
      // The note view opens only once the note is in: what the run kept and left empty must be
      // heard before that, and the estimate of the wait before the progress view is drawn.
      void startNotesKeptRelay();
      startNoteEstimateRelay();
      forgetNoteEstimate(sessionId);
      const handle = followNoteGeneration(sessionId, {
        'notes-queued': (payload) => setAhead(payload.ahead),
        'notes-position-changed': (payload) => setAhead(payload.ahead),
        'notes-started': () => {
          if (shows(sessionId) && now.current.lifecycle === 'queued') setLifecycle('generating');
        },
        // A cancelled job sends nothing more: the panel goes back to what is stored instead of
        // showing progress that nothing will end.
        'notes-cancelled': () => {
          if (shows(sessionId) && waiting()) reload(sessionId);
        },
        'notes-extraction-progress': (payload) => {
          if (shows(sessionId)) setExtraction({ chunk: payload.chunk, total: payload.total });
        },
        // The retry's answer streams from its start: the spoiled one is no longer shown.
        'notes-estimate': (payload) => {
          if (!shows(sessionId) || payload.reason !== 'retry') return;
          setStreamed('');
          setTokens(0);
        },
        'notes-token': (payload) => {
          if (!shows(sessionId)) return;
          setExtraction(null);
          setStreamed((text) => text + payload.token);
          setTokens((count) => count + 1);
        },
        'notes-done': (payload) => {
          emitWindowEvent('session-updated', payload.session);
          if (!shows(sessionId) || !waiting()) return;
          setStreamed('');
          setExtraction(null);
          setSession(payload.session);
          setLifecycle('review');
          completionChime();
        },
        'notes-error': (payload) => {
          if (!shows(sessionId) || !waiting()) return;
          setNoteError(payload.error);
          setStreamed('');
          setLifecycle('review');
          errorChime();
        },
      });
      following.current = handle;
      return handle;
    },
    [reload, setLifecycle, setSession],
  );

  // The lifecycle follows the stored status of the shown session.
  useEffect(() => {
    const sessionId = session.id;
    const status = session.status;
    const life = now.current.lifecycle;
    if (status === 'notes-ready' && (life === 'transcribed' || life === 'queued' || life === 'generating')) {
      setLifecycle('review');
      return;
    }
    if (status === 'finalized' && life !== 'review') {
      setLifecycle('review');
      return;
    }
    if (status !== 'transcribed') return;
    let live = true;
    const unchanged = () => live && shows(sessionId) && now.current.session?.status === status;
    const state = () => notesApi.noteGenState(sessionId);
    state().then(
      async (answer) => {
        if (!unchanged() || waiting()) return;
        if (answer === null) {
          const stored = await sessionsApi.get(sessionId);
          if (stored && stored.status !== 'transcribed' && shows(sessionId) && now.current.lifecycle === 'transcribed') {
            setSession(stored);
            setLifecycle('review');
          }
          return;
        }
        const handle = follow(sessionId);
        await handle.ready();
        setLifecycle(answer === 'generating' ? 'generating' : 'queued');
        const again = await state().catch(() => null);
        // The job ended between the two questions: its events have gone by.
        if (again === null && shows(sessionId)) {
          handle.close();
          reload(sessionId);
        }
      },
      () => undefined,
    ).catch(() => undefined);
    return () => {
      live = false;
    };
  }, [session.id, session.status, follow, reload, setLifecycle, setSession]);

  const generate = async (prePrompt: string | null, before: () => Promise<void>) => {
    const sessionId = session.id;
    await before();
    setLifecycle('queued');
    const handle = follow(sessionId);
    await handle.ready();
    try {
      await notesApi.generate(sessionId, {
        prePrompt,
        replaceAll: false,
        reformat: false,
      });
    } catch (failure) {
      handle.close();
      if (shows(sessionId) && waiting()) {
        setNoteError(failureText(failure));
        setLifecycle('review');
        errorChime();
      }
    }
  };

  return { ahead, streamed, tokens, extraction, noteError, setNoteError, setLifecycle, setSession, shows, generate };
}
