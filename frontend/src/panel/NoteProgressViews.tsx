// The note while it waits in the queue and while it is written.

import { useEffect, useMemo, useRef } from 'react';
import { GenerationProgress } from '../notes/GenerationProgress';
import { GenerationToy } from '../notes/GenerationToy';
import { readStreamedNote, streamedLabel } from '../notes/streamedNote';
import { BUILTIN_NOTE_TEMPLATES, templateSections } from '../templates/builtin';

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
  noteFormat,
}: {
  tokens: number;
  startedAt: number;
  extracting: boolean;
  streamed: string;
  sessionId?: string;
  /** The note's template, for the labels of the sections as they fill. */
  noteFormat?: string | null;
}) {
  return (
    <div className="after-recording after-recording--generating">
      <GenerationProgress tokens={tokens} startedAt={startedAt} extracting={extracting} sessionId={sessionId} />
      {streamed === '' ? <GenerationToy /> : <StreamedNote text={streamed} noteFormat={noteFormat} />}
    </div>
  );
}

/** Field ids to labels: the note's own template first, then every built-in one. */
function sectionLabels(noteFormat: string | null | undefined): Map<string, string> {
  const labels = new Map<string, string>();
  for (const section of templateSections(noteFormat)) labels.set(section.fieldId, section.label);
  for (const template of BUILTIN_NOTE_TEMPLATES) {
    for (const field of template.fields) if (!labels.has(field.id)) labels.set(field.id, field.label);
  }
  return labels;
}

/** The answer so far as the sections it fills, each as plain text, the last one still coming. */
export function StreamedNote({ text, noteFormat }: { text: string; noteFormat?: string | null }) {
  const box = useRef<HTMLDivElement>(null);
  const view = useMemo(() => readStreamedNote(text), [text]);
  const labels = useMemo(() => sectionLabels(noteFormat), [noteFormat]);
  useEffect(() => {
    if (box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [text]);
  return (
    <div ref={box} className="streamed-note" aria-live="off" aria-label="Note so far">
      {view.kind === 'text' ? (
        <p className="streamed-note__text">{view.text}</p>
      ) : (
        view.sections
          .filter((section) => section.text.trim() !== '' || !section.complete)
          .map((section, i) => (
            <section key={`${section.key}-${i}`} className="streamed-note__section">
              <h4 className="streamed-note__label">{streamedLabel(section.key, labels)}</h4>
              <p className="streamed-note__text">
                {section.text}
                {!section.complete && <span className="streamed-note__caret" aria-hidden="true" />}
              </p>
            </section>
          ))
      )}
    </div>
  );
}
