// The recording as it runs (clock, meters, controls and live text) and its transcription after
// the stop.

import { useEffect, useRef } from 'react';
import type { LoopbackStatus } from '../api/records';
import { useTerminology } from '../providers/terminology';
import { ErrorBox } from './ErrorBox';
import { farEndRow, FAR_END_HEARD } from './farEnd';
import { barHeight, litBars, METER_BARS } from './meter';
import type { AfterStop } from './panelState';
import { PANEL_TEXT as T } from './texts';

/** The elapsed time as "m:ss" below an hour's worth of minutes, "h:mm:ss" from one hour. */
export function elapsedText(seconds: number): string {
  const total = Math.max(0, Math.floor(seconds));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const rest = String(total % 60).padStart(2, '0');
  return hours > 0 ? `${hours}:${String(minutes).padStart(2, '0')}:${rest}` : `${String(minutes).padStart(2, '0')}:${rest}`;
}

/** What the transcription after the stop is doing, in words. */
export function afterStopText(status: string | null, chunksLeft: number | null): string {
  if (status) return status;
  if (chunksLeft === null) return T.afterStopWaiting;
  if (chunksLeft === 0) return T.afterStopJoining;
  return chunksLeft === 1 ? T.afterStopOneLeft : T.afterStopLeft.replace('{n}', String(chunksLeft));
}

export function LiveView({
  paused,
  elapsed,
  micLevel,
  telehealth,
  farEnd,
  farLevel,
  stopping,
  error,
  segments,
  showText,
  onPause,
  onResume,
  onStop,
}: {
  paused: boolean;
  elapsed: number;
  micLevel: number;
  telehealth: boolean;
  farEnd: LoopbackStatus | null;
  farLevel: number;
  stopping: boolean;
  error: string | null;
  segments: string[];
  /** False for an imported recording, which has no live text. */
  showText: boolean;
  onPause(): void;
  onResume(): void;
  onStop(): void;
}) {
  return (
    <div className="recording-view">
      <div className="recording-view__clock">
        <span className="recording-view__elapsed mono">{elapsedText(elapsed)}</span>
        <LevelMeter level={micLevel} />
      </div>
      {telehealth && <FarEndRowView status={farEnd} level={farLevel} />}
      <div className="recording-view__controls">
        {!paused ? (
          <button type="button" className="button button--secondary" onClick={onPause}>
            <span aria-hidden="true">❚❚</span> {T.pause}
          </button>
        ) : (
          <button type="button" className="button button--secondary" onClick={onResume}>
            <span aria-hidden="true">▶</span> {T.resume}
          </button>
        )}
        <button type="button" className="button button--danger" disabled={stopping} onClick={onStop}>
          <span aria-hidden="true">■</span> {stopping ? T.saving : T.stop}
        </button>
      </div>
      <ErrorBox text={error} />
      {showText && <LiveTranscript segments={segments} />}
    </div>
  );
}

export function TranscribingView({
  percent,
  afterStop,
  segments,
  showText,
  error,
}: {
  percent: number;
  afterStop: AfterStop;
  segments: string[];
  showText: boolean;
  error: string | null;
}) {
  return (
    <div className="transcribing-view">
      <div className="panel-card">
        <p>{T.processing}</p>
        <div className="progress">
          {percent > 0 ? (
            <div className="progress__fill" style={{ width: `${percent}%`, minWidth: '8px' }} />
          ) : (
            <div className="progress__fill progress__fill--pulse" style={{ width: '40%' }} />
          )}
        </div>
        <p className="small mono muted">{percent > 0 ? `${percent}%` : T.starting}</p>
        <p className="small muted" role="status">
          {afterStopText(afterStop.status, afterStop.chunksLeft)}
        </p>
      </div>
      {segments.length > 0 && showText && <div className="live-text small">{segments.join('\n')}</div>}
      <ErrorBox text={error} />
    </div>
  );
}

export function LevelMeter({ level }: { level: number }) {
  const lit = litBars(level);
  return (
    <div className="level-meter" aria-hidden="true" data-lit={lit}>
      {Array.from({ length: METER_BARS }, (_, index) => (
        <span key={index} className={index < lit ? 'level-meter__bar is-lit' : 'level-meter__bar'} style={{ height: `${barHeight(index)}%` }} />
      ))}
    </div>
  );
}

function FarEndRowView({ status, level }: { status: LoopbackStatus | null; level: number }) {
  const { fill } = useTerminology();
  const row = farEndRow(status);
  if (row.kind === 'none') return null;
  if (row.kind === 'active') {
    return (
      <p className="far-end small">
        <span className={level > FAR_END_HEARD ? 'status-dot status-dot--pulse' : 'status-dot status-dot--grey'} />{' '}
        {fill(T.farEndAudio)}
      </p>
    );
  }
  if (row.kind === 'speakers') {
    return (
      <p className="panel-note small">
        <span aria-hidden="true">🔈</span> {fill(T.speakersFallback)}
      </p>
    );
  }
  return (
    <div className="panel-banner panel-banner--amber small">
      <p>
        <span aria-hidden="true">⚠️</span> <strong>{T.captureOff}</strong>
        {fill(T.captureOffRest)}
      </p>
      {row.advice === 'setting-off' && <p><strong>{T.enableCapture}</strong></p>}
      {row.advice === 'start-failed' && <p><strong>{T.reopenAfterPermission}</strong></p>}
    </div>
  );
}

function LiveTranscript({ segments }: { segments: string[] }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const element = box.current;
    if (element) element.scrollTo?.({ top: element.scrollHeight, behavior: 'smooth' });
  }, [segments.length]);
  if (segments.length === 0) return <p className="small muted italic">{T.firstChunk}</p>;
  return (
    <div className="live-transcript">
      <p className="small live-transcript__title">
        <span className="status-dot status-dot--pulse" /> {T.liveTranscript}
      </p>
      <p className="small muted live-transcript__note">{T.liveSpeakersLater}</p>
      <div ref={box} className="live-transcript__text small">
        {segments.map((segment, index) => (
          <p key={index}>{segment}</p>
        ))}
      </div>
    </div>
  );
}

