// The generations that note views start, kept per session outside any one view: the session
// panel swaps the view for its own progress display while one runs, and the view shown again
// afterwards must find the outcome (the new note or the failure) of its session.

import { useCallback, useSyncExternalStore } from 'react';
import { failureText } from '../api/failure';
import { sessionsApi } from '../api/groups';
import type { Session } from '../api/records';
import { Subscriptions } from '../events/backend';
import { forgetNoteEstimate, startNoteEstimateRelay } from './noteEstimate';

export interface GenerationView {
  state: 'idle' | 'generating' | 'error';
  error: string;
  tokens: number;
  extractionSeen: boolean;
  modelLoading: boolean;
  /** When the state last became generating (ms since 1970), for the stage text. */
  startedAt: number;
  /** Counts the notes that arrived, so a view on screen knows to load the latest one. */
  arrivals: number;
  arrived: Session | null;
}

export interface GenerationOutcome {
  /** The note arrived: the session with it. */
  done(session: Session): void;
  /** The generation ended without a note: failed (with its sentence in the view) or cancelled. */
  ended(failed: boolean): void;
  /** A cancelled generation: the session as stored now, when it could be read. */
  reloaded?(session: Session): void;
}

const IDLE: GenerationView = {
  state: 'idle',
  error: '',
  tokens: 0,
  extractionSeen: false,
  modelLoading: false,
  startedAt: 0,
  arrivals: 0,
  arrived: null,
};

const views = new Map<string, GenerationView>();
const running = new Map<string, Subscriptions>();
const listeners = new Set<() => void>();

export function generationOf(sessionId: string): GenerationView {
  return views.get(sessionId) ?? IDLE;
}

function change(sessionId: string, update: Partial<GenerationView>): void {
  views.set(sessionId, { ...generationOf(sessionId), ...update });
  for (const listener of [...listeners]) listener();
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useGeneration(sessionId: string): GenerationView {
  return useSyncExternalStore(
    subscribe,
    useCallback(() => generationOf(sessionId), [sessionId]),
  );
}

/** Ends the subscriptions of the session's generation; its outcome is no longer heard. */
export function dropGeneration(sessionId: string): void {
  running.get(sessionId)?.close();
  running.delete(sessionId);
  if (generationOf(sessionId).state === 'generating') change(sessionId, { state: 'idle' });
}

/**
 * Starts a generation: hears its events first, then sends the command. A failed command, a
 * `notes-error` or a `notes-cancelled` ends it without a note; `notes-done` with one.
 */
export async function startGeneration(
  sessionId: string,
  send: () => Promise<unknown>,
  outcome: GenerationOutcome,
  now: () => number = Date.now,
): Promise<void> {
  running.get(sessionId)?.close();
  startNoteEstimateRelay();
  forgetNoteEstimate(sessionId);
  const subscriptions = new Subscriptions();
  running.set(sessionId, subscriptions);
  change(sessionId, {
    state: 'generating',
    error: '',
    tokens: 0,
    extractionSeen: false,
    modelLoading: false,
    startedAt: now(),
  });
  const end = () => {
    subscriptions.close();
    if (running.get(sessionId) === subscriptions) running.delete(sessionId);
  };
  const fail = (error: string) => {
    end();
    change(sessionId, { state: 'error', error, extractionSeen: false, modelLoading: false });
    outcome.ended(true);
  };
  const mine = (id: unknown) => id === sessionId && !subscriptions.isClosed;

  subscriptions.listen('llama-setup-progress', ({ payload }) => {
    if (subscriptions.isClosed) return;
    if (payload?.step === 'starting' || payload?.step === 'download-model') change(sessionId, { modelLoading: true });
    else if (payload?.step === 'ready') change(sessionId, { modelLoading: false });
  });
  subscriptions.listen('notes-extraction-progress', ({ payload }) => {
    if (mine(payload?.session_id)) change(sessionId, { extractionSeen: true });
  });
  subscriptions.listen('notes-estimate', ({ payload }) => {
    if (mine(payload?.session_id) && payload.reason === 'retry') change(sessionId, { tokens: 0 });
  });
  subscriptions.listen('notes-token', ({ payload }) => {
    if (!mine(payload?.session_id)) return;
    const view = generationOf(sessionId);
    change(sessionId, { modelLoading: false, extractionSeen: false, tokens: view.tokens + 1 });
  });
  subscriptions.listen('notes-done', ({ payload }) => {
    const session = payload?.session;
    if (!session || !mine(session.id)) return;
    end();
    const view = generationOf(sessionId);
    change(sessionId, { state: 'idle', extractionSeen: false, arrivals: view.arrivals + 1, arrived: session });
    outcome.done(session);
  });
  subscriptions.listen('notes-error', ({ payload }) => {
    if (mine(payload?.session_id)) fail(payload.error);
  });
  // A job cancelled in the queue sends neither a note nor an error: without this the progress
  // would stay on screen with nothing left to end it.
  subscriptions.listen('notes-cancelled', ({ payload }) => {
    if (!mine(payload?.session_id)) return;
    end();
    change(sessionId, { state: 'idle', extractionSeen: false, modelLoading: false });
    outcome.ended(false);
    void sessionsApi.get(sessionId).then(
      (session) => session && outcome.reloaded?.(session),
      () => undefined,
    );
  });
  await subscriptions.ready();
  if (subscriptions.isClosed) return;
  try {
    await send();
  } catch (error) {
    if (!subscriptions.isClosed) fail(failureText(error));
  }
}
