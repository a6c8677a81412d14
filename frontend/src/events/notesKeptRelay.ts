// Which fields a note generation kept unchanged, passed on to the note editor that opens the
// session, whenever that happens. One subscription serves the whole run of the page.

import { listenEvent } from './backend';
import { emitWindowEvent } from './window';

const keptBySession = new Map<string, string[]>();
let relay: Promise<void> | undefined;

/** Starts the relay the first time it is asked for; later calls reuse it. */
export function startNotesKeptRelay(): Promise<void> {
  relay ??= listenEvent('notes-done', ({ payload }) => {
    const session = payload?.session;
    if (!session?.id) return;
    const kept = Array.isArray(payload.kept)
      ? payload.kept.filter((id): id is string => typeof id === 'string')
      : [];
    if (kept.length > 0) keptBySession.set(session.id, kept);
    else keptBySession.delete(session.id);
    emitWindowEvent('notes-kept', session);
  }).then(
    () => undefined,
    () => {
      // A failed subscription is tried again the next time a note editor opens.
      relay = undefined;
    },
  );
  return relay;
}

/** The kept field ids remembered for the session, handed out once. */
export function takeKeptFields(sessionId: string): string[] {
  const kept = keptBySession.get(sessionId) ?? [];
  keptBySession.delete(sessionId);
  return kept;
}
