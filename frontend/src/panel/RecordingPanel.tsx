// The session panel: the right-hand column in which a session is set up and recorded, followed
// through its transcription, and opened again for review. It is built once with the main layout
// and stays mounted while closed, so a running recording keeps its timer and its listeners.
// Its views are the new-session form, the live recording and its transcription, and the session after
// recording; the state they show is kept by the reducers in panelState.

import { useEffect, useReducer, useRef, useState } from 'react';
import { effectiveCptCode } from '../billing/catalog';
import { useCptDefaults } from '../billing/defaults';
import { useBackendEvent } from '../events/hooks';
import { emitWindowEvent } from '../events/window';
import { useRecording, type RecordingLifecycle } from '../providers/sessionPanel';
import { AutoStopWarning } from './AutoStopWarning';
import { LastSessionRecap } from './LastSessionRecap';
import { LiveView, TranscribingView } from './LiveView';
import { MoveSessionDialog } from './MoveSessionDialog';
import { PanelHeader } from './PanelHeader';
import { RECORDING_START, recordingReducer, NEW_SESSION_START, newSessionReducer } from './panelState';
import { PauseNotesDialog } from './PauseNotesDialog';
import { SessionPanelAfterRecording } from './SessionPanelAfterRecording';
import { NewSessionForm } from './NewSessionForm';
import { RecordingStatusBadge, useGeneratingSince, useRefinement } from './StatusStrip';
import { useRecordingControls } from './useRecordingControls';
import { useShownPatient } from './useShownPatient';
import { useTranscriptionFollowing } from './useTranscriptionFollowing';
import './statusStrip.css';
import { prepareNewSession } from './newSessionStart';
import { PANEL_TEXT as T } from './texts';
import './panel.css';

export { afterStopText, elapsedText, LevelMeter } from './LiveView';
export { generationClock, RecordingStatusBadge } from './StatusStrip';

const RUNNING: ReadonlySet<RecordingLifecycle | null> = new Set(['recording', 'paused']);
const AFTER_RECORDING: ReadonlySet<RecordingLifecycle | null> = new Set(['transcribed', 'queued', 'generating', 'review']);

export function RecordingPanel() {
  const recording = useRecording();
  const { lifecycle, patientId, patientName, session, panelOpen } = recording;
  const defaults = useCptDefaults();

  const [newSession, newSessionDispatch] = useReducer(newSessionReducer, NEW_SESSION_START);
  const { sessionType, setting, cptOverride, lastSession } = newSession;
  const [state, dispatch] = useReducer(recordingReducer, RECORDING_START);
  const { live, error } = state;
  const segments = live.segments;
  const [moveOpen, setMoveOpen] = useState(false);

  // The session whose transcription the panel follows itself.
  const tracked = useRef<string | null>(null);
  const errorAfterReset = useRef<string | null>(null);

  // The latest panel state, for handlers that outlive a render.
  const now = useRef(recording);
  now.current = recording;

  const isRunning = lifecycle !== null && RUNNING.has(lifecycle);

  // Preparing the new-session form, whenever the panel becomes "ready" or its patient changes then.
  useEffect(() => {
    if (lifecycle !== 'ready') return;
    dispatch({ type: 'reset', error: errorAfterReset.current });
    errorAfterReset.current = null;
    tracked.current = null;
    newSessionDispatch({ type: 'reset' });
    if (!patientId) return;
    let current = true;
    void prepareNewSession(patientId).then((start) => {
      if (!current) return;
      newSessionDispatch({ type: 'prepared', lastSession: start.lastSession, setting: start.setting, micInUse: start.micInUse });
    });
    return () => {
      current = false;
    };
  }, [lifecycle, patientId]);

  // The record of the shown session's patient.
  const shownPatient = useShownPatient(session?.patient_id ?? null);

  useBackendEvent('recording-level', ({ payload }) => dispatch({ type: 'mic-level', level: payload?.level ?? 0 }));
  useBackendEvent('loopback-level', ({ payload }) => dispatch({ type: 'far-level', level: payload?.level ?? 0 }));
  useBackendEvent('mic-quiet-warning', () => dispatch({ type: 'quiet' }));

  const shownId = session?.id ?? null;
  const follow = useTranscriptionFollowing({ now, dispatch, tracked, errorAfterReset, lifecycle, shownId, isRunning });

  // The refinement heard is that of the session the panel follows; a session opened from a list,
  // which it does not follow, is heard itself (its Re-transcribe reports here too).
  const refinement = useRefinement(shownId, () => tracked.current ?? now.current.session?.id);
  const generatingSince = useGeneratingSince(lifecycle);

  const polling = isRunning || state.ownRecording;
  const typeDefault = effectiveCptCode(null, sessionType, defaults);
  const effectiveCpt = cptOverride ?? typeDefault;
  const { clock, stop, startRecording, startPending, askPauseNotes, setAskPauseNotes, pause, resume } = useRecordingControls({
    now,
    dispatch,
    newSession,
    newSessionDispatch,
    tracked,
    follow,
    patientId,
    polling,
    effectiveCpt,
  });

  if (!panelOpen) return null;

  const imported = session?.source.startsWith('imported') ?? false;

  return (
    <aside className="recording-panel" aria-label="Session panel">
      <PanelHeader
        lifecycle={lifecycle}
        patientName={patientName}
        recordedAt={session?.recorded_at}
        canMove={!!session && !!patientId && !isRunning}
        onMove={() => setMoveOpen(true)}
        onClose={recording.closePanel}
        onHide={recording.hidePanel}
      />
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
          <NewSessionForm
            state={newSession}
            dispatch={newSessionDispatch}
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
        <PauseNotesDialog
          onCancel={() => setAskPauseNotes(false)}
          onStart={() => {
            setAskPauseNotes(false);
            void startRecording(true);
          }}
        />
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
