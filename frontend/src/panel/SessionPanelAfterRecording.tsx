// What the session panel shows once a session has a transcript: the diagnosis, the instructions
// for the note, the transcript and its editor, the note's place in the queue and its progress,
// and then the note view.

import { useCallback, useEffect, useRef, useState } from 'react';
import { farEndLostMessage } from '../api/format';
import { sessionsApi } from '../api/groups';
import type { Patient, Session, TranscriptTurn } from '../api/records';
import { emitWindowEvent } from '../events/window';
import { DiagnosisQuickAdd } from '../notes/DiagnosisQuickAdd';
import { NoteEditor } from '../notes/NoteEditor';
import { useRecording } from '../providers/recording';
import type { TranscriptEditorHandle } from '../transcript/TranscriptEditor';
import { AfterRecordingTranscript, type PlainDraft } from './AfterRecordingTranscript';
import { GeneratingView, QueuedView } from './NoteProgressViews';
import { SessionInstructions } from './SessionInstructions';
import type { Refinement } from './StatusStrip';
import { useNoteFollowing } from './useNoteFollowing';

export { queuedLine, queuedTitle } from './NoteProgressViews';
export type { Refinement } from './StatusStrip';

export function SessionPanelAfterRecording({
  session,
  patient,
  liveSegments = [],
  refinement = 'idle',
  generatingSince = Date.now(),
}: {
  session: Session;
  patient: Patient | null;
  /** The live text of this session's recording: the transcript until one is stored. */
  liveSegments?: string[];
  refinement?: Refinement;
  /** When the lifecycle became "generating" (ms). */
  generatingSince?: number;
}) {
  const { lifecycle, sessionInstructions } = useRecording();
  const [patientRecord, setPatientRecord] = useState<Patient | null>(patient);
  useEffect(() => setPatientRecord(patient), [patient]);
  const editor = useRef<TranscriptEditorHandle>(null);
  const [plain, setPlain] = useState<PlainDraft>(null);
  useEffect(() => setPlain(null), [session.id]);
  // A regeneration asked for from the note view (the whole note or one section) is followed
  // there, over the sections, which stay readable meanwhile.
  const [editorRun, setEditorRun] = useState(false);
  useEffect(() => setEditorRun(false), [session.id]);
  const note = useNoteFollowing(session);
  const { shows, setSession, setLifecycle, setNoteError } = note;

  const generate = () =>
    note.generate(sessionInstructions.trim() === '' ? null : sessionInstructions, async () => {
      // The note is written from the stored turns: a failing save does not hold it back.
      await editor.current?.flush().catch(() => undefined);
    });

  const saveTurns = useCallback(
    async (turns: TranscriptTurn[]) => {
      const sessionId = session.id;
      const answer = await sessionsApi.updateTranscriptTurns(sessionId, turns);
      // An answer for a session no longer shown only tells the lists.
      if (shows(sessionId)) setSession(answer);
      emitWindowEvent('session-updated', answer);
    },
    [session.id, setSession], // eslint-disable-line react-hooks/exhaustive-deps
  );

  const patientSaved = (saved: Patient) => {
    setPatientRecord(saved);
    emitWindowEvent('patient-updated', saved);
  };

  // The stored transcript, or the live text until one is stored.
  const transcriptText = session.transcript || (liveSegments.length > 0 ? liveSegments.join('\n') : null);
  const farEnd = farEndLostMessage(session);

  if (lifecycle === 'queued') return <QueuedView ahead={note.ahead} />;

  if (lifecycle === 'generating' && !editorRun) {
    return (
      <GeneratingView
        tokens={note.tokens}
        startedAt={generatingSince}
        extracting={note.extraction !== null}
        streamed={note.streamed}
        sessionId={session.id}
        noteFormat={session.note_format}
      />
    );
  }

  if (lifecycle === 'review' || lifecycle === 'generating') {
    const forSession = session.id;
    return (
      <div className="after-recording after-recording--review">
        {note.noteError && (
          <div className="error-box" role="alert">
            {note.noteError}
          </div>
        )}
        <NoteEditor
          session={session}
          patient={patientRecord && patientRecord.id === session.patient_id ? patientRecord : null}
          onUpdated={(updated) => {
            if (shows(updated.id)) setSession(updated);
            emitWindowEvent('session-updated', updated);
            if (updated.status === 'finalized') emitWindowEvent('session-finalized', updated);
          }}
          onGeneratingChanged={(generating) => {
            if (!shows(forSession)) return;
            if (generating) setNoteError('');
            setEditorRun(generating);
            setLifecycle(generating ? 'generating' : 'review');
          }}
          onPatientUpdated={patientSaved}
        />
      </div>
    );
  }

  return (
    <div className="after-recording after-recording--transcribed">
      {patientRecord && patientRecord.id === session.patient_id && (
        <DiagnosisQuickAdd patient={patientRecord} onSaved={patientSaved} />
      )}
      <SessionInstructions patient={patientRecord} />
      <button type="button" className="button button--primary button--wide" onClick={() => void generate()}>
        Generate note
      </button>
      {farEnd && <p className="panel-banner panel-banner--amber small">{farEnd}</p>}
      <AfterRecordingTranscript
        session={session}
        plain={plain}
        setPlain={setPlain}
        transcriptText={transcriptText}
        refinement={refinement}
        editor={editor}
        shows={shows}
        setSession={setSession}
        onSaveTurns={saveTurns}
      />
    </div>
  );
}
