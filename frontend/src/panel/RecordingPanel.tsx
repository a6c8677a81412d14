// The session panel: the right-hand column in which a session is set up and recorded, followed
// through its transcription, and opened again for review. It is built once with the main layout
// and stays mounted while closed, so a running recording keeps its timer and its listeners.

import { useCallback, useEffect, useRef, useState } from 'react';
import { failureText } from '../api/failure';
import { patientsApi, recordingApi } from '../api/groups';
import { invokeCommand } from '../api/client';
import type { LoopbackStatus, Patient, Session, SessionSetting, SessionType } from '../api/records';
import { effectiveCptCode } from '../billing/catalog';
import { CptCodePicker } from '../billing/CptCodePicker';
import { useCptDefaults } from '../billing/defaults';
import { Subscriptions } from '../events/backend';
import { followTranscription, type Following } from '../events/follow';
import { useBackendEvent } from '../events/hooks';
import { emitWindowEvent } from '../events/window';
import { usePrivacy } from '../providers/privacy';
import { useRecording, type RecordingLifecycle } from '../providers/recording';
import { useTerminology } from '../providers/terminology';
import { Link } from '../router/router';
import { useSecondsSince } from '../notes/GenerationProgress';
import { completionChime } from '../sessions/chimes';
import { sessionTimeFields, validateSessionTimes, type SessionTimeForm } from '../sessions/times';
import { formatShortDate, parseTimestamp } from '../ui/dates';
import { Dialog } from '../ui/Dialog';
import { AutoStopClock, autoStopLimit, EXTENSION_MINUTES } from './autoStop';
import { farEndRow, FAR_END_HEARD } from './farEnd';
import { LastSessionRecap } from './LastSessionRecap';
import { barHeight, litBars, METER_BARS } from './meter';
import { MoveSessionDialog } from './MoveSessionDialog';
import { SessionPanelAfterRecording, type Refinement } from './SessionPanelAfterRecording';
import './statusStrip.css';
import { prepareSetup } from './setup';
import { PANEL_TEXT as T, pointsToAudioSettings } from './texts';
import { TypedSessionForm } from './TypedSessionForm';
import './panel.css';

/** How long "Transcript refined ✓" stays after a refinement changed the transcript. */
const REFINED_SHOWN_MS = 5000;

const RUNNING: ReadonlySet<RecordingLifecycle | null> = new Set(['recording', 'paused']);
const AFTER_RECORDING: ReadonlySet<RecordingLifecycle | null> = new Set(['transcribed', 'queued', 'generating', 'review']);

/** The elapsed time as "m:ss" below an hour's worth of minutes, "h:mm:ss" from one hour. */
export function elapsedText(seconds: number): string {
  const total = Math.max(0, Math.floor(seconds));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const rest = String(total % 60).padStart(2, '0');
  return hours > 0 ? `${hours}:${String(minutes).padStart(2, '0')}:${rest}` : `${String(minutes).padStart(2, '0')}:${rest}`;
}

export function RecordingPanel() {
  const recording = useRecording();
  const { lifecycle, patientId, patientName, session, panelOpen } = recording;
  const { fill } = useTerminology();
  const { maskName } = usePrivacy();
  const defaults = useCptDefaults();

  // Set-up choices: type and setting outlive each session shown.
  const [sessionType, setSessionType] = useState<SessionType>('individual');
  const [setting, setSetting] = useState<SessionSetting>('in-person');
  const [mode, setMode] = useState<'record' | 'type'>('record');
  const [cptOverride, setCptOverride] = useState<string | null>(null);
  const [backdating, setBackdating] = useState(false);
  const [backForm, setBackForm] = useState<SessionTimeForm>({ date: '', start: '', end: '' });
  const [backError, setBackError] = useState<string | null>(null);
  const [micInUse, setMicInUse] = useState(false);
  const [askPauseNotes, setAskPauseNotes] = useState(false);

  // The recording.
  const [elapsed, setElapsed] = useState(0);
  const [micLevel, setMicLevel] = useState(0);
  const [farLevel, setFarLevel] = useState(0);
  const [farEnd, setFarEnd] = useState<LoopbackStatus | null>(null);
  const [quiet, setQuiet] = useState(false);
  const [stopping, setStopping] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  // The live text and the session it belongs to: it stands in for that session's transcript
  // after recording, never for another session's.
  const [live, setLive] = useState<{ sessionId: string | null; segments: string[] }>({ sessionId: null, segments: [] });
  const segments = live.segments;
  const setSegments = useCallback((sessionId: string | null, next: string[] | ((list: string[]) => string[])) => {
    setLive((current) => {
      const base = current.sessionId === sessionId ? current.segments : [];
      return { sessionId, segments: typeof next === 'function' ? next(base) : next };
    });
  }, []);
  const [percent, setPercent] = useState(0);
  // What the transcription after the stop is doing: the chunks left and the back end's words.
  const [afterStop, setAfterStop] = useState<{ chunksLeft: number | null; status: string | null }>({ chunksLeft: null, status: null });
  const [ownRecording, setOwnRecording] = useState(false);

  // Following.
  const tracked = useRef<string | null>(null);
  // Every transcription being followed; each ends itself at its outcome.
  const followings = useRef(new Set<Following>());
  const clock = useRef(new AutoStopClock());
  const [warningOpen, setWarningOpen] = useState(false);
  const [moveOpen, setMoveOpen] = useState(false);
  const errorAfterReset = useRef<string | null>(null);

  const [lastSession, setLastSession] = useState<Session | null>(null);
  const [shownPatient, setShownPatient] = useState<Patient | null>(null);

  // The latest panel state, for handlers that outlive a render.
  const now = useRef(recording);
  now.current = recording;

  const isRunning = lifecycle !== null && RUNNING.has(lifecycle);

  // Preparing the set-up form, whenever the panel becomes "ready" or its patient changes then.
  useEffect(() => {
    if (lifecycle !== 'ready') return;
    setElapsed(0);
    setMicLevel(0);
    setSegments(null, []);
    setError(errorAfterReset.current);
    errorAfterReset.current = null;
    setNotice(null);
    setPercent(0);
    setAfterStop({ chunksLeft: null, status: null });
    tracked.current = null;
    setLastSession(null);
    setMicInUse(false);
    setMode('record');
    setBackdating(false);
    setBackError(null);
    setCptOverride(null);
    if (!patientId) return;
    let current = true;
    void prepareSetup(patientId).then((start) => {
      if (!current) return;
      setLastSession(start.lastSession);
      if (start.setting) setSetting(start.setting);
      setMicInUse(start.micInUse);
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

  useEffect(() => {
    const all = followings.current;
    return () => {
      for (const handle of all) handle.close();
      all.clear();
    };
  }, []);

  useBackendEvent('recording-level', ({ payload }) => setMicLevel(payload?.level ?? 0));
  useBackendEvent('loopback-level', ({ payload }) => setFarLevel(payload?.level ?? 0));
  useBackendEvent('mic-quiet-warning', () => setQuiet(true));

  // The end of a followed transcription.
  const transcriptDone = useCallback((done: Session, count: number, chime: boolean) => {
    if (done.transcript) setSegments(done.id, [done.transcript]);
    if (count === 1) {
      if (chime) completionChime();
      now.current.setSession(done);
      now.current.setLifecycle('transcribed');
      return;
    }
    // A refinement pass replaced the transcript: the record follows, but a note that was asked
    // for in the meantime keeps its view.
    if (now.current.session?.id === done.id) now.current.setSession(done);
    emitWindowEvent('session-updated', done);
  }, []);

  const transcriptFailed = useCallback(
    (payload: { session_id: string; error: string; session_discarded: boolean }, doneBefore: boolean) => {
      if (doneBefore) {
        // The first transcript stands; only its refinement failed.
        setNotice(payload.error);
        return;
      }
      if (payload.session_discarded) {
        emitWindowEvent('session-deleted', { session_id: payload.session_id });
        tracked.current = null;
        now.current.setSession(null);
        setSegments(null, []);
        errorAfterReset.current = null;
      } else {
        errorAfterReset.current = payload.error;
      }
      if (now.current.lifecycle === 'ready') {
        setError(errorAfterReset.current);
        errorAfterReset.current = null;
      }
      now.current.setLifecycle('ready');
    },
    [],
  );

  const follow = useCallback(
    (sessionId: string, chime: boolean, untilFirst: boolean) => {
      let doneCount = 0;
      const handle: Following = followTranscription(sessionId, {
        onSegment: (text) => setSegments(sessionId, (list) => [...list, text]),
        onProgress: (value, chunksLeft) => {
          setPercent(value);
          if (chunksLeft !== null) setAfterStop((now) => ({ ...now, chunksLeft }));
        },
        onStatus: (status) => setAfterStop((now) => ({ ...now, status })),
        onDone: (done, count) => {
          doneCount = count;
          if (untilFirst || count >= 2 || done.audio_layout !== 'split') {
            handle.close();
            followings.current.delete(handle);
          }
          transcriptDone(done, count, chime);
        },
        onError: (payload) => {
          followings.current.delete(handle);
          transcriptFailed(payload, doneCount > 0);
        },
      });
      followings.current.add(handle);
      return handle;
    },
    [transcriptDone, transcriptFailed, setSegments],
  );

  // A recording the panel did not start: its live text while it runs, its transcription after.
  const shownId = session?.id ?? null;
  useEffect(() => {
    if (!shownId || tracked.current) return;
    if (isRunning) {
      const subscriptions = new Subscriptions();
      subscriptions.listen('transcription-segment', ({ payload }) => {
        if (payload?.session_id === shownId) setSegments(shownId, (list) => [...list, payload.text]);
      });
      return () => subscriptions.close();
    }
    if (lifecycle === 'transcribing') {
      tracked.current = shownId;
      follow(shownId, false, true);
    }
    return undefined;
  }, [lifecycle, shownId, isRunning, follow, setSegments]);

  // A transcript rebuilt while the panel shows its session (a Re-transcribe of a session opened
  // from a list, which the panel does not follow) replaces the one shown.
  useBackendEvent('transcription-done', ({ payload }) => {
    const done = payload?.session;
    if (!done || now.current.lifecycle !== 'transcribed' || now.current.session?.id !== done.id) return;
    now.current.setSession(done);
    if (done.transcript) setSegments(done.id, [done.transcript]);
  });

  // The refinement of the shown session, for the status strip and the Re-transcribe button.
  const [refinement, setRefinement] = useState<Refinement>('idle');
  const refinedTimer = useRef<number | undefined>(undefined);
  useEffect(() => {
    setRefinement('idle');
    window.clearTimeout(refinedTimer.current);
  }, [shownId]);
  useEffect(() => () => window.clearTimeout(refinedTimer.current), []);
  useBackendEvent('refinement-status', ({ payload }) => {
    if (!payload || payload.session_id !== now.current.session?.id) return;
    window.clearTimeout(refinedTimer.current);
    if (payload.state === 'started') setRefinement('active');
    else if (payload.updated) {
      setRefinement('done');
      refinedTimer.current = window.setTimeout(() => setRefinement('idle'), REFINED_SHOWN_MS);
    } else setRefinement('idle');
  });

  // When the note began to be written, for the strip's timer and the generating view.
  const [generatingSince, setGeneratingSince] = useState(() => Date.now());
  useEffect(() => {
    if (lifecycle === 'generating') setGeneratingSince(Date.now());
  }, [lifecycle]);

  const stop = useCallback(async (): Promise<boolean> => {
    setStopping(true);
    try {
      const answer = await recordingApi.stop();
      setOwnRecording(false);
      setElapsed(0);
      setMicLevel(0);
      clock.current = new AutoStopClock();
      setWarningOpen(false);
      setPercent(0);
      setAfterStop({ chunksLeft: null, status: null });
      now.current.setSession(answer.session);
      now.current.setLifecycle('transcribing');
      emitWindowEvent('session-recorded', answer.session);
      return true;
    } catch (failure) {
      setError(failureText(failure));
      return false;
    } finally {
      setStopping(false);
    }
  }, []);
  const stopAction = useRef(stop);
  stopAction.current = stop;

  // Elapsed polling and auto-stop: one timer while a recording runs.
  const polling = isRunning || ownRecording;
  useEffect(() => {
    if (!polling) return;
    const timer = window.setInterval(() => {
      recordingApi.getElapsed().then(
        (answer) => {
          if (answer == null) return;
          setElapsed(answer);
          const step = clock.current.tick(answer);
          if (step === 'warn') setWarningOpen(true);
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
        setBackError(checked.message);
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
    setError(null);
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
      setError(failureText(failure));
      return;
    }
    setBackdating(false);
    setCptOverride(null);
    patientsApi.setDefaultSessionSetting(patientId, setting).catch(() => undefined);
    tracked.current = started.session_id;
    setFarEnd(started.loopback);
    setWarningOpen(false);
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
    setOwnRecording(true);
    now.current.setLifecycle('recording');
    setQuiet(false);
    setElapsed(0);
    setSegments(started.session_id, []);
    follow(started.session_id, true, false);
  };

  const pause = async () => {
    try {
      await recordingApi.pause();
      now.current.setLifecycle('paused');
    } catch (failure) {
      setError(failureText(failure));
    }
  };
  const resume = async () => {
    try {
      await recordingApi.resume();
      now.current.setLifecycle('recording');
    } catch (failure) {
      setError(failureText(failure));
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
        {(lifecycle === 'ready' || lifecycle === 'review') && (
          <button type="button" className="icon-button" aria-label={T.closePanel} onClick={recording.closePanel}>
            ×
          </button>
        )}
      </header>
      <RecordingStatusBadge lifecycle={lifecycle} refinement={refinement} generatingSince={generatingSince} />
      {isRunning && quiet && (
        <div className="panel-banner panel-banner--amber small" role="status">
          <span aria-hidden="true">⚠</span> <strong>{T.quietTitle}</strong> {T.quietText}
        </div>
      )}

      <div className="recording-panel__body">
        {(lifecycle === 'ready' || isRunning) && lastSession && <LastSessionRecap session={lastSession} />}

        {lifecycle === 'ready' && (
          <div className="setup-form">
            {mode === 'record' && micInUse && setting === 'telehealth' && <p className="small panel-note">{T.micInUse}</p>}
            <Switch<SessionType>
              label="Session type"
              value={sessionType}
              options={[
                ['individual', T.individual],
                ['couples', T.couples, T.beta],
              ]}
              onChange={(value) => {
                if (value !== sessionType) setCptOverride(null);
                setSessionType(value);
              }}
            />
            <Switch<SessionSetting>
              label="Setting"
              value={setting}
              options={[
                ['in-person', T.inPerson],
                ['telehealth', T.telehealth],
              ]}
              onChange={setSetting}
            />
            {mode === 'type' ? (
              patientId && (
                <TypedSessionForm
                  patientId={patientId}
                  sessionType={sessionType}
                  setting={setting}
                  onBack={() => setMode('record')}
                  onCreated={(created) => {
                    recording.setSession(created);
                    recording.setLifecycle('transcribed');
                    emitWindowEvent('session-recorded', created);
                    setMode('record');
                  }}
                />
              )
            ) : (
              <>
                <div className="setup-form__row">
                  <span className="small muted">{T.cptCode}</span>
                  <CptCodePicker
                    compact
                    allowDefault
                    value={effectiveCpt}
                    isOverride={cptOverride !== null && cptOverride !== typeDefault}
                    onChange={setCptOverride}
                  />
                </div>
                <label className="checkbox-row small">
                  <input
                    type="checkbox"
                    checked={backdating}
                    onChange={(event) => {
                      setBackdating(event.target.checked);
                      if (event.target.checked) {
                        const at = new Date();
                        setBackForm(sessionTimeFields(at, at));
                        setBackError(null);
                      }
                    }}
                  />
                  <span>{T.dictating}</span>
                </label>
                {backdating && (
                  <div className="setup-form__times">
                    <input type="date" className="text-input" aria-label={T.sessionDate} value={backForm.date} onChange={(e) => setBackForm({ ...backForm, date: e.target.value })} />
                    <input type="time" className="text-input" aria-label={T.sessionStart} value={backForm.start} onChange={(e) => setBackForm({ ...backForm, start: e.target.value })} />
                    {'–'}
                    <input type="time" className="text-input" aria-label={T.sessionEnd} value={backForm.end} onChange={(e) => setBackForm({ ...backForm, end: e.target.value })} />
                    {backError && <p className="small error-text">{backError}</p>}
                  </div>
                )}
                {setting === 'telehealth' && (
                  <p className="small panel-note">
                    <span aria-hidden="true">🎧</span> {T.headphonesBefore}
                    <strong>{T.headphones}</strong>
                    {T.headphonesAfter}
                  </p>
                )}
                <button type="button" className="button record-button" disabled={startPending} onClick={() => void startRecording(false)}>
                  <span className="record-button__dot" aria-hidden="true" /> {T.record}
                </button>
                <button type="button" className="link-button small" onClick={() => setMode('type')}>
                  {T.typeInstead}
                </button>
                <ErrorBox text={error} />
              </>
            )}
          </div>
        )}

        {isRunning && (
          <div className="recording-view">
            <div className="recording-view__clock">
              <span className="recording-view__elapsed mono">{elapsedText(elapsed)}</span>
              <LevelMeter level={micLevel} />
            </div>
            {setting === 'telehealth' && <FarEndRowView status={farEnd} level={farLevel} />}
            <div className="recording-view__controls">
              {lifecycle === 'recording' ? (
                <button type="button" className="button button--secondary" onClick={() => void pause()}>
                  <span aria-hidden="true">❚❚</span> {T.pause}
                </button>
              ) : (
                <button type="button" className="button button--secondary" onClick={() => void resume()}>
                  <span aria-hidden="true">▶</span> {T.resume}
                </button>
              )}
              <button type="button" className="button button--danger" disabled={stopping} onClick={() => void stop()}>
                <span aria-hidden="true">■</span> {stopping ? T.saving : T.stop}
              </button>
            </div>
            <ErrorBox text={error} />
            {!imported && <LiveTranscript segments={segments} />}
          </div>
        )}

        {lifecycle === 'transcribing' && (
          <div className="transcribing-view">
            <div className="panel-card">
              <p>{T.processing}</p>
              <div className="progress">
                {percent > 0 ? (
                  <div className="progress__fill" style={{ width: `${percent}%`, minWidth: '8px' }} />
                ) : (
                  <div className="progress__fill progress__fill--pulse" style={{ width: '40%' }} />
                )}
              </div>
              <p className="small mono muted">{percent > 0 ? `${percent}%` : T.starting}</p>
              <p className="small muted" role="status">
                {afterStopText(afterStop.status, afterStop.chunksLeft)}
              </p>
            </div>
            {segments.length > 0 && !imported && <div className="live-text small">{segments.join('\n')}</div>}
            <ErrorBox text={error} />
          </div>
        )}

        {notice && (
          <p className="panel-banner panel-banner--amber small" role="status">
            {fill(T.refinementFailed, { error: notice })}
          </p>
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

      {warningOpen && (
        <AutoStopWarning
          onExtend={(minutes) => {
            clock.current.extend(minutes);
            setWarningOpen(false);
          }}
          onEndNow={() => {
            setWarningOpen(false);
            if (clock.current.claimStop()) {
              const stopped = clock.current;
              void stop().then((ok) => {
                if (!ok) stopped.stopFailed();
              });
            }
          }}
          onDismiss={() => setWarningOpen(false)}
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

const BADGES: Record<RecordingLifecycle | 'none', { text: string; tone: string }> = {
  none: { text: T.ready, tone: 'neutral' },
  ready: { text: T.ready, tone: 'neutral' },
  recording: { text: T.recording, tone: 'red' },
  paused: { text: T.paused, tone: 'paused' },
  transcribing: { text: T.transcribing, tone: 'amber' },
  transcribed: { text: T.transcribed, tone: 'accent' },
  queued: { text: T.queued, tone: 'accent' },
  generating: { text: T.generating, tone: 'amber' },
  review: { text: T.review, tone: 'green' },
};

/** What the transcription after the stop is doing, in words. */
export function afterStopText(status: string | null, chunksLeft: number | null): string {
  if (status) return status;
  if (chunksLeft === null) return T.afterStopWaiting;
  if (chunksLeft === 0) return T.afterStopJoining;
  return chunksLeft === 1 ? T.afterStopOneLeft : T.afterStopLeft.replace('{n}', String(chunksLeft));
}

/** Minutes and zero-padded seconds: "0:07", "12:30". */
export function generationClock(seconds: number): string {
  const total = Math.max(0, Math.floor(seconds));
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, '0')}`;
}

export function RecordingStatusBadge({
  lifecycle,
  refinement = 'idle',
  generatingSince = Date.now(),
}: {
  lifecycle: RecordingLifecycle | null;
  refinement?: Refinement;
  generatingSince?: number;
}) {
  const badge = BADGES[lifecycle ?? 'none'];
  const seconds = useSecondsSince(generatingSince, lifecycle === 'generating');
  let aside: React.ReactNode = null;
  if (lifecycle === 'transcribed' && refinement === 'active') {
    aside = (
      <>
        <span className="status-strip__pulse" aria-hidden="true" /> {T.refining}
      </>
    );
  } else if (lifecycle === 'transcribed' && refinement === 'done') {
    aside = T.refined;
  } else if (lifecycle === 'generating') {
    aside = <span className="mono">{generationClock(seconds)}</span>;
  }
  return (
    <div className={`status-strip status-strip--${badge.tone}`} data-lifecycle={lifecycle ?? 'none'}>
      <span className="status-strip__dot" aria-hidden="true" />
      <span>{badge.text}</span>
      {aside && <span className="status-strip__aside">{aside}</span>}
    </div>
  );
}

export function LevelMeter({ level }: { level: number }) {
  const lit = litBars(level);
  return (
    <div className="level-meter" aria-hidden="true" data-lit={lit}>
      {Array.from({ length: METER_BARS }, (_, index) => (
        <span key={index} className={index < lit ? 'level-meter__bar is-lit' : 'level-meter__bar'} style={{ height: `${barHeight(index)}%` }} />
      ))}
    </div>
  );
}

function FarEndRowView({ status, level }: { status: LoopbackStatus | null; level: number }) {
  const { fill } = useTerminology();
  const row = farEndRow(status);
  if (row.kind === 'none') return null;
  if (row.kind === 'active') {
    return (
      <p className="far-end small">
        <span className={level > FAR_END_HEARD ? 'status-dot status-dot--pulse' : 'status-dot status-dot--grey'} />{' '}
        {fill(T.farEndAudio)}
      </p>
    );
  }
  if (row.kind === 'speakers') {
    return (
      <p className="panel-note small">
        <span aria-hidden="true">🔈</span> {fill(T.speakersFallback)}
      </p>
    );
  }
  return (
    <div className="panel-banner panel-banner--amber small">
      <p>
        <span aria-hidden="true">⚠️</span> <strong>{T.captureOff}</strong>
        {fill(T.captureOffRest)}
      </p>
      {row.advice === 'setting-off' && <p><strong>{T.enableCapture}</strong></p>}
      {row.advice === 'start-failed' && <p><strong>{T.reopenAfterPermission}</strong></p>}
    </div>
  );
}

function LiveTranscript({ segments }: { segments: string[] }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const element = box.current;
    if (element) element.scrollTo?.({ top: element.scrollHeight, behavior: 'smooth' });
  }, [segments.length]);
  if (segments.length === 0) return <p className="small muted italic">{T.firstChunk}</p>;
  return (
    <div className="live-transcript">
      <p className="small live-transcript__title">
        <span className="status-dot status-dot--pulse" /> {T.liveTranscript}
      </p>
      <div ref={box} className="live-transcript__text small">
        {segments.map((segment, index) => (
          <p key={index}>{segment}</p>
        ))}
      </div>
    </div>
  );
}

function ErrorBox({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <div className="error-box small" role="alert">
      {text}
      {pointsToAudioSettings(text) && (
        <>
          {' '}
          <Link to="/settings">{T.openAudioSettings}</Link>
        </>
      )}
    </div>
  );
}

function Switch<V extends string>({
  label,
  value,
  options,
  onChange,
}: {
  label: string;
  value: V;
  options: [V, string, string?][];
  onChange(value: V): void;
}) {
  return (
    <div className="switch" role="group" aria-label={label}>
      {options.map(([option, text, badge]) => (
        <button key={option} type="button" className={option === value ? 'switch__option is-selected' : 'switch__option'} aria-pressed={option === value} onClick={() => onChange(option)}>
          {text}
          {badge && <span className="tag tag--small">{badge}</span>}
        </button>
      ))}
    </div>
  );
}

function AutoStopWarning({
  onExtend,
  onEndNow,
  onDismiss,
}: {
  onExtend(minutes: number): void;
  onEndNow(): void;
  onDismiss(): void;
}) {
  const { fill } = useTerminology();
  const [asking, setAsking] = useState(false);
  return (
    <Dialog title={T.autoStopTitle}>
      <p>{T.autoStopText}</p>
      <div className="inline-actions">
        {EXTENSION_MINUTES.map((n) => (
          <button key={n} type="button" className="button button--secondary button--small" onClick={() => onExtend(n)}>
            {fill(T.addMinutes, { n })}
          </button>
        ))}
      </div>
      {asking ? (
        <p className="small">
          {T.endNowAsk}{' '}
          <button type="button" className="button button--danger button--small" onClick={onEndNow}>
            {T.yesEnd}
          </button>{' '}
          <button type="button" className="button button--secondary button--small" onClick={() => setAsking(false)}>
            {T.cancel}
          </button>
        </p>
      ) : (
        <button type="button" className="button button--danger button--small" onClick={() => setAsking(true)}>
          {T.endNow}
        </button>
      )}
      <button type="button" className="link-button small" onClick={onDismiss}>
        {T.dismiss}
      </button>
    </Dialog>
  );
}
