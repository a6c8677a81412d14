// The activity pill: a recording the session panel no longer shows, transcriptions running in
// the background and the note-writing queue, in reach from every screen.

import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { invokeCommand } from '../api/client';
import { formatClock } from '../api/format';
import { patientsApi, recordingApi, sessionsApi, notesApi } from '../api/groups';
import type { ActivitySnapshot, Session } from '../api/records';
import { useBackendEvent } from '../events/hooks';
import { emitWindowEvent } from '../events/window';
import { describeQueue, useNoteGenActivity } from '../pending/noteGenActivity';
import { useRecording, type RecordingLifecycle } from '../providers/recording';
import { usePointerDownOutside } from '../ui/outside';
import './activity.css';

export const POLL_MS = 1500;
export const TICK_MS = 1000;

const EMPTY: ActivitySnapshot = { recording: null, transcribing: [] };

/** The panel shows the recording or its transcription itself; hidden, it leaves them to the pill. */
function panelHoldsRecording(panelOpen: boolean, lifecycle: RecordingLifecycle | null): boolean {
  return panelOpen && (lifecycle === 'recording' || lifecycle === 'paused' || lifecycle === 'transcribing');
}

/** Minutes (not capped at an hour) and two-digit seconds: 75 min 3 s reads 75:03. */
export function pillClock(seconds: number): string {
  return formatClock(seconds).replace(/^0(\d:)/, '$1');
}

async function patientOf(session: Session) {
  const patient = await patientsApi.get(session.patient_id).catch(() => null);
  return { name: patient?.name || 'Session', prompt: patient?.note_prompt ?? '' };
}

/** The strip at the top of the window that holds the pill, in the layout's flow. */
function inStrip(pill: ReactNode) {
  return <div className="activity-strip">{pill}</div>;
}

export function ActivityWidget() {
  const recording = useRecording();
  const { lifecycle, panelOpen } = recording;
  const holds = panelHoldsRecording(panelOpen, lifecycle);
  const holdsRef = useRef(holds);
  holdsRef.current = holds;
  const [snapshot, setSnapshot] = useState<ActivitySnapshot>(EMPTY);
  const [count, setCount] = useState(0);
  const [elapsed, setElapsed] = useState<number | null>(null);
  const [percents, setPercents] = useState<Record<string, number>>({});
  const [stopping, setStopping] = useState(false);
  const [expanded, setExpanded] = useState(false);
  const [confirmCancel, setConfirmCancel] = useState(false);
  const live = useRef(true);
  const pill = useRef<HTMLDivElement>(null);
  const queue = describeQueue(useNoteGenActivity());

  const readElapsed = useCallback(() => {
    recordingApi.getElapsed().then(
      (seconds) => live.current && setElapsed(typeof seconds === 'number' ? seconds : null),
      () => live.current && setElapsed(null),
    );
  }, []);

  useEffect(() => {
    live.current = true;
    const poll = () => {
      invokeCommand('cmd_get_activity_snapshot').then((answer) => {
        if (!live.current || !answer) return;
        if (answer.recording && !holdsRef.current) {
          setCount((n) => n + 1);
          readElapsed();
        } else {
          setCount(0);
        }
        setSnapshot(answer);
      }, () => undefined);
    };
    const timer = window.setInterval(poll, POLL_MS);
    return () => {
      live.current = false;
      window.clearInterval(timer);
    };
  }, [readElapsed]);

  // The panel let go of a running recording: show it at once rather than after two polls.
  const previous = useRef({ holds, lifecycle });
  useEffect(() => {
    const before = previous.current;
    previous.current = { holds, lifecycle };
    if (before.holds && (before.lifecycle === 'recording' || before.lifecycle === 'paused') && !holds) {
      invokeCommand('cmd_get_activity_snapshot').then((answer) => {
        if (!live.current || !answer?.recording) return;
        setCount(2);
        setSnapshot(answer);
        readElapsed();
      }, () => undefined);
    }
  }, [holds, lifecycle, readElapsed]);

  useBackendEvent('transcription-progress', ({ payload }) => {
    if (payload && typeof payload.percent === 'number') {
      setPercents((now) => ({ ...now, [payload.session_id]: payload.percent }));
    }
  });

  const listKey = snapshot.transcribing.join('\n');
  useEffect(() => {
    const kept = new Set(listKey.split('\n'));
    setPercents((now) => {
      const next = Object.fromEntries(Object.entries(now).filter(([id]) => kept.has(id)));
      return Object.keys(next).length === Object.keys(now).length ? now : next;
    });
  }, [listKey]);

  const background = !holds && count >= 2 ? snapshot.recording : null;
  const paused = background?.paused ?? false;
  const ticking = background !== null && !paused && elapsed !== null;

  // The clock runs here between polls, and stands still while the recording is paused.
  useEffect(() => {
    if (!ticking) return;
    const timer = window.setInterval(() => setElapsed((s) => (s === null ? s : s + 1)), TICK_MS);
    return () => window.clearInterval(timer);
  }, [ticking]);

  // The panel shows the progress of its own first transcription; a refinement of the session it
  // shows after that only gets the panel's small mark, so the pill lists it.
  const ownTranscribing = recording.panelOpen && lifecycle === 'transcribing' ? recording.session?.id : undefined;
  const transcriptions = snapshot.transcribing.filter((id) => id !== ownTranscribing);
  const percent = Math.max(0, ...transcriptions.map((id) => percents[id] ?? 0));
  const items = (background ? 1 : 0) + (transcriptions.length > 0 ? 1 : 0) + (queue.showing ? 1 : 0);

  useEffect(() => {
    if (items === 0) {
      setExpanded(false);
      setConfirmCancel(false);
    }
  }, [items]);

  useEffect(() => {
    if (!expanded) return;
    const collapse = () => {
      setExpanded(false);
      setConfirmCancel(false);
    };
    const onKey = (event: KeyboardEvent) => event.key === 'Escape' && collapse();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [expanded]);
  usePointerDownOutside(pill, () => {
    setExpanded(false);
    setConfirmCancel(false);
  });

  if (items === 0) return null;

  const returnToSession = async () => {
    if (!background) return;
    const patient = await patientOf(background.session);
    recording.restoreRecording(background.session, patient.name, patient.prompt, background.paused);
  };

  const stop = async () => {
    setStopping(true);
    try {
      const { session } = await recordingApi.stop();
      const patient = await patientOf(session);
      recording.openSession(session, session.patient_id, patient.name, patient.prompt);
      emitWindowEvent('session-recorded', session);
    } catch {
      // The next poll shows what the back end then reports.
    } finally {
      if (live.current) setStopping(false);
    }
  };

  const view = async () => {
    const first = transcriptions[0];
    const session = await sessionsApi.get(first).catch(() => null);
    if (!session) return;
    const patient = await patientOf(session);
    recording.openSession(session, session.patient_id, patient.name, patient.prompt);
    setExpanded(false);
  };

  const recordingLabel = `${paused ? 'Paused' : 'Recording'}${elapsed !== null ? ` · ${pillClock(elapsed)}` : ''}`;
  const stopButton = (
    <button type="button" className="activity__button" disabled={stopping} onClick={() => void stop()}>
      {stopping ? 'Saving…' : 'Stop'}
    </button>
  );

  if (!expanded) {
    let summary;
    if (background) {
      summary = (
        <>
          <span className={`activity__dot ${paused ? 'activity__dot--paused' : 'activity__dot--live'}`} />
          <span className="tabular">{recordingLabel}</span>
        </>
      );
    } else if (transcriptions.length > 0) {
      summary = (
        <>
          <span className="activity__dot activity__dot--amber" />
          <span>
            Transcribing
            {transcriptions.length > 1 ? ` · ${transcriptions.length} sessions` : percent > 0 ? ` · ${percent}%` : ''}
          </span>
        </>
      );
    } else {
      summary = (
        <>
          <span className={`activity__dot activity__dot--notes${queue.pausedView ? '' : ' activity__dot--pulse'}`} />
          <span>{queue.title}</span>
        </>
      );
    }
    return inStrip(
      <div className="activity" ref={pill} role="status">
        {summary}
        {background && items === 1 ? (
          <>
            <button type="button" className="activity__button" onClick={() => void returnToSession()}>
              Return to session
            </button>
            {stopButton}
          </>
        ) : (
          <button
            type="button"
            className="activity__button"
            aria-label="Show all activity"
            onClick={() => setExpanded(true)}
          >
            {items > 1 ? `+${items - 1} ▾` : '▾'}
          </button>
        )}
      </div>
    );
  }

  return inStrip(
    <div className="activity activity--expanded" ref={pill} role="status">
      <button
        type="button"
        className="activity__minimize"
        aria-label="Minimize"
        onClick={() => {
          setExpanded(false);
          setConfirmCancel(false);
        }}
      >
        ▴
      </button>
      {background && (
        <div className="activity__row">
          <span className={`activity__dot ${paused ? 'activity__dot--paused' : 'activity__dot--live'}`} />
          <div className="activity__text">
            <p className="tabular">{recordingLabel}</p>
            <p className="activity__sub">Session in progress</p>
          </div>
          <button type="button" className="activity__button" onClick={() => void returnToSession()}>
            Return
          </button>
          {stopButton}
        </div>
      )}
      {transcriptions.length > 0 && (
        <div className="activity__row">
          <span className="activity__dot activity__dot--amber" />
          <div className="activity__text">
            <p>Transcribing</p>
            <p className="activity__sub">
              {transcriptions.length > 1 ? `${transcriptions.length} sessions` : '1 session'}
              {percent > 0 ? ` · ${percent}%` : ''}
            </p>
            {percent > 0 && (
              <div className="activity__bar" role="progressbar" aria-valuenow={percent} aria-valuemin={0} aria-valuemax={100}>
                <div style={{ width: `${percent}%` }} />
              </div>
            )}
          </div>
          <button type="button" className="activity__button" onClick={() => void view()}>
            View
          </button>
        </div>
      )}
      {queue.showing && (
        <div className="activity__row">
          <span className={`activity__dot ${queue.pausedView ? 'activity__dot--dim' : 'activity__dot--notes'}`} />
          <div className="activity__text">
            <p>{queue.title}</p>
            <p className="activity__sub">{queue.subline}</p>
            {queue.showCancel &&
              (confirmCancel ? (
                <p className="activity__confirm">
                  Stop writing?{' '}
                  <button
                    type="button"
                    className="activity__link"
                    onClick={() => {
                      notesApi.cancelQueue().catch(() => undefined);
                      setConfirmCancel(false);
                    }}
                  >
                    Yes, cancel
                  </button>{' '}
                  <button type="button" className="activity__link" onClick={() => setConfirmCancel(false)}>
                    Keep going
                  </button>
                </p>
              ) : (
                <button type="button" className="activity__link" onClick={() => setConfirmCancel(true)}>
                  Cancel
                </button>
              ))}
          </div>
        </div>
      )}
    </div>
  );
}
