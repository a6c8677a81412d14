// The note's header: its title with the "new" mark, and the actions the note's state allows —
// generating the first note, finalizing a draft, or unlocking a finalized one.

import type { ReactNode } from 'react';
import type { GenerationView } from './generation';
import { FinalizeControl, UnlockControl } from './NoteLockControls';
import { GeneratingIndicator } from './noteParts';
import type { NoteLock } from './useFinalize';

export function NoteHeader({
  templateName,
  unreviewed,
  children,
}: {
  templateName: string;
  unreviewed: boolean;
  /** The actions, on the right. */
  children: ReactNode;
}) {
  return (
    <header className="note-editor__header">
      <div className="note-editor__title">
        <h2>{templateName} Note</h2>
        {unreviewed && (
          <span className="note-new" title="New note — not reviewed yet" aria-label="New note, not reviewed yet">
            <span className="status-dot status-dot--sage" /> New
          </span>
        )}
      </div>
      <div className="note-editor__actions">{children}</div>
    </header>
  );
}

function Generating({ generation }: { generation: GenerationView }) {
  return <GeneratingIndicator modelLoading={generation.modelLoading} extracting={generation.extractionSeen} />;
}

/** A transcript without a note yet: the first generation, or the mark that it runs. */
export function FirstGenerationActions({ generation, onGenerate }: { generation: GenerationView; onGenerate(): void }) {
  return generation.state === 'generating' ? (
    <Generating generation={generation} />
  ) : (
    <button type="button" className="button button--primary button--small" onClick={onGenerate}>
      Generate Notes
    </button>
  );
}

/** A note still open for edits: finalizing it, which waits while a regeneration runs. */
export function DraftActions({ generation, lock }: { generation: GenerationView; lock: NoteLock }) {
  const generating = generation.state === 'generating';
  return (
    <>
      {generating && <Generating generation={generation} />}
      <FinalizeControl
        finalize={lock.finalize}
        generating={generating}
        setFinalize={lock.setFinalize}
        onConfirm={() => void lock.confirmFinalize()}
      />
    </>
  );
}

/** A finalized note: its mark and the way back to editing. */
export function FinalizedActions({ lock }: { lock: NoteLock }) {
  return (
    <>
      <span className="note-chip note-chip--final">Finalized</span>
      <UnlockControl unlock={lock.unlock} setUnlock={lock.setUnlock} onConfirm={() => void lock.confirmUnlock()} />
    </>
  );
}
