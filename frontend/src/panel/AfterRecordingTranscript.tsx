// The transcript of a session just recorded: its turns in the editor (or the plain text, to read
// or to edit), with export and, for a split recording, a rebuild from the audio.

import { useEffect, useState, type Dispatch, type RefObject, type SetStateAction } from 'react';
import { failureText } from '../api/failure';
import { sessionsApi, transcriptionApi } from '../api/groups';
import type { Session, TranscriptTurn } from '../api/records';
import { emitWindowEvent } from '../events/window';
import { askTranscriptPath, TRANSCRIPT_SAVED } from '../notes/transcriptExport';
import { useRecording } from '../providers/sessionPanel';
import { TranscriptViewer } from '../sessions/TranscriptViewer';
import { TranscriptEditor, type TranscriptEditorHandle } from '../transcript/TranscriptEditor';
import type { Refinement } from './StatusStrip';
import { NoticeLine, useFadingNotice } from '../ui/notice';

/** A plain-text edit of the transcript that is not saved yet. */
export type PlainDraft = { text: string; saving: boolean } | null;

export function AfterRecordingTranscript({
  session,
  plain,
  setPlain,
  transcriptText,
  refinement,
  editor,
  shows,
  setSession,
  onSaveTurns,
}: {
  session: Session;
  /** Held by the panel, so an unsaved edit outlives a note started and cancelled meanwhile. */
  plain: PlainDraft;
  setPlain: Dispatch<SetStateAction<PlainDraft>>;
  /** The stored transcript, or the live text until one is stored. */
  transcriptText: string | null;
  refinement: Refinement;
  editor: RefObject<TranscriptEditorHandle | null>;
  shows(sessionId: string): boolean;
  setSession(session: Session): void;
  onSaveTurns(turns: TranscriptTurn[]): Promise<void>;
}) {
  const { patientName } = useRecording();
  const [exporting, setExporting] = useState(false);
  const [transcriptError, setTranscriptError] = useState('');
  const [saved, showSaved] = useFadingNotice();
  const [transcriptSearch, setTranscriptSearch] = useState('');

  useEffect(() => setTranscriptError(''), [session.id]);

  const exportTranscript = async () => {
    setTranscriptError('');
    await editor.current?.flush().catch(() => undefined);
    const name = patientName ?? '';
    const path = await askTranscriptPath(name, session.recorded_at);
    if (!path) return;
    setExporting(true);
    try {
      await sessionsApi.exportSessionTranscript(session.id, path, name);
      showSaved(TRANSCRIPT_SAVED);
    } catch (failure) {
      setTranscriptError(failureText(failure));
    } finally {
      setExporting(false);
    }
  };

  const retranscribe = async () => {
    setTranscriptError('');
    try {
      await transcriptionApi.retranscribeSplit(session.id);
    } catch (failure) {
      setTranscriptError(failureText(failure));
    }
  };

  const savePlain = async () => {
    if (!plain) return;
    const sessionId = session.id;
    setPlain({ ...plain, saving: true });
    try {
      const answer = await sessionsApi.updateTranscript(sessionId, plain.text);
      if (!shows(sessionId)) return;
      setSession(answer);
      setPlain(null);
      emitWindowEvent('session-updated', answer);
    } catch (failure) {
      setTranscriptError(failureText(failure));
      setPlain((current) => current && { ...current, saving: false });
    }
  };

  const turns = session.transcript_turns ?? [];
  const hasTurns = turns.length > 0;
  if (!transcriptText && !hasTurns) return null;

  return (
    <section className="after-recording__transcript">
      <div className="note-transcript__header">
        <h3 className="note-section__label">Transcript</h3>
        <span className="inline-actions">
          {!plain && (hasTurns || (session.transcript ?? '').trim() !== '') && (
            <button
              type="button"
              className="button button--secondary button--small"
              title="Save this transcript as a text file."
              disabled={exporting}
              onClick={() => void exportTranscript()}
            >
              {exporting ? 'Exporting…' : 'Export'}
            </button>
          )}
          <NoticeLine text={saved} />
          {session.audio_layout === 'split' && session.audio_path && !plain && (
            <button
              type="button"
              className="button button--secondary button--small"
              title="Rebuild this transcript from the original recording. Useful if speech looks doubled or speaker labels are mixed up."
              disabled={refinement === 'active'}
              onClick={() => void retranscribe()}
            >
              {refinement === 'active' ? 'Re-transcribing…' : 'Re-transcribe'}
            </button>
          )}
          {!hasTurns &&
            (plain ? (
              <>
                <button type="button" className="button button--secondary button--small" disabled={plain.saving} onClick={() => setPlain(null)}>
                  Cancel
                </button>
                <button
                  type="button"
                  className="button button--primary button--small"
                  disabled={plain.saving || plain.text.trim() === ''}
                  onClick={() => void savePlain()}
                >
                  {plain.saving ? 'Saving…' : 'Save'}
                </button>
              </>
            ) : (
              <button
                type="button"
                className="button button--secondary button--small"
                onClick={() => setPlain({ text: transcriptText ?? '', saving: false })}
              >
                Edit
              </button>
            ))}
        </span>
      </div>
      {transcriptError && <p className="error-text">{transcriptError}</p>}
      <div className="after-recording__transcript-body">
        {hasTurns ? (
          <TranscriptEditor key={session.id} turns={turns} onSave={onSaveTurns} editorRef={editor} />
        ) : plain ? (
          <textarea
            className="mono after-recording__plain"
            aria-label="Transcript"
            value={plain.text}
            onChange={(event) => setPlain({ ...plain, text: event.target.value })}
          />
        ) : (
          <TranscriptViewer text={transcriptText ?? ''} search={transcriptSearch} onSearch={setTranscriptSearch} fill />
        )}
      </div>
    </section>
  );
}
