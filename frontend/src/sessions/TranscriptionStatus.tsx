// The transcription state of a recorded session on its row: the button that starts it, its
// progress as the back end reports it, and its failure with a retry.

import { useEffect, useRef, useState } from 'react';
import { invokeCommand } from '../api/client';
import { failureText } from '../api/failure';
import { transcriptionApi } from '../api/groups';
import type { Session } from '../api/records';
import { Subscriptions } from '../events/backend';
import { useRecording } from '../providers/sessionPanel';
import { completionChime, errorChime } from './chimes';

export type TranscriptionPhase = 'idle' | 'transcribing' | 'diarizing' | 'queued' | 'done' | 'error';

export const SPEAKER_STEPS = [
  'Identifying speakers…',
  'Analyzing voice patterns…',
  'Attributing speaker turns…',
  'Almost done…',
] as const;
const STEP_MS = 3500;

export function TranscriptionStatus({ session, onTranscribed }: { session: Session; onTranscribed(session: Session): void }) {
  const [phase, setPhase] = useState<TranscriptionPhase>('idle');
  const [live, setLive] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [step, setStep] = useState(0);
  const imported = session.source.startsWith('imported');
  // Just after Stop the session panel follows this session's transcription before the back end
  // has said a word of it: the row says so too, rather than offering to start it.
  const recording = useRecording();
  const panelTranscribes = recording.lifecycle === 'transcribing' && recording.session?.id === session.id;
  // The callback may change between renders; the subscription calls the latest one.
  const transcribed = useRef(onTranscribed);
  transcribed.current = onTranscribed;

  useEffect(() => {
    const subscriptions = new Subscriptions();
    const mine = (payload: { session_id?: string } | null) => payload?.session_id === session.id;
    subscriptions.listen('transcription-started', ({ payload }) => {
      if (!mine(payload)) return;
      setPhase('transcribing');
      setLive('');
      setError(null);
    });
    // A transcription already under way when the row was drawn (the live pass after a stop,
    // which announces no start) shows by its progress, and by the back end's list of running ones.
    const running = () => setPhase((now) => (now === 'idle' ? 'transcribing' : now));
    subscriptions.listen('transcription-progress', ({ payload }) => {
      if (mine(payload)) running();
    });
    if (session.status === 'recorded') {
      invokeCommand('cmd_get_activity_snapshot').then(
        (answer) => {
          if (!subscriptions.isClosed && answer?.transcribing.includes(session.id)) running();
        },
        () => undefined,
      );
    }
    subscriptions.listen('transcription-segment', ({ payload }) => {
      if (!mine(payload)) return;
      setPhase((now) => (now === 'idle' || now === 'error' || now === 'done' ? 'transcribing' : now));
      if (!imported) setLive((now) => (now ? `${now} ${payload.text}` : payload.text));
    });
    subscriptions.listen('transcription-done', ({ payload }) => {
      if (payload?.session?.id !== session.id) return;
      setPhase('done');
      completionChime();
      transcribed.current(payload.session);
    });
    subscriptions.listen('transcription-error', ({ payload }) => {
      if (!mine(payload)) return;
      setPhase('error');
      setError(payload.error);
      errorChime();
    });
    subscriptions.listen('transcription-status', ({ payload }) => {
      if (!mine(payload)) return;
      setPhase(payload.message?.startsWith('Waiting') ? 'queued' : 'diarizing');
    });
    return () => subscriptions.close();
  }, [session.id, session.status, imported]);

  useEffect(() => {
    if (phase !== 'diarizing') return;
    setStep(0);
    const timer = window.setInterval(() => setStep((now) => (now + 1) % SPEAKER_STEPS.length), STEP_MS);
    return () => window.clearInterval(timer);
  }, [phase]);

  const start = async () => {
    setPhase('transcribing');
    setLive('');
    setError(null);
    try {
      await transcriptionApi.transcribe(session.id);
    } catch (failure) {
      setPhase('error');
      setError(failureText(failure));
    }
  };

  const stop = (event: { stopPropagation(): void }) => event.stopPropagation();

  // Kept once seen, so that the panel going on to another session leaves the row as it was.
  useEffect(() => {
    if (panelTranscribes) setPhase((now) => (now === 'idle' ? 'transcribing' : now));
  }, [panelTranscribes]);
  const shown: TranscriptionPhase = phase === 'idle' && panelTranscribes ? 'transcribing' : phase;

  if (shown === 'transcribing' || shown === 'diarizing' || shown === 'queued') {
    const text =
      shown === 'queued'
        ? 'Waiting for another transcription to finish…'
        : shown === 'diarizing'
          ? SPEAKER_STEPS[step]
          : 'Transcribing…';
    return (
      <div className="transcription-status" onClick={stop}>
        <p className="small">
          <span className="status-dot status-dot--pulse" /> {text}
        </p>
        <div className="progress progress--indeterminate" />
        {shown === 'transcribing' && live && <p className="small muted clamp-2">{live}</p>}
      </div>
    );
  }
  if (phase === 'error') {
    return (
      <div className="transcription-status" onClick={stop}>
        <p className="small error-text">{error}</p>
        <button type="button" className="link-button small" onClick={() => void start()}>
          Retry
        </button>
      </div>
    );
  }
  return (
    <div className="transcription-status" onClick={stop}>
      <button type="button" className="button button--secondary button--small" onClick={() => void start()}>
        Transcribe
      </button>
    </div>
  );
}

