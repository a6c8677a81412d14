// The note-writing queue as the activity item shows it, built only from the queue events heard
// while the window is open.

import { useEffect, useState } from 'react';
import { Subscriptions, type BackendEvents } from '../events/backend';
import { NOTE_GENERATION_EVENTS } from '../events/follow';

export type Phase = 'starting' | 'extracting' | 'synthesizing';

export interface NoteQueueSummary {
  current: { sessionId: string; phase: Phase; chunk?: number; total?: number } | null;
  waiting: ReadonlySet<string>;
  paused: boolean;
  /** Every session queued or started since the summary was last idle. */
  batch: ReadonlySet<string>;
  started: ReadonlySet<string>;
}

export const EMPTY_SUMMARY: NoteQueueSummary = {
  current: null,
  waiting: new Set(),
  paused: false,
  batch: new Set(),
  started: new Set(),
};

export type QueueEvent = {
  [K in keyof BackendEvents]: { name: K; payload: BackendEvents[K] };
}[
  | 'notes-queued'
  | 'notes-position-changed'
  | 'notes-started'
  | 'notes-extraction-progress'
  | 'notes-token'
  | 'notes-done'
  | 'notes-error'
  | 'notes-cancelled'
  | 'notes-queue-paused'
  | 'notes-queue-resumed'
];

const QUEUE_EVENTS: QueueEvent['name'][] = [...NOTE_GENERATION_EVENTS, 'notes-queue-paused', 'notes-queue-resumed'];

const plus = (set: ReadonlySet<string>, id: string) => new Set(set).add(id);
const minus = (set: ReadonlySet<string>, id: string) => {
  const next = new Set(set);
  next.delete(id);
  return next;
};

function fold(state: NoteQueueSummary, event: QueueEvent): NoteQueueSummary {
  const endsCurrent = (id: string | undefined) => (state.current?.sessionId === id ? null : state.current);
  switch (event.name) {
    case 'notes-queued': {
      const id = event.payload?.session_id;
      if (!id) return state;
      return { ...state, waiting: plus(state.waiting, id), batch: plus(state.batch, id) };
    }
    case 'notes-started': {
      const id = event.payload?.session_id;
      if (!id) return state;
      return {
        ...state,
        waiting: minus(state.waiting, id),
        started: plus(state.started, id),
        batch: plus(state.batch, id),
        current: { sessionId: id, phase: 'starting' },
      };
    }
    case 'notes-extraction-progress': {
      const { session_id, chunk, total } = event.payload ?? {};
      if (!session_id) return state;
      return { ...state, current: { sessionId: session_id, phase: 'extracting', chunk, total } };
    }
    case 'notes-token': {
      const id = event.payload?.session_id;
      if (!id || (state.current?.sessionId === id && state.current.phase === 'synthesizing')) return state;
      return { ...state, current: { sessionId: id, phase: 'synthesizing' } };
    }
    case 'notes-done': {
      const id = event.payload?.session?.id;
      if (!id) return state;
      return { ...state, current: endsCurrent(id), waiting: minus(state.waiting, id) };
    }
    case 'notes-error': {
      const id = event.payload?.session_id;
      if (!id) return state;
      return { ...state, current: endsCurrent(id), waiting: minus(state.waiting, id) };
    }
    case 'notes-cancelled': {
      const id = event.payload?.session_id;
      if (!id) return state;
      return {
        ...state,
        current: endsCurrent(id),
        waiting: minus(state.waiting, id),
        started: minus(state.started, id),
      };
    }
    case 'notes-queue-paused':
      return { ...state, paused: true };
    case 'notes-queue-resumed':
      return { ...state, paused: false };
    default:
      return state;
  }
}

/** The summary after one more event; once nothing is current or waiting the counts start anew. */
export function foldQueueEvent(state: NoteQueueSummary, event: QueueEvent): NoteQueueSummary {
  const next = fold(state, event);
  const showing = next.current !== null || next.waiting.size > 0;
  if (!showing && (next.batch.size > 0 || next.started.size > 0)) {
    return { ...next, batch: new Set(), started: new Set() };
  }
  return next;
}

export interface NoteQueueView {
  showing: boolean;
  pausedView: boolean;
  title: string;
  subline: string;
  showCancel: boolean;
}

const SUBLINES: Record<Phase, string> = {
  starting: 'Preparing…',
  extracting: 'Reading session…',
  synthesizing: 'Writing note…',
};

export function describeQueue(state: NoteQueueSummary): NoteQueueView {
  const showing = state.current !== null || state.waiting.size > 0;
  const pausedView = state.paused && state.current === null;
  let title: string;
  let subline: string;
  if (pausedView) {
    title = state.waiting.size > 1 ? `${state.waiting.size} notes paused` : 'Note paused';
    subline = 'Recording in progress — Tessarine doesn\'t run both at once on this computer. Will resume when you stop.';
  } else {
    title =
      state.batch.size > 1
        ? `Generating note ${Math.max(1, state.started.size)} of ${state.batch.size}`
        : 'Generating note';
    subline = state.current ? SUBLINES[state.current.phase] : 'Starting next note…';
  }
  return { showing, pausedView, title, subline, showCancel: showing && !pausedView };
}

/** The summary kept current by the queue events while the caller is mounted. */
export function useNoteGenActivity(): NoteQueueSummary {
  const [summary, setSummary] = useState<NoteQueueSummary>(EMPTY_SUMMARY);
  useEffect(() => {
    const subscriptions = new Subscriptions();
    for (const name of QUEUE_EVENTS) {
      subscriptions.listen(name, ({ payload }) =>
        setSummary((state) => foldQueueEvent(state, { name, payload } as QueueEvent)),
      );
    }
    return () => subscriptions.close();
  }, []);
  return summary;
}
