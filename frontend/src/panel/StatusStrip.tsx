// The strip under the panel's header: where the session is in its life, the refinement of its
// transcript and the time the note has been writing.

import { useEffect, useRef, useState } from 'react';
import { useBackendEvent } from '../events/hooks';
import { useSecondsSince } from '../notes/GenerationProgress';
import type { RecordingLifecycle } from '../providers/recording';
import { PANEL_TEXT as T } from './texts';

export type Refinement = 'idle' | 'active' | 'done';

/** How long "Transcript refined ✓" stays after a refinement changed the transcript. */
const REFINED_SHOWN_MS = 5000;

const BADGES: Record<RecordingLifecycle | 'none', { text: string; tone: string }> = {
  none: { text: T.ready, tone: 'neutral' },
  ready: { text: T.ready, tone: 'neutral' },
  recording: { text: T.recording, tone: 'red' },
  paused: { text: T.paused, tone: 'paused' },
  transcribing: { text: T.transcribing, tone: 'amber' },
  transcribed: { text: T.transcribed, tone: 'accent' },
  queued: { text: T.queued, tone: 'accent' },
  generating: { text: T.generating, tone: 'amber' },
  review: { text: T.review, tone: 'green' },
};

/** Minutes and zero-padded seconds: "0:07", "12:30". */
export function generationClock(seconds: number): string {
  const total = Math.max(0, Math.floor(seconds));
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, '0')}`;
}

/**
 * The refinement of the shown session, for the strip and the Re-transcribe button. `shownId`
 * is the session shown now; `currentId` reads it when an event arrives.
 */
export function useRefinement(shownId: string | null, currentId: () => string | undefined): Refinement {
  const [refinement, setRefinement] = useState<Refinement>('idle');
  const refinedTimer = useRef<number | undefined>(undefined);
  useEffect(() => {
    setRefinement('idle');
    window.clearTimeout(refinedTimer.current);
  }, [shownId]);
  useEffect(() => () => window.clearTimeout(refinedTimer.current), []);
  useBackendEvent('refinement-status', ({ payload }) => {
    if (!payload || payload.session_id !== currentId()) return;
    window.clearTimeout(refinedTimer.current);
    if (payload.state === 'started') setRefinement('active');
    else if (payload.updated) {
      setRefinement('done');
      refinedTimer.current = window.setTimeout(() => setRefinement('idle'), REFINED_SHOWN_MS);
    } else setRefinement('idle');
  });
  return refinement;
}

/** When the note began to be written, for the strip's timer and the generating view. */
export function useGeneratingSince(lifecycle: RecordingLifecycle | null): number {
  // Taken in the render that enters "generating", so that its first frame does not count from
  // the note before.
  const [held, setHeld] = useState(() => ({ lifecycle, since: Date.now() }));
  if (held.lifecycle !== lifecycle) {
    const since = lifecycle === 'generating' ? Date.now() : held.since;
    setHeld({ lifecycle, since });
    return since;
  }
  return held.since;
}

export function RecordingStatusBadge({
  lifecycle,
  refinement = 'idle',
  generatingSince = Date.now(),
  finalized = false,
  noteless = false,
}: {
  lifecycle: RecordingLifecycle | null;
  refinement?: Refinement;
  generatingSince?: number;
  /** The note shown is finalized: the strip says so, as the note's own chip does. */
  finalized?: boolean;
  /**
   * The session has no note: a generation that failed leaves the panel in review with its
   * error, and the strip must not call that a note to review.
   */
  noteless?: boolean;
}) {
  const reviewed = BADGES[lifecycle ?? 'none'];
  const badge =
    lifecycle === 'review' && finalized
      ? { ...reviewed, text: T.finalized }
      : lifecycle === 'review' && noteless
        ? { text: T.noteNotWritten, tone: 'failed' }
        : reviewed;
  const seconds = useSecondsSince(generatingSince, lifecycle === 'generating');
  let aside: React.ReactNode = null;
  if (lifecycle === 'transcribed' && refinement === 'active') {
    aside = (
      <>
        <span className="status-strip__pulse" aria-hidden="true" /> {T.refining}
      </>
    );
  } else if (lifecycle === 'transcribed' && refinement === 'done') {
    aside = T.refined;
  } else if (lifecycle === 'generating') {
    aside = <span className="mono">{generationClock(seconds)}</span>;
  }
  return (
    <div className={`status-strip status-strip--${badge.tone}`} data-lifecycle={lifecycle ?? 'none'}>
      <span className="status-strip__dot" aria-hidden="true" />
      <span>{badge.text}</span>
      {aside && <span className="status-strip__aside">{aside}</span>}
    </div>
  );
}
