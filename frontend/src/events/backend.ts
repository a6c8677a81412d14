// Back-end events: named notifications the back end sends to every window, heard through the
// bridge. Views keep the unsubscribe operations of what they hear and call them when they go.

import { getBridge } from '../bridge/bridge';
import type { Patient, Session } from '../api/records';

export interface SessionIdPayload {
  session_id: string;
}

export interface BackendEvents {
  'transcription-started': SessionIdPayload & { message: string };
  'transcription-status': SessionIdPayload & { message: string };
  'transcription-segment': SessionIdPayload & { text: string };
  /** `chunks_left`: on the live road after the stop, the recording's chunks still to decode. */
  'transcription-progress': SessionIdPayload & { percent: number; chunks_left?: number };
  'transcription-done': { session: Session };
  'transcription-error': SessionIdPayload & { error: string; session_discarded: boolean };
  'refinement-status': SessionIdPayload & { state: 'started' | 'finished'; updated: boolean };
  'recording-level': { level: number };
  'loopback-level': { level: number };
  'mic-quiet-warning': unknown;
  'recording-import-progress': { stage: string };
  'enrollment-level': number;
  'whisper-download-progress': { filename: string; downloaded: number; total: number };
  'llama-setup-progress': { step: string; downloaded: number; total: number };
  'notes-queued': SessionIdPayload & { ahead: number };
  'notes-position-changed': SessionIdPayload & { ahead: number };
  'notes-started': SessionIdPayload;
  'notes-extraction-progress': SessionIdPayload & { chunk: number; total: number };
  /** The note's wait from this machine's measured speed, sent as the run starts its model calls. */
  'notes-estimate': SessionIdPayload & {
    seconds: number;
    prompt_tokens: number;
    answer_tokens: number;
    /** Why it is said: before the run, at the answer's pace, an answer running long, a retry. */
    reason?: 'start' | 'writing' | 'long' | 'retry';
  };
  'notes-token': SessionIdPayload & { token: string };
  'notes-done': { session: Session; kept: unknown; empty_fields?: unknown };
  'notes-error': SessionIdPayload & { error: string };
  'notes-cancelled': SessionIdPayload;
  'notes-queue-paused': { reason?: string } | null;
  'notes-queue-resumed': unknown;
  'case-overview-regen-started': { patient_id: Patient['id'] };
  'case-overview-updated': { patient_id: Patient['id']; case_overview: string };
  'case-overview-regen-cancelled': { patient_id: Patient['id'] };
  'case-overview-regen-failed': { patient_id: Patient['id']; reason: string };
  'session-transferred': unknown;
  'screen-did-sleep': unknown;
  'app-lock-changed': boolean;
  'menu-check-updates': unknown;
  'menu-give-feedback': unknown;
  /** Sent by the shell while the page intercepts the window's close button. */
  'window-close-requested': unknown;
}

export type BackendEventName = keyof BackendEvents;

/** A back-end event as a handler receives it. */
export interface BackendEvent<P> {
  event: string;
  /** The subscription that heard it. */
  id: number;
  payload: P;
}

export type Unlisten = () => void;

let nextSubscriptionId = 1;

/**
 * Subscribes the handler to the back-end event of that name. Settles, once the subscription
 * stands, with the operation that ends it; ending it twice is harmless.
 */
export function listenEvent<K extends BackendEventName>(
  name: K,
  handler: (event: BackendEvent<BackendEvents[K]>) => void,
): Promise<Unlisten> {
  return Promise.resolve().then(() => {
    const id = nextSubscriptionId++;
    const stop = getBridge().listen(name, (payload) =>
      handler({ event: name, id, payload: payload as BackendEvents[K] }),
    );
    let stopped = false;
    return () => {
      if (stopped) return;
      stopped = true;
      stop();
    };
  });
}

/**
 * The subscriptions of one view. Ending it ends every subscription made so far, and one still
 * being set up ends as soon as it stands, so a view that went away leaves nothing behind.
 * A subscription that fails is dropped: the view relies on its next reload or poll.
 */
export class Subscriptions {
  private readonly active = new Set<Unlisten>();
  private readonly pending = new Set<Promise<unknown>>();
  private closed = false;

  add(subscription: Promise<Unlisten>): void {
    const settled = subscription.then(
      (unlisten) => {
        if (this.closed) unlisten();
        else this.active.add(unlisten);
      },
      () => undefined,
    );
    this.pending.add(settled);
    void settled.finally(() => this.pending.delete(settled));
  }

  listen<K extends BackendEventName>(
    name: K,
    handler: (event: BackendEvent<BackendEvents[K]>) => void,
  ): void {
    this.add(listenEvent(name, handler));
  }

  /** Settles when every subscription added so far stands (or failed). */
  async ready(): Promise<void> {
    await Promise.all([...this.pending]);
  }

  get isClosed(): boolean {
    return this.closed;
  }

  close(): void {
    this.closed = true;
    for (const unlisten of this.active) unlisten();
    this.active.clear();
  }
}
