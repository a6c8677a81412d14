// What the session panel shows once a transcript exists. For now the transcript itself, read
// only; the transcript editor, the note's generation and the note view take this place.

import { useState } from 'react';
import type { Patient, Session } from '../api/records';
import { TranscriptViewer } from '../sessions/TranscriptViewer';

export function SessionPanelAfterRecording({ session }: { session: Session; patient: Patient | null }) {
  const [search, setSearch] = useState('');
  if (!session.transcript) return null;
  return (
    <div className="after-recording">
      <TranscriptViewer text={session.transcript} search={search} onSearch={setSearch} fill />
    </div>
  );
}
