// What a note generation did with each field, passed on to the note editor that opens the
// session, whenever that happens: the fields it kept as the clinician had them, and those it
// left empty because the model wrote nothing usable there. One subscription serves the whole
// run of the page.

import { listenEvent } from './backend';
import { emitWindowEvent } from './window';

const keptBySession = new Map<string, string[]>();
const emptyBySession = new Map<string, string[]>();
let relay: Promise<void> | undefined;

function fieldIds(list: unknown): string[] {
  return Array.isArray(list) ? list.filter((id): id is string => typeof id === 'string') : [];
}

function remember(store: Map<string, string[]>, sessionId: string, ids: string[]) {
  if (ids.length > 0) store.set(sessionId, ids);
  else store.delete(sessionId);
}

/** Starts the relay the first time it is asked for; later calls reuse it. */
export function startNotesKeptRelay(): Promise<void> {
  relay ??= listenEvent('notes-done', ({ payload }) => {
    const session = payload?.session;
    if (!session?.id) return;
    remember(keptBySession, session.id, fieldIds(payload.kept));
    remember(emptyBySession, session.id, fieldIds(payload.empty_fields));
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

function take(store: Map<string, string[]>, sessionId: string): string[] {
  const ids = store.get(sessionId) ?? [];
  store.delete(sessionId);
  return ids;
}

/** The kept field ids remembered for the session, handed out once. */
export function takeKeptFields(sessionId: string): string[] {
  return take(keptBySession, sessionId);
}

/** The field ids the session's last generation left empty, handed out once. */
export function takeEmptyFields(sessionId: string): string[] {
  return take(emptyBySession, sessionId);
}
