// One session's clinical note: its first generation, editing section by section with autosave,
// regeneration of the whole note or of one section, finalizing and unlocking, and its transcript.
// The lock lives in useFinalize and NoteLockControls, the pieces in noteParts.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { notesApi, patientsApi, sessionsApi } from '../api/groups';
import type { Patient, Session } from '../api/records';
import { durationWarning, effectiveCptCode, sessionMinutes, warningText } from '../billing/catalog';
import { useCptDefaults } from '../billing/defaults';
import { completionChime, errorChime } from '../sessions/chimes';
import { RecapDisplay } from '../sessions/RecapDisplay';
import { NoteExportActions } from '../noteExport/NoteExportActions';
import { startNotesKeptRelay, takeKeptFields } from '../events/notesKeptRelay';
import { useWindowEvent } from '../events/hooks';
import { useTerminology } from '../providers/terminology';
import { fieldProvenance, fillHint, templateById, type TemplateSection } from '../templates/builtin';
import { NoteAutosave, ReviewMarker, type AutosaveStatus, type NoteValues } from './autosave';
import { DiagnosisQuickAdd } from './DiagnosisQuickAdd';
import { GenerationProgress } from './GenerationProgress';
import { startGeneration, useGeneration } from './generation';
import { FormatPrompt } from './FormatPrompt';
import { resolvedFormat, sectionsOf, sectionTextsOf, type SectionTexts } from './noteModel';
import { FinalizeControl, FinalizeNotices, UnlockControl } from './NoteLockControls';
import { Diagnoses, GeneratingIndicator, GenerationInstructionsBox, NoteSectionView, RegenerateControl } from './noteParts';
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

function useAutosaveStatus(autosave: NoteAutosave | null): AutosaveStatus {
  const [status, setStatus] = useState<AutosaveStatus>({ saving: false, failure: null });
  useEffect(() => {
    if (!autosave) return;
    setStatus(autosave.status);
    return autosave.subscribe(() => setStatus(autosave.status));
  }, [autosave]);
  return status;
}

export function NoteEditor({ session, patient: patientInput, onUpdated, onGeneratingChanged, onPatientUpdated }: NoteEditorProps) {
  const { singular } = useTerminology();
  const cptDefaults = useCptDefaults();
  const [texts, setTexts] = useState<SectionTexts>(() => sectionTextsOf(session));
  const [recap, setRecap] = useState(() => session.session_summary ?? '');
  const baseline = useRef<{ baseline: SectionTexts }>({ baseline: sectionTextsOf(session) });
  const [instructions, setInstructions] = useState('');
  const [keptLabels, setKeptLabels] = useState<string[]>([]);
  const [formatPrompt, setFormatPrompt] = useState<{ replaceAll: boolean; to: string } | null>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const [toast, setToast] = useState<string | null>(null);
  const [ownPatient, setOwnPatient] = useState<Patient | null>(null);
  const [autosave, setAutosave] = useState<NoteAutosave | null>(null);
  const generation = useGeneration(session.id);

  const patient = ownPatient && patientInput && ownPatient.id === patientInput.id ? ownPatient : patientInput;
  const template = templateById(session.note_format);
  const sections = useMemo(() => sectionsOf(session), [session.note_format]);
  const finalized = session.status === 'finalized';
  const generating = generation.state === 'generating';
  const failed = generation.state === 'error';
  const provenance = useMemo(() => fieldProvenance(session), [session.note_field_meta]);

  // Everything the callbacks need of the latest render, so that they keep their identity.
  const latest = useRef({ session, onUpdated, onGeneratingChanged, onPatientUpdated, texts, recap, sections });
  latest.current = { session, onUpdated, onGeneratingChanged, onPatientUpdated, texts, recap, sections };
  const shownId = useRef(session.id);
  shownId.current = session.id;

  /** Hands a returned record to the host only while the view still shows its session. */
  const updated = useCallback((record: Session) => {
    if (record.id === shownId.current) latest.current.onUpdated(record);
  }, []);

  const takeKept = useCallback((sessionId: string) => {
    const kept = takeKeptFields(sessionId);
    const byId = new Map(latest.current.sections.map((s) => [s.fieldId, s.label]));
    setKeptLabels(kept.map((id) => byId.get(id) ?? id));
  }, []);

  // Loading a session: texts, baseline and an autosave of its own. Going away or to another
  // session saves what was typed and not yet sent.
  useEffect(() => {
    const loaded = latest.current.session;
    const values = valuesOf(loaded);
    setTexts(values.texts);
    setRecap(values.recap);
    const own = { baseline: values.texts };
    baseline.current = own;
    setFormatPrompt(null);
    setMenuOpen(false);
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
    takeKept(loaded.id);
    return () => {
      void autosaveOf.flush().finally(() => autosaveOf.close());
    };
  }, [session.id, updated, takeKept]);

  const autosaveStatus = useAutosaveStatus(autosave);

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
    setTexts(values.texts);
    setRecap(values.recap);
    baseline.current.baseline = values.texts;
    autosave?.reset(values);
    setInstructions('');
  }, [generation.arrivals, generation.arrived, session.id, autosave]);

  useWindowEvent('notes-kept', (detail) => {
    if (detail?.id === shownId.current) takeKept(detail.id);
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
      setKeptLabels([]);
      setMenuOpen(false);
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

  const prePrompt = () => (instructions.trim() === '' ? null : instructions);

  const generateWhole = (replaceAll: boolean, reformat: boolean) => {
    const sessionId = session.id;
    const text = prePrompt();
    void generate(() => notesApi.generate(sessionId, { prePrompt: text, replaceAll, reformat }));
  };

  const regenerateWithFormatCheck = async (replaceAll: boolean) => {
    setMenuOpen(false);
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
      setFormatPrompt({ replaceAll, to: format });
      return;
    }
    generateWhole(replaceAll, false);
  };

  const regenerateSection = (section: TemplateSection) => {
    const sessionId = session.id;
    void generate(() => notesApi.regenerateField(sessionId, section.fieldId, null));
  };

  const lock = useFinalize(session, flush, updated, setToast);
  const { finalize, setFinalize, unlock, setUnlock } = lock;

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
  const currentName = template.name;
  const newName = formatPrompt ? templateById(formatPrompt.to).name : '';
  // A regeneration writes the sections: typing into them meanwhile would be overwritten.
  const sectionsReadOnly = finalized || generating;

  return (
    <div className="note-editor">
      {toast && (
        <div className="note-toast" role="status">
          <span aria-hidden="true">✓</span> <span>{toast}</span>
          <button type="button" className="icon-button" aria-label="Dismiss" onClick={() => setToast(null)}>
            ✕
          </button>
        </div>
      )}
      {warning && <div className="note-warning">CPT check: {warningText(warning)}.</div>}
      {failed && generation.error && (
        <div className="error-box note-failure" role="alert">
          <strong>Note generation failed</strong>
          <p>{generation.error}</p>
          <button type="button" className="button button--secondary button--small" onClick={() => generateWhole(false, false)}>
            Retry
          </button>
        </div>
      )}
      {autosaveStatus.failure && (
        <div className="error-box note-save-failure" role="alert">
          <span>Couldn't save: {autosaveStatus.failure}</span>
          <button type="button" className="button button--secondary button--small" onClick={() => void autosave?.retry()}>
            Retry
          </button>
        </div>
      )}

      <header className="note-editor__header">
        <div className="note-editor__title">
          <h2>{currentName} Note</h2>
          {session.note_unreviewed && (
            <span className="note-new" title="New note — not reviewed yet" aria-label="New note, not reviewed yet">
              <span className="status-dot status-dot--sage" /> New
            </span>
          )}
        </div>
        <div className="note-editor__actions">
          {autosaveStatus.saving && <span className="muted small">Saving…</span>}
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
          {finalized && (
            <>
              <span className="note-chip note-chip--final">Finalized</span>
              <UnlockControl unlock={unlock} setUnlock={setUnlock} onConfirm={() => void lock.confirmUnlock()} />
            </>
          )}
          {!finalized && session.status !== 'transcribed' && (
            <>
              {generating && <GeneratingIndicator modelLoading={generation.modelLoading} extracting={generation.extractionSeen} />}
              <FinalizeControl
                finalize={finalize}
                generating={generating}
                setFinalize={setFinalize}
                onConfirm={() => void lock.confirmFinalize()}
              />
            </>
          )}
          {session.status === 'transcribed' &&
            (generating ? (
              <GeneratingIndicator modelLoading={generation.modelLoading} extracting={generation.extractionSeen} />
            ) : (
              <button type="button" className="button button--primary button--small" onClick={() => generateWhole(false, false)}>
                Generate Notes
              </button>
            ))}
        </div>
      </header>

      <FinalizeNotices finalize={finalize} session={session} onDismiss={lock.dismissNotice} />

      {!finalized && (session.status === 'transcribed' || session.status === 'notes-ready') && idle && hasTranscript && (
        <div className="note-block">
          {session.status === 'transcribed' && patient && <DiagnosisQuickAdd patient={patient} onSaved={patientSaved} />}
          <GenerationInstructionsBox
            label={session.status === 'transcribed' ? 'Session notes for this generation' : 'Instructions for regeneration'}
            value={instructions}
            onChange={setInstructions}
          />
          {session.status === 'notes-ready' &&
            (formatPrompt ? (
              <FormatPrompt
                term={singular.toLowerCase()}
                currentName={currentName}
                newName={newName}
                onSwitch={() => {
                  setFormatPrompt(null);
                  generateWhole(true, true);
                }}
                onKeep={() => {
                  const { replaceAll } = formatPrompt;
                  setFormatPrompt(null);
                  generateWhole(replaceAll, false);
                }}
                onCancel={() => setFormatPrompt(null)}
              />
            ) : (
              <RegenerateControl
                open={menuOpen}
                onOpen={setMenuOpen}
                onKeep={() => void regenerateWithFormatCheck(false)}
                onReplace={() => void regenerateWithFormatCheck(true)}
              />
            ))}
        </div>
      )}

      {keptLabels.length > 0 && idle && !failed && (
        <div className="note-notice">
          Regenerated. Kept your edits to {keptLabels.join(', ')}.
          {!finalized && hasTranscript && (
            <button type="button" className="link-button" onClick={() => void regenerateWithFormatCheck(true)}>
              Replace all instead
            </button>
          )}
        </div>
      )}

      {!finalized && session.status === 'notes-ready' && !hasTranscript && idle && (
        <div className="note-notice">
          The transcript for this session was deleted per your retention settings, so the AI can't regenerate the note. You can edit
          the sections below directly and re-finalize when you're done.
        </div>
      )}

      {generating && (
        <GenerationProgress tokens={generation.tokens} startedAt={generation.startedAt} />
      )}

      {showsNote && (
        <div
          className="note-sections"
          onFocus={() => {
            if (latest.current.session.note_unreviewed) marker.trigger();
          }}
        >
          {sections.map((section) => {
            const source = provenance.get(section.fieldId)?.source;
            return (
              <NoteSectionView
                key={section.fieldId}
                label={section.label}
                hint={fillHint(section, singular)}
                text={texts[section.key]}
                readOnly={sectionsReadOnly}
                tag={source === 'edited' ? 'Edited by you' : source === 'imported' ? 'Imported' : null}
                onChange={(text) => setTexts((current) => ({ ...current, [section.key]: text }))}
                onRegenerate={!finalized && hasTranscript && idle ? () => regenerateSection(section) : undefined}
              />
            );
          })}
          <hr className="note-divider" />
          {finalized ? (
            <section className="note-section">
              <h3 className="note-section__label">Session Recap</h3>
              <RecapDisplay recap={recap} />
            </section>
          ) : (
            <NoteSectionView
              label="Session Recap"
              hint="Pre-session review recap"
              text={recap}
              readOnly={sectionsReadOnly}
              tag={null}
              copy={false}
              onChange={setRecap}
            />
          )}
          <Diagnoses patient={patient} session={session} />
        </div>
      )}

      {session.status === 'notes-ready' && (
        <p className="muted small">You can export or copy at any time. Finalize locks the note for the record.</p>
      )}

      <NoteTranscript session={session} patient={patient} flush={flush} onNotice={setToast} />
    </div>
  );
}
