// The session panel: the right-hand column in which a session is set up and recorded, followed
// through its transcription, and opened again for review. It is built once with the main layout
// and stays mounted while closed, so a running recording keeps its timer and its listeners.
// Its views are the set-up, the live recording and its transcription, and the session after
// recording; the state they show is kept by the reducers in panelState.

import { useCallback, useEffect, useReducer, useRef, useState } from 'react';
import { failureText } from '../api/failure';
import { patientsApi, recordingApi } from '../api/groups';
import { invokeCommand } from '../api/client';
import type { Patient } from '../api/records';
import { effectiveCptCode } from '../billing/catalog';
import { useCptDefaults } from '../billing/defaults';
import { useBackendEvent } from '../events/hooks';
import { emitWindowEvent } from '../events/window';
import { usePrivacy } from '../providers/privacy';
import { useRecording, type RecordingLifecycle } from '../providers/sessionPanel';
import { useTerminology } from '../providers/terminology';
import { validateSessionTimes } from '../sessions/times';
import { formatShortDate, parseTimestamp } from '../ui/dates';
import { Dialog } from '../ui/Dialog';
import { AutoStopClock, autoStopLimit } from './autoStop';
import { AutoStopWarning } from './AutoStopWarning';
import { LastSessionRecap } from './LastSessionRecap';
import { LiveView, TranscribingView } from './LiveView';
import { MoveSessionDialog } from './MoveSessionDialog';
import { RECORDING_START, recordingReducer, SETUP_START, setupReducer } from './panelState';
import { SessionPanelAfterRecording } from './SessionPanelAfterRecording';
import { SetupView } from './SetupView';
import { RecordingStatusBadge, useGeneratingSince, useRefinement } from './StatusStrip';
import { useTranscriptionFollowing } from './useTranscriptionFollowing';
import './statusStrip.css';
import { prepareSetup } from './setup';
import { PANEL_TEXT as T } from './texts';
import './panel.css';

export { afterStopText, elapsedText, LevelMeter } from './LiveView';
export { generationClock, RecordingStatusBadge } from './StatusStrip';

const RUNNING: ReadonlySet<RecordingLifecycle | null> = new Set(['recording', 'paused']);
const AFTER_RECORDING: ReadonlySet<RecordingLifecycle | null> = new Set(['transcribed', 'queued', 'generating', 'review']);

export function RecordingPanel() {
  const recording = useRecording();
  const { lifecycle, patientId, patientName, session, panelOpen } = recording;
  const { fill } = useTerminology();
  const { maskName } = usePrivacy();
  const defaults = useCptDefaults();

  const [setup, setupDispatch] = useReducer(setupReducer, SETUP_START);
  const { sessionType, setting, backdating, backForm, cptOverride, lastSession } = setup;
  const [state, dispatch] = useReducer(recordingReducer, RECORDING_START);
  const { live, error } = state;
  const segments = live.segments;
  const [askPauseNotes, setAskPauseNotes] = useState(false);
  const [moveOpen, setMoveOpen] = useState(false);
  const [shownPatient, setShownPatient] = useState<Patient | null>(null);

  // The session whose transcription the panel follows itself.
  const tracked = useRef<string | null>(null);
  const clock = useRef(new AutoStopClock());
  const errorAfterReset = useRef<string | null>(null);

  // The latest panel state, for handlers that outlive a render.
  const now = useRef(recording);
  now.current = recording;

  const isRunning = lifecycle !== null && RUNNING.has(lifecycle);

  // Preparing the set-up form, whenever the panel becomes "ready" or its patient changes then.
  useEffect(() => {
    if (lifecycle !== 'ready') return;
    dispatch({ type: 'reset', error: errorAfterReset.current });
    errorAfterReset.current = null;
    tracked.current = null;
    setupDispatch({ type: 'reset' });
    if (!patientId) return;
    let current = true;
    void prepareSetup(patientId).then((start) => {
      if (!current) return;
      setupDispatch({ type: 'prepared', lastSession: start.lastSession, setting: start.setting, micInUse: start.micInUse });
    });
    return () => {
      current = false;
    };
  }, [lifecycle, patientId]);

  // The record of the shown session's patient.
  const shownPatientId = session?.patient_id ?? null;
  useEffect(() => {
    setShownPatient(null);
    if (!shownPatientId) return;
    let current = true;
    patientsApi.get(shownPatientId).then(
      (patient) => current && setShownPatient(patient),
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [shownPatientId]);

  useBackendEvent('recording-level', ({ payload }) => dispatch({ type: 'mic-level', level: payload?.level ?? 0 }));
  useBackendEvent('loopback-level', ({ payload }) => dispatch({ type: 'far-level', level: payload?.level ?? 0 }));
  useBackendEvent('mic-quiet-warning', () => dispatch({ type: 'quiet' }));

  const shownId = session?.id ?? null;
  const follow = useTranscriptionFollowing({ now, dispatch, tracked, errorAfterReset, lifecycle, shownId, isRunning });

  // The refinement heard is that of the session the panel follows; a session opened from a list,
  // which it does not follow, is heard itself (its Re-transcribe reports here too).
  const refinement = useRefinement(shownId, () => tracked.current ?? now.current.session?.id);
  const generatingSince = useGeneratingSince(lifecycle);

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
  }, []);
  const stopAction = useRef(stop);
  stopAction.current = stop;

  // Elapsed polling and auto-stop: one timer while a recording runs.
  const polling = isRunning || state.ownRecording;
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
  }, [polling]);

  const effectiveCpt = cptOverride ?? effectiveCptCode(null, sessionType, defaults);
  const typeDefault = effectiveCptCode(null, sessionType, defaults);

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
        setupDispatch({ type: 'back-error', message: checked.message });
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
    setupDispatch({ type: 'started' });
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

  if (!panelOpen) return null;

  const name = patientName ? maskName(patientName) : '';
  const recordedAt = parseTimestamp(session?.recorded_at);
  const imported = session?.source.startsWith('imported') ?? false;

  return (
    <aside className="recording-panel" aria-label="Session panel">
      <header className="recording-panel__header">
        <div className="recording-panel__heading">
          <p className="small muted">{recordedAt ? formatShortDate(recordedAt) : T.session}</p>
          <h2 className="recording-panel__name">{name || fill('{Term}')}</h2>
          {session && patientId && !isRunning && (
            <button type="button" className="link-button small" onClick={() => setMoveOpen(true)}>
              {fill(T.moveToAnother)}
            </button>
          )}
        </div>
        {lifecycle === 'ready' || lifecycle === 'review' ? (
          <button type="button" className="icon-button" aria-label={T.closePanel} onClick={recording.closePanel}>
            ×
          </button>
        ) : (
          // During a job the panel steps aside without ending it; the activity pill and the
          // session card bring it back.
          <button type="button" className="icon-button" aria-label={T.hidePanel} title={T.hidePanelHint} onClick={recording.hidePanel}>
            ×
          </button>
        )}
      </header>
      <RecordingStatusBadge
        lifecycle={lifecycle}
        refinement={refinement}
        generatingSince={generatingSince}
        finalized={session?.status === 'finalized'}
        noteless={session?.status === 'transcribed'}
      />
      {lifecycle === 'recording' && state.quiet && (
        <div className="panel-banner panel-banner--amber small" role="status">
          <span aria-hidden="true">⚠</span> <strong>{T.quietTitle}</strong> {T.quietText}
        </div>
      )}

      <div className="recording-panel__body">
        {(lifecycle === 'ready' || isRunning) && lastSession && <LastSessionRecap session={lastSession} />}

        {lifecycle === 'ready' && (
          <SetupView
            setup={setup}
            dispatch={setupDispatch}
            patientId={patientId}
            cptCode={effectiveCpt}
            typeDefault={typeDefault}
            error={error}
            startPending={startPending}
            onRecord={() => void startRecording(false)}
            onTyped={(created) => {
              recording.setSession(created);
              recording.setLifecycle('transcribed');
              emitWindowEvent('session-recorded', created);
            }}
          />
        )}

        {isRunning && (
          <LiveView
            paused={lifecycle !== 'recording'}
            elapsed={state.elapsed}
            micLevel={state.micLevel}
            telehealth={setting === 'telehealth'}
            farEnd={state.farEnd}
            farLevel={state.farLevel}
            stopping={state.stopping}
            error={error}
            segments={segments}
            showText={!imported}
            onPause={() => void pause()}
            onResume={() => void resume()}
            onStop={() => void stop()}
          />
        )}

        {lifecycle === 'transcribing' && (
          <TranscribingView percent={state.percent} afterStop={state.afterStop} segments={segments} showText={!imported} error={error} />
        )}

        {lifecycle !== null && AFTER_RECORDING.has(lifecycle) && session && (
          <SessionPanelAfterRecording
            session={session}
            patient={shownPatient}
            liveSegments={live.sessionId === session.id ? segments : []}
            refinement={refinement}
            generatingSince={generatingSince}
          />
        )}
      </div>

      {state.warningOpen && (
        <AutoStopWarning
          onExtend={(minutes) => {
            clock.current.extend(minutes);
            dispatch({ type: 'warning', open: false });
          }}
          onEndNow={() => {
            dispatch({ type: 'warning', open: false });
            if (clock.current.claimStop()) {
              const stopped = clock.current;
              void stop().then((ok) => {
                if (!ok) stopped.stopFailed();
              });
            }
          }}
          onDismiss={() => dispatch({ type: 'warning', open: false })}
        />
      )}
      {askPauseNotes && (
        <Dialog title={T.pauseNotesTitle}>
          <p>{T.pauseNotesText}</p>
          <div className="inline-actions">
            <button type="button" className="button button--secondary" onClick={() => setAskPauseNotes(false)}>
              {T.cancel}
            </button>
            <button
              type="button"
              className="button button--primary"
              onClick={() => {
                setAskPauseNotes(false);
                void startRecording(true);
              }}
            >
              {T.startRecording}
            </button>
          </div>
        </Dialog>
      )}
      {moveOpen && session && patientId && patientName !== null && (
        <MoveSessionDialog
          sessionId={session.id}
          patientId={patientId}
          patientName={patientName}
          onClose={() => setMoveOpen(false)}
          onTransferred={() => {
            setMoveOpen(false);
            emitWindowEvent('session-deleted', { session_id: session.id });
            recording.closePanel();
          }}
        />
      )}
    </aside>
  );
}
