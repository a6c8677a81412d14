// The transcript under the note: folded open or shut, searchable, and exported as a text file.

import { useState } from 'react';
import { failureText } from '../api/failure';
import { sessionsApi } from '../api/groups';
import type { Patient, Session } from '../api/records';
import { TranscriptViewer } from '../sessions/TranscriptViewer';
import { askTranscriptPath, TRANSCRIPT_SAVED } from './transcriptExport';

export function NoteTranscript({
  session,
  patient,
  flush,
  onNotice,
}: {
  session: Session;
  patient: Patient | null;
  /** Saves the note's pending edits before the export asks where to. */
  flush(): Promise<void>;
  onNotice(text: string): void;
}) {
  // Open from the start while the session has no note yet.
  const [transcriptOpen, setTranscriptOpen] = useState(session.status === 'transcribed');
  const [transcriptSearch, setTranscriptSearch] = useState('');
  const [exporting, setExporting] = useState(false);

  const exportTranscript = async () => {
    const name = patient?.name ?? '';
    const path = await askTranscriptPath(name, session.recorded_at);
    if (!path) return;
    setExporting(true);
    try {
      await sessionsApi.exportSessionTranscript(session.id, path, name);
      onNotice(TRANSCRIPT_SAVED);
    } catch (failure) {
      onNotice(failureText(failure));
    } finally {
      setExporting(false);
    }
  };

  if (!session.transcript) return null;
  return (
    <section className="note-transcript">
      <div className="note-transcript__header">
        <button type="button" className="link-button" aria-expanded={transcriptOpen} onClick={() => setTranscriptOpen((o) => !o)}>
          <span className={transcriptOpen ? 'note-caret note-caret--open' : 'note-caret'}>▶</span> Transcript
        </button>
        <button
          type="button"
          className="button button--secondary button--small"
          title="Save this transcript as a text file."
          disabled={exporting}
          onClick={() => void flush().then(exportTranscript)}
        >
          {exporting ? 'Exporting…' : 'Export'}
        </button>
      </div>
      {transcriptOpen && (
        <TranscriptViewer text={session.transcript ?? ''} search={transcriptSearch} onSearch={setTranscriptSearch} />
      )}
    </section>
  );
}
