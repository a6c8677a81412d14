// What the session panel shows once a session has a transcript: the diagnosis, the instructions
// for the note, the transcript and its editor, the note's place in the queue and its progress,
// and then the note view.

import { useCallback, useEffect, useRef, useState } from 'react';
import { confirmDialog } from '../api/framework';
import { failureText } from '../api/failure';
import { farEndLostMessage } from '../api/format';
import { notesApi, patientsApi, sessionsApi, transcriptionApi } from '../api/groups';
import type { Patient, Session, TranscriptTurn } from '../api/records';
import { followNoteGeneration, type Following } from '../events/follow';
import { emitWindowEvent } from '../events/window';
import { DiagnosisQuickAdd } from '../notes/DiagnosisQuickAdd';
import { GenerationProgress } from '../notes/GenerationProgress';
import { GenerationToy } from '../notes/GenerationToy';
import { NoteEditor } from '../notes/NoteEditor';
import { askTranscriptPath } from '../notes/transcriptExport';
import { usePrivacy } from '../providers/privacy';
import { useRecording, type RecordingLifecycle } from '../providers/recording';
import { useTerminology } from '../providers/terminology';
import { completionChime, errorChime } from '../sessions/chimes';
import { TranscriptViewer } from '../sessions/TranscriptViewer';
import { TranscriptEditor, type TranscriptEditorHandle } from '../transcript/TranscriptEditor';

export type Refinement = 'idle' | 'active' | 'done';

export function queuedTitle(ahead: number): string {
  if (ahead === 0) return 'Starting note generation…';
  return `Queued — ${ahead} ${ahead === 1 ? 'note' : 'notes'} ahead`;
}

export function queuedLine(ahead: number): string {
  return ahead === 0
    ? 'Tessarine is about to begin generating this note.'
    : 'Tessarine generates notes one at a time. This session will start as soon as the others finish.';
}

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
  const recording = useRecording();
  const { fill } = useTerminology();
  const { maskName } = usePrivacy();
  const { lifecycle, sessionInstructions, patientName } = recording;
  const [patientRecord, setPatientRecord] = useState<Patient | null>(patient);
  useEffect(() => setPatientRecord(patient), [patient]);

  const [ahead, setAhead] = useState(0);
  const [streamed, setStreamed] = useState('');
  const [tokens, setTokens] = useState(0);
  const [extraction, setExtraction] = useState<{ chunk: number; total: number } | null>(null);
  const [noteError, setNoteError] = useState('');
  const [instructionsSaved, setInstructionsSaved] = useState(false);
  const [plain, setPlain] = useState<{ text: string; saving: boolean } | null>(null);
  const [exporting, setExporting] = useState(false);
  const [transcriptError, setTranscriptError] = useState('');
  const [transcriptSearch, setTranscriptSearch] = useState('');
  const editor = useRef<TranscriptEditorHandle>(null);
  const following = useRef<Following | null>(null);

  // The latest values, for event handlers and answers that arrive later.
  const now = useRef({ session, lifecycle });
  now.current = { session, lifecycle };
  // The provider's setters keep their identity, so the effects below run only for what they name.
  const { setLifecycle: storeLifecycle, setSession: storeSession } = recording;
  const setLifecycle = useCallback(
    (next: RecordingLifecycle) => {
      now.current = { ...now.current, lifecycle: next };
      storeLifecycle(next);
    },
    [storeLifecycle],
  );
  const setSession = useCallback(
    (next: Session) => {
      now.current = { ...now.current, session: next };
      storeSession(next);
    },
    [storeSession],
  );
  const shows = (sessionId: string) => now.current.session?.id === sessionId;
  const waiting = () => now.current.lifecycle === 'queued' || now.current.lifecycle === 'generating';

  useEffect(() => {
    if (!instructionsSaved) return;
    const timer = setTimeout(() => setInstructionsSaved(false), 2000);
    return () => clearTimeout(timer);
  }, [instructionsSaved]);

  // Another session shown: the note events of the earlier one are no longer heard here.
  useEffect(() => {
    setNoteError('');
    setPlain(null);
    setTranscriptError('');
    return () => {
      following.current?.close();
      following.current = null;
      setStreamed('');
      setTokens(0);
      setExtraction(null);
    };
  }, [session.id]);

  /** The stored session once a job ended without its own event reaching this panel. */
  const reload = useCallback(
    (sessionId: string) => {
      sessionsApi.get(sessionId).then(
        (stored) => {
          if (!stored || !shows(sessionId)) return;
          setSession(stored);
          setLifecycle(stored.status === 'transcribed' ? 'transcribed' : 'review');
        },
        () => undefined,
      );
    },
    [setSession, setLifecycle],
  );

  const follow = useCallback(
    (sessionId: string): Following => {
      following.current?.close();
      setAhead(0);
      setStreamed('');
      setTokens(0);
      setExtraction(null);
      setNoteError('');
      const handle = followNoteGeneration(sessionId, {
        'notes-queued': (payload) => setAhead(payload.ahead),
        'notes-position-changed': (payload) => setAhead(payload.ahead),
        'notes-started': () => {
          if (shows(sessionId) && now.current.lifecycle === 'queued') setLifecycle('generating');
        },
        // A cancelled job sends nothing more: the panel goes back to what is stored instead of
        // showing progress that nothing will end.
        'notes-cancelled': () => {
          if (shows(sessionId) && waiting()) reload(sessionId);
        },
        'notes-extraction-progress': (payload) => {
          if (shows(sessionId)) setExtraction({ chunk: payload.chunk, total: payload.total });
        },
        'notes-token': (payload) => {
          if (!shows(sessionId)) return;
          setExtraction(null);
          setStreamed((text) => text + payload.token);
          setTokens((count) => count + 1);
        },
        'notes-done': (payload) => {
          emitWindowEvent('session-updated', payload.session);
          if (!shows(sessionId) || !waiting()) return;
          setStreamed('');
          setExtraction(null);
          setSession(payload.session);
          setLifecycle('review');
          completionChime();
        },
        'notes-error': (payload) => {
          if (!shows(sessionId) || !waiting()) return;
          setNoteError(payload.error);
          setStreamed('');
          setLifecycle('review');
          errorChime();
        },
      });
      following.current = handle;
      return handle;
    },
    [reload, setLifecycle, setSession],
  );

  // The lifecycle follows the stored status of the shown session.
  useEffect(() => {
    const sessionId = session.id;
    const status = session.status;
    const life = now.current.lifecycle;
    if (status === 'notes-ready' && (life === 'transcribed' || life === 'queued' || life === 'generating')) {
      setLifecycle('review');
      return;
    }
    if (status === 'finalized' && life !== 'review') {
      setLifecycle('review');
      return;
    }
    if (status !== 'transcribed') return;
    let live = true;
    const unchanged = () => live && shows(sessionId) && now.current.session?.status === status;
    const state = () => notesApi.noteGenState(sessionId);
    state().then(
      async (answer) => {
        if (!unchanged() || waiting()) return;
        if (answer === null) {
          const stored = await sessionsApi.get(sessionId);
          if (stored && stored.status !== 'transcribed' && shows(sessionId) && now.current.lifecycle === 'transcribed') {
            setSession(stored);
            setLifecycle('review');
          }
          return;
        }
        const handle = follow(sessionId);
        await handle.ready();
        setLifecycle(answer === 'generating' ? 'generating' : 'queued');
        const again = await state().catch(() => null);
        // The job ended between the two questions: its events have gone by.
        if (again === null && shows(sessionId)) {
          handle.close();
          reload(sessionId);
        }
      },
      () => undefined,
    ).catch(() => undefined);
    return () => {
      live = false;
    };
  }, [session.id, session.status, follow, reload, setLifecycle, setSession]);

  const generate = async () => {
    const sessionId = session.id;
    // The note is written from the stored turns: a failing save does not hold it back.
    await editor.current?.flush().catch(() => undefined);
    setLifecycle('queued');
    const handle = follow(sessionId);
    await handle.ready();
    try {
      await notesApi.generate(sessionId, {
        prePrompt: sessionInstructions.trim() === '' ? null : sessionInstructions,
        replaceAll: false,
        reformat: false,
      });
    } catch (failure) {
      handle.close();
      if (shows(sessionId) && waiting()) {
        setNoteError(failureText(failure));
        setLifecycle('review');
        errorChime();
      }
    }
  };

  const saveTurns = useCallback(
    async (turns: TranscriptTurn[]) => {
      const sessionId = session.id;
      const answer = await sessionsApi.updateTranscriptTurns(sessionId, turns);
      // An answer for a session no longer shown only tells the lists.
      if (shows(sessionId)) setSession(answer);
      emitWindowEvent('session-updated', answer);
    },
    [session.id, setSession],
  );

  const exportTranscript = async () => {
    setTranscriptError('');
    await editor.current?.flush().catch(() => undefined);
    const name = patientName ?? '';
    const path = await askTranscriptPath(name, session.recorded_at);
    if (!path) return;
    setExporting(true);
    try {
      await sessionsApi.exportSessionTranscript(session.id, path, name);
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

  const saveDefault = async (scope: 'patient' | 'global') => {
    const text = sessionInstructions;
    if (scope === 'patient') {
      if (!patientRecord) return;
      const ok = await confirmDialog(
        fill(
          "Save these instructions as the note prompt for {name}? They'll prefill this box each session for this {term} — you can still edit them per session.",
          { name: maskName(patientRecord.name) },
        ),
        { title: fill('Save as {term} default'), kind: 'info' },
      ).catch(() => false);
      if (!ok) return;
      try {
        await patientsApi.setNotePrompt(patientRecord.id, text);
        emitWindowEvent('patient-note-prompt-changed', { patientId: patientRecord.id, prompt: text });
        setInstructionsSaved(true);
      } catch {
        // Nothing is shown: the box keeps the text for this session.
      }
      return;
    }
    const ok = await confirmDialog(fill('This will be saved to your settings as a global default that applies to all {terms}.'), {
      title: 'Save as global default',
      kind: 'info',
    }).catch(() => false);
    if (!ok) return;
    notesApi.setNoteCustomInstructions(text).then(() => setInstructionsSaved(true), () => undefined);
  };

  const patientSaved = (saved: Patient) => {
    setPatientRecord(saved);
    emitWindowEvent('patient-updated', saved);
  };

  const turns = session.transcript_turns ?? [];
  const hasTurns = turns.length > 0;
  // The stored transcript, or the live text until one is stored.
  const transcriptText = session.transcript || (liveSegments.length > 0 ? liveSegments.join('\n') : null);
  const farEnd = farEndLostMessage(session);

  if (lifecycle === 'queued') {
    return (
      <div className="after-recording after-recording--queued" role="status">
        <p className="after-recording__queued">
          <span className="ping-dot" aria-hidden="true" /> {queuedTitle(ahead)}
        </p>
        <p className="muted small">{queuedLine(ahead)}</p>
      </div>
    );
  }

  if (lifecycle === 'generating') {
    return (
      <div className="after-recording after-recording--generating">
        <GenerationProgress tokens={tokens} startedAt={generatingSince} extracting={extraction !== null} />
        {streamed === '' ? <GenerationToy /> : <StreamedNote text={streamed} />}
      </div>
    );
  }

  if (lifecycle === 'review') {
    const forSession = session.id;
    return (
      <div className="after-recording after-recording--review">
        {noteError && (
          <div className="error-box" role="alert">
            {noteError}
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
      <section className="session-instructions">
        <div className="note-block__label-row">
          <label className="note-block__label" htmlFor="session-instructions">
            Session instructions <span className="muted">(optional)</span>
          </label>
          {sessionInstructions.trim() !== '' &&
            (instructionsSaved ? (
              <span className="muted small">Saved!</span>
            ) : (
              <span className="inline-actions">
                {patientRecord && (
                  <button type="button" className="link-button" onClick={() => void saveDefault('patient')}>
                    {fill('Save as {term} default')}
                  </button>
                )}
                <button type="button" className="link-button" onClick={() => void saveDefault('global')}>
                  Save as global default
                </button>
              </span>
            ))}
        </div>
        <textarea
          id="session-instructions"
          className="note-textarea session-instructions__box"
          rows={3}
          value={sessionInstructions}
          placeholder={fill("e.g. 'Focus on medication discussion' or 'Do not include details about {term's} daughter'")}
          onChange={(event) => recording.setSessionInstructions(event.target.value)}
        />
      </section>
      <button type="button" className="button button--primary button--wide" onClick={() => void generate()}>
        Generate note
      </button>
      {farEnd && <p className="panel-banner panel-banner--amber small">{farEnd}</p>}
      {(transcriptText || hasTurns) && (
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
              <TranscriptEditor key={session.id} turns={turns} onSave={saveTurns} editorRef={editor} />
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
      )}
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
