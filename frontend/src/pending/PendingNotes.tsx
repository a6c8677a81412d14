// The sessions that have a transcript but no note yet: the pending screen lists them with their
// place in the queue, the sidebar card starts them all once two or more wait.

import { useCallback, useEffect, useState } from 'react';
import { failureText } from '../api/failure';
import { notesApi, sessionsApi } from '../api/groups';
import type { PendingSession } from '../api/records';
import { useBackendEvent, useWindowEvent } from '../events/hooks';
import { usePrivacy } from '../providers/privacy';
import { useRecording } from '../providers/sessionPanel';
import { useTerminology } from '../providers/terminology';
import { Link } from '../router/router';
import './pending.css';

/** "Mar 5, 2026, 3:07 PM" in local time. */
export function recordedText(recordedAt: string | null): string {
  if (!recordedAt) return '';
  const date = new Date(recordedAt.includes('T') ? recordedAt : recordedAt.replace(' ', 'T'));
  if (Number.isNaN(date.getTime())) return '';
  return date.toLocaleString('en-US', {
    month: 'short',
    day: 'numeric',
    year: 'numeric',
    hour: 'numeric',
    minute: '2-digit',
  });
}

export function pendingDuration(seconds: number): string {
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  return h >= 1 ? `${h}h ${m}m` : `${m} min`;
}

/** Runs `refresh` on every event that may change what is pending. */
function useRefreshOnQueueEvents(refresh: () => void, extraBackend: boolean): void {
  useBackendEvent('transcription-done', refresh);
  useBackendEvent('notes-queued', refresh);
  useBackendEvent('notes-started', refresh);
  useBackendEvent('notes-done', refresh);
  useBackendEvent('notes-error', refresh);
  useBackendEvent('notes-cancelled', refresh);
  useBackendEvent('session-transferred', () => extraBackend && refresh());
  useWindowEvent('session-recorded', refresh);
  useWindowEvent('session-updated', refresh);
  useWindowEvent('session-finalized', refresh);
  useWindowEvent('patient-archived', () => extraBackend && refresh());
  useWindowEvent('patient-deleted', () => extraBackend && refresh());
}

export function PendingNotesScreen() {
  const { fill } = useTerminology();
  const { maskName } = usePrivacy();
  const recording = useRecording();
  const [entries, setEntries] = useState<PendingSession[] | null>(null);
  const [error, setError] = useState('');
  const [startingAll, setStartingAll] = useState(false);
  const [running, setRunning] = useState<ReadonlySet<string>>(new Set());

  const refresh = useCallback(() => {
    sessionsApi.listPending().then(
      (list) => {
        setEntries(list);
        setError('');
      },
      (failure) => setError(failureText(failure)),
    );
  }, []);
  useEffect(refresh, [refresh]);
  useRefreshOnQueueEvents(refresh, true);

  const generateAll = async () => {
    setStartingAll(true);
    try {
      await notesApi.enqueueAllPending();
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      setStartingAll(false);
    }
  };

  const generateOne = async (sessionId: string) => {
    setRunning((set) => new Set(set).add(sessionId));
    try {
      await notesApi.generate(sessionId, { prePrompt: null, replaceAll: false, reformat: false });
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      setRunning((set) => {
        const next = new Set(set);
        next.delete(sessionId);
        return next;
      });
    }
  };

  const count = entries?.length ?? 0;
  return (
    <div className="pending-screen">
      <div className="pending-screen__heading">
        <div>
          <h1 className="page-title">Pending notes</h1>
          <p className="muted">
            {entries === null
              ? 'Loading…'
              : count === 0
                ? fill("You're all caught up — no {terms} have unwritten notes.")
                : count === 1
                  ? '1 session has a transcript but no generated note yet.'
                  : `${count} sessions have a transcript but no generated note yet.`}
          </p>
        </div>
        {count > 0 && (
          <button type="button" className="button button--primary" disabled={startingAll} onClick={() => void generateAll()}>
            {startingAll ? 'Starting…' : 'Generate all'}
          </button>
        )}
      </div>
      {error && (
        <div className="error-box" role="alert">
          {error}
        </div>
      )}
      {entries !== null && count === 0 && !error && <p className="muted">No pending notes. Record a session to get started.</p>}
      {entries !== null && count > 0 && (
        <ul className="pending-list">
          {entries.map((entry) => (
            <li key={entry.session.id}>
              <div
                role="button"
                tabIndex={0}
                className="pending-row"
                onClick={() =>
                  recording.openSession(entry.session, entry.patient.id, entry.patient.name, entry.patient.note_prompt ?? '')
                }
                onKeyDown={(event) => {
                  if (event.key === 'Enter')
                    recording.openSession(entry.session, entry.patient.id, entry.patient.name, entry.patient.note_prompt ?? '');
                }}
              >
                <div className="pending-row__text">
                  <span className="pending-row__name">{maskName(entry.patient.name)}</span>
                  <span className="muted small">
                    {recordedText(entry.session.recorded_at)}
                    {entry.session.duration_sec != null && ` · ${pendingDuration(entry.session.duration_sec)}`}
                  </span>
                </div>
                {entry.queue_status === 'running' ? (
                  <span className="pending-chip">Generating…</span>
                ) : entry.queue_status === 'queued' ? (
                  <span className="pending-chip">Queued</span>
                ) : (
                  <button
                    type="button"
                    className="button button--secondary button--small"
                    disabled={running.has(entry.session.id)}
                    onClick={(event) => {
                      event.stopPropagation();
                      void generateOne(entry.session.id);
                    }}
                  >
                    {running.has(entry.session.id) ? 'Generating…' : 'Generate'}
                  </button>
                )}
              </div>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

export function PendingNotesCard() {
  const [count, setCount] = useState(0);
  const [error, setError] = useState('');
  const [starting, setStarting] = useState(false);
  const refresh = useCallback(() => {
    notesApi.countPending().then(setCount, () => undefined);
  }, []);
  useEffect(() => {
    refresh();
    const timer = setInterval(refresh, 5000);
    return () => clearInterval(timer);
  }, [refresh]);
  useRefreshOnQueueEvents(refresh, false);

  if (count < 2) return null;
  const start = async () => {
    setError('');
    setStarting(true);
    try {
      await notesApi.enqueueAllPending();
    } catch (failure) {
      setError(failureText(failure) || "Couldn't start — open View to see why.");
    } finally {
      setStarting(false);
    }
  };
  return (
    <section className="pending-card" aria-label="Notes to write">
      <p className="pending-card__title">
        <span aria-hidden="true">✎</span> {count} notes to write
      </p>
      <p className="muted small">Best run between sessions — your computer works harder while it writes.</p>
      {error && (
        <p className="error-text small" role="alert">
          {error}
        </p>
      )}
      <div className="button-row button-row--start">
        <button type="button" className="button button--primary button--small" disabled={starting} onClick={() => void start()}>
          {starting ? 'Starting…' : 'Start'}
        </button>
        <Link to="/pending" className="button button--secondary button--small">
          View
        </Link>
      </div>
    </section>
  );
}
