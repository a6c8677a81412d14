// One session's clinical note: its first generation, editing section by section with autosave,
// regeneration of the whole note or of one section, finalizing and unlocking, and its transcript.
// The note's state is kept by the reducer in editorState, the lock in useFinalize; the views are
// the header, the notices, the set-up of a generation and the sections.

import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from 'react';
import { notesApi, patientsApi, sessionsApi } from '../api/groups';
import type { Patient, Session } from '../api/records';
import { durationWarning, effectiveCptCode, sessionMinutes, warningText } from '../billing/catalog';
import { useCptDefaults } from '../billing/defaults';
import { completionChime, errorChime } from '../sessions/chimes';
import { NoteExportActions } from '../noteExport/NoteExportActions';
import { startNotesKeptRelay, takeEmptyFields, takeKeptFields } from '../events/notesKeptRelay';
import { useWindowEvent } from '../events/hooks';
import { templateById, type TemplateSection } from '../templates/builtin';
import { NoteAutosave, ReviewMarker, type NoteValues } from './autosave';
import { editorReducer, editorStart, emptyLabelsOf, keptLabelsOf, prePromptOf } from './editorState';
import { GenerationProgress } from './GenerationProgress';
import { GenerationSetup, RegenerateChoice } from './GenerationSetup';
import { startGeneration, useGeneration } from './generation';
import { resolvedFormat, sectionsOf, sectionTextsOf, type SectionTexts } from './noteModel';
import { DraftActions, FinalizedActions, FirstGenerationActions, NoteHeader } from './NoteHeader';
import { FinalizeNotices } from './NoteLockControls';
import { EmptyFieldsNotice, KeptNotice, NoteAlerts, TranscriptGoneNotice } from './NoteNotices';
import { NoteSections } from './NoteSections';
import { NoteTranscript } from './NoteTranscript';
import { useFinalize } from './useFinalize';
import './notes.css';

export interface NoteEditorProps {
  session: Session;
  patient: Patient | null;
  onUpdated(session: Session): void;
  onGeneratingChanged(generating: boolean): void;
  onPatientUpdated(patient: Patient): void;
}

function valuesOf(session: Session): NoteValues {
  return { texts: sectionTextsOf(session), recap: session.session_summary ?? '' };
}

export function NoteEditor({ session, patient: patientInput, onUpdated, onGeneratingChanged, onPatientUpdated }: NoteEditorProps) {
  const cptDefaults = useCptDefaults();
  const [state, dispatch] = useReducer(editorReducer, session, (first) => editorStart(valuesOf(first)));
  const { texts, recap, instructions, keptLabels, saveStatus } = state;
  const baseline = useRef<{ baseline: SectionTexts }>({ baseline: sectionTextsOf(session) });
  const [toast, setToast] = useState<string | null>(null);
  const [ownPatient, setOwnPatient] = useState<Patient | null>(null);
  const [autosave, setAutosave] = useState<NoteAutosave | null>(null);
  const generation = useGeneration(session.id);

  const patient = ownPatient && patientInput && ownPatient.id === patientInput.id ? ownPatient : patientInput;
  const template = templateById(session.note_format);
  const noteFormat = session.note_format;
  const sections = useMemo(() => sectionsOf({ note_format: noteFormat }), [noteFormat]);
  const finalized = session.status === 'finalized';
  const generating = generation.state === 'generating';
  const failed = generation.state === 'error';

  // Everything the callbacks need of the latest render, so that they keep their identity.
  const latest = useRef({ session, onUpdated, onGeneratingChanged, onPatientUpdated, sections });
  latest.current = { session, onUpdated, onGeneratingChanged, onPatientUpdated, sections };
  const shownId = useRef(session.id);
  shownId.current = session.id;

  /** Hands a returned record to the host only while the view still shows its session. */
  const updated = useCallback((record: Session) => {
    if (record.id === shownId.current) latest.current.onUpdated(record);
  }, []);

  const keptLabelsFor = useCallback((sessionId: string) => keptLabelsOf(latest.current.sections, takeKeptFields(sessionId)), []);

  // Loading a session: texts, baseline and an autosave of its own. Going away or to another
  // session saves what was typed and not yet sent.
  useEffect(() => {
    const loaded = latest.current.session;
    const values = valuesOf(loaded);
    const own = { baseline: values.texts };
    baseline.current = own;
    // Each autosave belongs to one session: the flush when another is shown still writes to
    // the session its texts came from.
    const autosaveOf = new NoteAutosave(
      values,
      () => {
        const shown = latest.current.session;
        const record = shown.id === loaded.id ? shown : loaded;
        return {
          sessionId: record.id,
          status: record.status,
          noteFormat: resolvedFormat(record),
          sections: sectionsOf(record),
          baseline: own.baseline,
        };
      },
      (input) => notesApi.save(input),
      updated,
    );
    setAutosave(autosaveOf);
    void startNotesKeptRelay();
    dispatch({ type: 'loaded', values, keptLabels: keptLabelsFor(loaded.id), emptyFields: takeEmptyFields(loaded.id) });
    return () => {
      void autosaveOf.flush().finally(() => autosaveOf.close());
    };
  }, [session.id, updated, keptLabelsFor]);

  useEffect(() => {
    if (!autosave) return;
    const report = () => dispatch({ type: 'save-status', status: autosave.status });
    report();
    return autosave.subscribe(report);
  }, [autosave]);

  useEffect(() => {
    autosave?.edit({ texts, recap });
  }, [autosave, texts, recap]);

  // A note that arrived while this view is on screen replaces what it shows.
  const arrivals = useRef(generation.arrivals);
  useEffect(() => {
    if (generation.arrivals === arrivals.current) return;
    arrivals.current = generation.arrivals;
    const note = generation.arrived;
    if (!note || note.id !== session.id) return;
    const values = valuesOf(note);
    dispatch({ type: 'arrived', values });
    baseline.current.baseline = values.texts;
    autosave?.reset(values);
  }, [generation.arrivals, generation.arrived, session.id, autosave]);

  useWindowEvent('notes-kept', (detail) => {
    if (detail?.id === shownId.current) {
      dispatch({ type: 'kept', labels: keptLabelsFor(detail.id), emptyFields: takeEmptyFields(detail.id) });
    }
  });

  useEffect(() => {
    if (!toast) return;
    const timer = setTimeout(() => setToast(null), 4000);
    return () => clearTimeout(timer);
  }, [toast]);

  const marker = useMemo(
    () =>
      new ReviewMarker(async () => {
        const marked = await sessionsApi.markNoteReviewed(latest.current.session.id);
        updated(marked);
      }),
    [updated],
  );

  const flush = useCallback(() => autosave?.flush() ?? Promise.resolve(), [autosave]);

  const generate = useCallback(
    async (send: () => Promise<unknown>) => {
      await flush();
      const sessionId = latest.current.session.id;
      dispatch({ type: 'generation-started' });
      latest.current.onGeneratingChanged(true);
      await startGeneration(sessionId, send, {
        done: (note) => {
          if (shownId.current === sessionId) {
            latest.current.onGeneratingChanged(false);
            completionChime();
          }
          updated(note);
        },
        ended: (withFailure) => {
          if (withFailure) errorChime();
          if (shownId.current === sessionId) latest.current.onGeneratingChanged(false);
        },
        reloaded: updated,
      });
    },
    [flush, updated],
  );

  const generateWhole = (replaceAll: boolean, reformat: boolean) => {
    const sessionId = session.id;
    const text = prePromptOf(instructions);
    void generate(() => notesApi.generate(sessionId, { prePrompt: text, replaceAll, reformat }));
  };

  const regenerateWithFormatCheck = async (replaceAll: boolean) => {
    dispatch({ type: 'menu', open: false });
    let format: string | null = patientInput?.note_format ?? null;
    if (patientInput) {
      try {
        const current = await patientsApi.get(patientInput.id);
        format = current?.note_format || patientInput.note_format || (await notesApi.getNoteFormat()) || null;
      } catch {
        format = patientInput.note_format ?? null;
      }
    }
    if (format && format !== session.note_format) {
      dispatch({ type: 'format-asked', question: { replaceAll, to: format } });
      return;
    }
    generateWhole(replaceAll, false);
  };

  const regenerateSection = (section: TemplateSection) => {
    const sessionId = session.id;
    void generate(() => notesApi.regenerateField(sessionId, section.fieldId, null));
  };

  const lock = useFinalize(session, flush, updated, setToast);

  const patientSaved = (saved: Patient) => {
    setOwnPatient(saved);
    latest.current.onPatientUpdated(saved);
  };

  const showsNote = session.status === 'notes-ready' || finalized;
  const hasTranscript = Boolean(session.transcript);
  const idle = generation.state === 'idle';
  const warning =
    session.status === 'notes-ready'
      ? durationWarning(effectiveCptCode(session.cpt_code, session.session_type, cptDefaults), sessionMinutes(session))
      : null;
  const firstNote = session.status === 'transcribed';
  const emptyLabels = emptyLabelsOf(sections, state.emptyFields, texts);
  // Regenerating needs the transcript, and a finalized note is locked against it.
  const mayRegenerate = !finalized && hasTranscript;

  return (
    <div className="note-editor">
      <NoteAlerts
        toast={toast}
        onDismissToast={() => setToast(null)}
        cptWarning={warning ? warningText(warning) : null}
        generationFailure={failed && generation.error ? generation.error : null}
        onRetryGeneration={() => generateWhole(false, false)}
        saveFailure={saveStatus.failure}
        onRetrySave={() => void autosave?.retry()}
      />

      <NoteHeader templateName={template.name} unreviewed={session.note_unreviewed}>
        {saveStatus.saving && <span className="muted small">Saving…</span>}
        {showsNote && (
          <NoteExportActions
            session={session}
            patient={patient}
            texts={texts}
            flushEdits={flush}
            onNotice={setToast}
            onPatientChanged={patientSaved}
            onSessionChanged={updated}
          />
        )}
        {finalized ? (
          <FinalizedActions lock={lock} />
        ) : firstNote ? (
          <FirstGenerationActions generation={generation} onGenerate={() => generateWhole(false, false)} />
        ) : (
          <DraftActions generation={generation} lock={lock} />
        )}
      </NoteHeader>

      <FinalizeNotices finalize={lock.finalize} session={session} onDismiss={lock.dismissNotice} />

      {(firstNote || session.status === 'notes-ready') && idle && hasTranscript && (
        <GenerationSetup
          firstNote={firstNote}
          patient={patient}
          onPatientSaved={patientSaved}
          instructions={instructions}
          dispatch={dispatch}
        >
          {!firstNote && (
            <RegenerateChoice
              menuOpen={state.menuOpen}
              question={state.formatQuestion}
              currentName={template.name}
              dispatch={dispatch}
              onRegenerate={(replaceAll) => void regenerateWithFormatCheck(replaceAll)}
              onAnswer={generateWhole}
            />
          )}
        </GenerationSetup>
      )}

      {keptLabels.length > 0 && idle && !failed && (
        <KeptNotice labels={keptLabels} onReplaceAll={mayRegenerate ? () => void regenerateWithFormatCheck(true) : undefined} />
      )}

      {session.status === 'notes-ready' && idle && !failed && emptyLabels.length > 0 && <EmptyFieldsNotice labels={emptyLabels} />}

      {session.status === 'notes-ready' && !hasTranscript && idle && <TranscriptGoneNotice />}

      {generating && <GenerationProgress tokens={generation.tokens} startedAt={generation.startedAt} sessionId={session.id} />}

      {showsNote && (
        <NoteSections
          session={session}
          patient={patient}
          sections={sections}
          texts={texts}
          recap={recap}
          // Editable while a regeneration runs: autosave goes on, and the note it brings replaces
          // the texts when it arrives.
          readOnly={finalized}
          dispatch={dispatch}
          onFocus={() => {
            if (latest.current.session.note_unreviewed) marker.trigger();
          }}
          onRegenerateSection={mayRegenerate && idle ? regenerateSection : undefined}
        />
      )}

      {session.status === 'notes-ready' && (
        <p className="muted small">You can export or copy at any time. Finalize locks the note for the record.</p>
      )}

      <NoteTranscript session={session} patient={patient} flush={flush} onNotice={setToast} />
    </div>
  );
}
