// Following one session through its transcription and through the generation of its note.
// Both end their own subscriptions when the back end reports the outcome.

import { notesApi, type GenerateOptions } from '../api/groups';
import type { Session } from '../api/records';
import { Subscriptions, type BackendEvents } from './backend';

/** What a view keeps of a session it follows: ending it early, and waiting until it stands. */
export interface Following {
  close(): void;
  ready(): Promise<void>;
}

export interface TranscriptionHandlers {
  onSegment?: (text: string) => void;
  onProgress?: (percent: number, chunksLeft: number | null) => void;
  /** What the back end is doing now ("Identifying speakers…"). */
  onStatus?: (message: string) => void;
  /** `count` is 1 for the first transcript, 2 when a refinement pass replaced it. */
  onDone?: (session: Session, count: number) => void;
  onError?: (payload: BackendEvents['transcription-error']) => void;
}

/**
 * Hears the transcription of a recording that has just started. Live text and progress stop
 * at the first transcript; a split recording's refinement pass may send a second one, so the
 * outcome events of a split recording are heard once more.
 */
export function followTranscription(sessionId: string, handlers: TranscriptionHandlers): Following {
  const live = new Subscriptions();
  const outcome = new Subscriptions();
  const following: Following = {
    close: () => {
      live.close();
      outcome.close();
    },
    ready: async () => {
      await Promise.all([live.ready(), outcome.ready()]);
    },
  };
  let doneCount = 0;

  live.listen('transcription-segment', ({ payload }) => {
    if (payload?.session_id === sessionId) handlers.onSegment?.(payload.text);
  });
  live.listen('transcription-progress', ({ payload }) => {
    if (payload?.session_id === sessionId) handlers.onProgress?.(payload.percent, payload.chunks_left ?? null);
  });
  live.listen('transcription-status', ({ payload }) => {
    if (payload?.session_id === sessionId) handlers.onStatus?.(payload.message);
  });
  outcome.listen('transcription-done', ({ payload }) => {
    const session = payload?.session;
    if (session?.id !== sessionId || outcome.isClosed) return;
    doneCount += 1;
    live.close();
    if (doneCount >= 2 || session.audio_layout !== 'split') outcome.close();
    handlers.onDone?.(session, doneCount);
  });
  outcome.listen('transcription-error', ({ payload }) => {
    if (payload?.session_id !== sessionId || outcome.isClosed) return;
    following.close();
    handlers.onError?.(payload);
  });
  return following;
}

export const NOTE_GENERATION_EVENTS = [
  'notes-queued',
  'notes-position-changed',
  'notes-started',
  'notes-extraction-progress',
  'notes-token',
  'notes-done',
  'notes-error',
  'notes-cancelled',
] as const;

export type NoteGenerationEvent = (typeof NOTE_GENERATION_EVENTS)[number];

export type NoteGenerationHandlers = {
  [K in NoteGenerationEvent]?: (payload: BackendEvents[K]) => void;
} & {
  /** The wait said again; on a retry the answer streams anew from its start. */
  'notes-estimate'?: (payload: BackendEvents['notes-estimate']) => void;
};

const ENDS_GENERATION: ReadonlySet<NoteGenerationEvent> = new Set([
  'notes-done',
  'notes-error',
  'notes-cancelled',
]);

function concernsSession(payload: unknown, sessionId: string): boolean {
  if (typeof payload !== 'object' || payload === null) return false;
  const { session_id, session } = payload as { session_id?: unknown; session?: { id?: unknown } };
  return session_id === sessionId || session?.id === sessionId;
}

/** Hears the eight note-generation events of one session until its generation ends. */
export function followNoteGeneration(
  sessionId: string,
  handlers: NoteGenerationHandlers,
): Following {
  const subscriptions = new Subscriptions();
  for (const name of NOTE_GENERATION_EVENTS) {
    subscriptions.listen(name, ({ payload }) => {
      if (subscriptions.isClosed || !concernsSession(payload, sessionId)) return;
      if (ENDS_GENERATION.has(name)) subscriptions.close();
      (handlers[name] as ((p: unknown) => void) | undefined)?.(payload);
    });
  }
  const onEstimate = handlers['notes-estimate'];
  if (onEstimate) {
    subscriptions.listen('notes-estimate', ({ payload }) => {
      if (!subscriptions.isClosed && concernsSession(payload, sessionId)) onEstimate(payload);
    });
  }
  return subscriptions;
}

/**
 * Asks for a session's note with its events already heard: the queue's first events can
 * arrive before the command answers. A failed request ends the subscriptions and fails.
 */
export async function generateNotesFollowing(
  sessionId: string,
  options: GenerateOptions,
  handlers: NoteGenerationHandlers,
): Promise<Following> {
  const subscriptions = followNoteGeneration(sessionId, handlers);
  await subscriptions.ready();
  try {
    await notesApi.generate(sessionId, options);
  } catch (error) {
    subscriptions.close();
    throw error;
  }
  return subscriptions;
}
