// The progress of a note being written, drawn alike by the session panel and the note view.

import { useEffect, useState } from 'react';
import { estimateText, useNoteEstimate } from './noteEstimate';
import { progressPercent, stageText } from './noteModel';

/** Whole seconds since `since` (ms), counted up once a second while active. */
export function useSecondsSince(since: number, active: boolean): number {
  // The timer only draws again; the clock is read in each render, so that the first frame after
  // `since` changed does not count from a tick taken before it.
  const [, setTick] = useState(0);
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => setTick((n) => n + 1), 1000);
    return () => clearInterval(timer);
  }, [active, since]);
  return active ? Math.max(0, Math.floor((Date.now() - since) / 1000)) : 0;
}

export function GenerationProgress({
  tokens,
  startedAt,
  extracting = false,
  sessionId,
}: {
  tokens: number;
  startedAt: number;
  extracting?: boolean;
  /** The session whose note is written, for the back end's estimate of the wait. */
  sessionId?: string;
}) {
  const seconds = useSecondsSince(startedAt, true);
  const estimate = useNoteEstimate(sessionId);
  const stage = extracting ? 'Analyzing session…' : tokens === 0 ? stageText(seconds) : 'Generating notes…';
  // The views that start or follow a generation forget the session's earlier estimate, so the
  // one held is this generation's, though it may have come before this display was drawn.
  const left = estimateText(estimate, Date.now());
  const line = left ? `${stage} — ${left}` : stage;
  return (
    <div className="generation-progress">
      <div
        className={tokens === 0 ? 'progress progress--sweeping' : 'progress'}
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={tokens === 0 ? undefined : progressPercent(tokens)}
      >
        <div className="progress__fill" style={tokens === 0 ? undefined : { width: `${progressPercent(tokens)}%` }} />
      </div>
      <p className="muted small generation-progress__line">{line}</p>
    </div>
  );
}
