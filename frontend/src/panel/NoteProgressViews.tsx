// The note while it waits in the queue and while it is written.

import { useEffect, useRef } from 'react';
import { GenerationProgress } from '../notes/GenerationProgress';
import { GenerationToy } from '../notes/GenerationToy';

export function queuedTitle(ahead: number): string {
  if (ahead === 0) return 'Starting note generation…';
  return `Queued — ${ahead} ${ahead === 1 ? 'note' : 'notes'} ahead`;
}

export function queuedLine(ahead: number): string {
  return ahead === 0
    ? 'Tessarine is about to begin generating this note.'
    : 'Tessarine generates notes one at a time. This session will start as soon as the others finish.';
}

export function QueuedView({ ahead }: { ahead: number }) {
  return (
    <div className="after-recording after-recording--queued" role="status">
      <p className="after-recording__queued">
        <span className="ping-dot" aria-hidden="true" /> {queuedTitle(ahead)}
      </p>
      <p className="muted small">{queuedLine(ahead)}</p>
    </div>
  );
}

export function GeneratingView({
  tokens,
  startedAt,
  extracting,
  streamed,
  sessionId,
}: {
  tokens: number;
  startedAt: number;
  extracting: boolean;
  streamed: string;
  sessionId?: string;
}) {
  return (
    <div className="after-recording after-recording--generating">
      <GenerationProgress tokens={tokens} startedAt={startedAt} extracting={extracting} sessionId={sessionId} />
      {streamed === '' ? <GenerationToy /> : <StreamedNote text={streamed} />}
    </div>
  );
}

function StreamedNote({ text }: { text: string }) {
  const box = useRef<HTMLPreElement>(null);
  useEffect(() => {
    if (box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [text]);
  return (
    <pre ref={box} className="streamed-note">
      {text}
    </pre>
  );
}
