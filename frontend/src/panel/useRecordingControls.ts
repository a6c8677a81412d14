// The recording's own controls in the session panel: the start (one at a time), the elapsed-time
// polling with the auto-stop, the stop, the pause and the resume.

import { useCallback, useEffect, useRef, useState, type Dispatch, type RefObject } from 'react';
import { invokeCommand } from '../api/client';
import { failureText } from '../api/failure';
import { patientsApi, recordingApi } from '../api/groups';
import { emitWindowEvent } from '../events/window';
import type { Recording } from '../providers/sessionPanel';
import { validateSessionTimes } from '../sessions/times';
import { AutoStopClock, autoStopLimit } from './autoStop';
import type { RecordingAction, NewSessionAction, NewSessionState } from './panelState';
import type { useTranscriptionFollowing } from './useTranscriptionFollowing';

export interface RecordingControlsInput {
  /** The latest panel state, for handlers that outlive a render. */
  now: RefObject<Recording>;
  dispatch: Dispatch<RecordingAction>;
  newSession: NewSessionState;
  newSessionDispatch: Dispatch<NewSessionAction>;
  /** The session whose transcription the panel follows itself. */
  tracked: RefObject<string | null>;
  follow: ReturnType<typeof useTranscriptionFollowing>;
  patientId: string | null;
  /** Whether a recording runs, so that its elapsed time is asked for. */
  polling: boolean;
  effectiveCpt: string | null;
}

export function useRecordingControls({
  now,
  dispatch,
  newSession,
  newSessionDispatch,
  tracked,
  follow,
  patientId,
  polling,
  effectiveCpt,
}: RecordingControlsInput) {
  const { sessionType, setting, backdating, backForm } = newSession;
  const [askPauseNotes, setAskPauseNotes] = useState(false);
  const clock = useRef(new AutoStopClock());

  const stop = useCallback(async (): Promise<boolean> => {
    dispatch({ type: 'stopping', on: true });
    try {
      const answer = await recordingApi.stop();
      dispatch({ type: 'stopped' });
      clock.current = new AutoStopClock();
      now.current.setSession(answer.session);
      now.current.setLifecycle('transcribing');
      emitWindowEvent('session-recorded', answer.session);
      return true;
    } catch (failure) {
      dispatch({ type: 'error', text: failureText(failure) });
      return false;
    } finally {
      dispatch({ type: 'stopping', on: false });
    }
    // `dispatch` comes from the panel's reducer and `now` is its ref: both stay the same object.
  }, [dispatch, now]);
  const stopAction = useRef(stop);
  stopAction.current = stop;

  // Elapsed polling and auto-stop: one timer while a recording runs.
  useEffect(() => {
    if (!polling) return;
    const timer = window.setInterval(() => {
      recordingApi.getElapsed().then(
        (answer) => {
          if (answer == null) return;
          dispatch({ type: 'elapsed', seconds: answer });
          const step = clock.current.tick(answer);
          if (step === 'warn') dispatch({ type: 'warning', open: true });
          if (step === 'stop') {
            const stopped = clock.current;
            void stopAction.current().then((ok) => {
              if (!ok) stopped.stopFailed();
            });
          }
        },
        () => undefined,
      );
    }, 1000);
    return () => window.clearInterval(timer);
  }, [polling, dispatch]);

  // One start at a time: a second press while the first is still asking or starting would
  // start a second recording (or be refused by the back end with a confusing message).
  const starting = useRef(false);
  const [startPending, setStartPending] = useState(false);
  const startRecording = async (asked: boolean) => {
    if (starting.current) return;
    starting.current = true;
    setStartPending(true);
    try {
      await startRecordingOnce(asked);
    } finally {
      starting.current = false;
      setStartPending(false);
    }
  };

  const startRecordingOnce = async (asked: boolean) => {
    let times: { startedAt: string; endedAt: string } | undefined;
    if (backdating) {
      const checked = validateSessionTimes(backForm);
      if ('message' in checked) {
        newSessionDispatch({ type: 'back-error', message: checked.message });
        return;
      }
      times = checked;
    }
    if (!patientId) return;
    if (!asked) {
      const willPause = await invokeCommand('cmd_recording_will_pause_note_gen').catch(() => false);
      if (willPause === true) {
        setAskPauseNotes(true);
        return;
      }
    }
    dispatch({ type: 'error', text: null });
    let started;
    try {
      started = await recordingApi.start({
        patientId,
        sessionType,
        numSpeakers: sessionType === 'couples' ? 3 : 2,
        sessionSetting: setting,
        startedAt: times?.startedAt,
        endedAt: times?.endedAt,
        cptCode: effectiveCpt,
      });
    } catch (failure) {
      dispatch({ type: 'error', text: failureText(failure) });
      return;
    }
    newSessionDispatch({ type: 'started' });
    patientsApi.setDefaultSessionSetting(patientId, setting).catch(() => undefined);
    tracked.current = started.session_id;
    dispatch({ type: 'start-answered', farEnd: started.loopback });
    let limit: number | null = null;
    try {
      const [patient, minutes] = await Promise.all([
        patientsApi.get(patientId),
        invokeCommand('cmd_get_config', { key: 'auto_stop_minutes' }),
      ]);
      limit = autoStopLimit(patient?.auto_stop_minutes, minutes);
    } catch {
      limit = null;
    }
    clock.current = new AutoStopClock(limit);
    dispatch({ type: 'recording', sessionId: started.session_id });
    now.current.setLifecycle('recording');
    follow(started.session_id, true, false);
  };

  const pause = async () => {
    try {
      await recordingApi.pause();
      now.current.setLifecycle('paused');
    } catch (failure) {
      dispatch({ type: 'error', text: failureText(failure) });
    }
  };
  const resume = async () => {
    try {
      await recordingApi.resume();
      now.current.setLifecycle('recording');
    } catch (failure) {
      dispatch({ type: 'error', text: failureText(failure) });
    }
  };

  return { clock, stop, startRecording, startPending, askPauseNotes, setAskPauseNotes, pause, resume };
}
