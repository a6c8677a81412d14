// How long the note being written will take, as the back end works it out from this machine's
// measured speed and the prompt's size, and says again as the answer's pace, an answer running
// long or a retry change it (`notes-estimate`). One subscription serves the page; a
// view that follows a generation forgets the session's earlier estimate as it starts, and a
// progress display asks for its session's latest estimate and counts it down.

import { useCallback, useSyncExternalStore } from 'react';
import { listenEvent } from '../events/backend';

export type EstimateReason = 'start' | 'writing' | 'long' | 'retry';

export interface NoteEstimate {
  /** Seconds left when the estimate was said. */
  seconds: number;
  reason: EstimateReason;
  /** When the estimate arrived (ms since 1970). */
  at: number;
}

const estimates = new Map<string, NoteEstimate>();
const listeners = new Set<() => void>();
let relay: Promise<void> | undefined;

/**
 * Starts hearing the estimates, once for the page. A view that follows a note calls it before
 * the note starts: the estimate comes soon after, often before the progress display is drawn.
 */
export function startNoteEstimateRelay(now: () => number = Date.now): void {
  relay ??= listenEvent('notes-estimate', ({ payload }) => {
    if (typeof payload?.session_id !== 'string' || typeof payload.seconds !== 'number') return;
    estimates.set(payload.session_id, { seconds: payload.seconds, reason: payload.reason ?? 'start', at: now() });
    for (const listener of [...listeners]) listener();
  }).then(
    () => undefined,
    () => {
      relay = undefined;
    },
  );
}

/** Drops what is known of the session's wait: a generation about to start has its own. */
export function forgetNoteEstimate(sessionId: string): void {
  if (!estimates.delete(sessionId)) return;
  for (const listener of [...listeners]) listener();
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** The session's latest estimate, once one arrived; `now` is for tests. */
export function useNoteEstimate(sessionId: string | undefined, now: () => number = Date.now): NoteEstimate | null {
  startNoteEstimateRelay(now);
  return useSyncExternalStore(
    subscribe,
    useCallback(() => (sessionId ? estimates.get(sessionId) ?? null : null), [sessionId]),
  );
}

/** A wait in words: "about 40 s", "about 3 min". */
function waitWords(left: number): string {
  return left < 90 ? `about ${left} s` : `about ${Math.round(left / 60)} min`;
}

/**
 * What is happening and what is left of the estimate at `now`, in words; empty when there is
 * none. A count-down that has run out while the answer still comes says so, instead of
 * promising an end it cannot see.
 */
export function estimateText(estimate: NoteEstimate | null, now: number): string {
  if (!estimate) return '';
  const left = Math.round(estimate.seconds - (now - estimate.at) / 1000);
  if (estimate.reason === 'long') {
    return left <= 5 ? 'the answer ran long, finishing' : `the answer is running long: at most ${waitWords(left)} left`;
  }
  const lead = estimate.reason === 'retry' ? 'asking the model once more: ' : '';
  if (left <= 0 && now - estimate.at > 2000) return `${lead}taking longer than expected`;
  if (left <= 5) return `${lead}almost done`;
  return `${lead}${waitWords(left)} left`;
}
