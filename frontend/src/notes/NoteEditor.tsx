// One session's clinical note: its first generation, editing section by section with autosave,
// regeneration of the whole note or of one section, finalizing and unlocking, and its transcript.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { invokeCommand } from '../api/client';
import { failureText } from '../api/failure';
import { notesApi, patientsApi, sessionsApi } from '../api/groups';
import type { Patient, Session } from '../api/records';
import { durationWarning, effectiveCptCode, sessionMinutes, warningText } from '../billing/catalog';
import { useCptDefaults } from '../billing/defaults';
import { completionChime, errorChime } from '../sessions/chimes';
import { RecapDisplay } from '../sessions/RecapDisplay';
import { TranscriptViewer } from '../sessions/TranscriptViewer';
import { NoteExportActions } from '../noteExport/NoteExportActions';
import { askTranscriptPath } from './transcriptExport';
import { startNotesKeptRelay, takeKeptFields } from '../events/notesKeptRelay';
import { useWindowEvent } from '../events/hooks';
import { useTerminology } from '../providers/terminology';
import { useNavigate } from '../router/router';
import { fieldProvenance, fillHint, templateById, type TemplateSection } from '../templates/builtin';
import { usePointerDownOutside } from '../ui/outside';
import { NoteAutosave, ReviewMarker, type AutosaveStatus, type NoteValues } from './autosave';
import { DiagnosisQuickAdd } from './DiagnosisQuickAdd';
import { GenerationProgress } from './GenerationProgress';
import { startGeneration, useGeneration } from './generation';
import {
  deletionNotice,
  deletionPhrase,
  finalizeQuestion,
  finalizeToast,
  resolvedFormat,
  sectionsOf,
  sectionTextsOf,
  UNKNOWN_RETENTION_WARNING,
  type DeletionPhrase,
  type SectionTexts,
} from './noteModel';
import './notes.css';

export interface NoteEditorProps {
  session: Session;
  patient: Patient | null;
  onUpdated(session: Session): void;
  onGeneratingChanged(generating: boolean): void;
  onPatientUpdated(patient: Patient): void;
}

interface FinalizeState {
  open: boolean;
  busy: boolean;
  error: string;
  phrase: DeletionPhrase | null;
  /** The policies could not be read: the question warns instead of promising nothing. */
  unknown: boolean;
  noticeDismissed: boolean;
}

const FINALIZE_CLOSED: FinalizeState = {
  open: false,
  busy: false,
  error: '',
  phrase: null,
  unknown: false,
  noticeDismissed: true,
};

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
  const navigate = useNavigate();
  const cptDefaults = useCptDefaults();
  const [texts, setTexts] = useState<SectionTexts>(() => sectionTextsOf(session));
  const [recap, setRecap] = useState(() => session.session_summary ?? '');
  const baseline = useRef<{ baseline: SectionTexts }>({ baseline: sectionTextsOf(session) });
  const [instructions, setInstructions] = useState('');
  const [keptLabels, setKeptLabels] = useState<string[]>([]);
  const [formatPrompt, setFormatPrompt] = useState<{ replaceAll: boolean; to: string } | null>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const [finalize, setFinalize] = useState<FinalizeState>(FINALIZE_CLOSED);
  const [unlock, setUnlock] = useState({ open: false, busy: false, error: '' });
  const [toast, setToast] = useState<string | null>(null);
  const [transcriptOpen, setTranscriptOpen] = useState(session.status === 'transcribed');
  const [transcriptSearch, setTranscriptSearch] = useState('');
  const [exporting, setExporting] = useState(false);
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
    setFinalize(FINALIZE_CLOSED);
    setUnlock({ open: false, busy: false, error: '' });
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

  // Finalize: what it will delete is read each time the question opens and when the session's
  // recording or transcript changes meanwhile.
  useEffect(() => {
    if (!finalize.open) return;
    let live = true;
    Promise.all([
      sessionsApi.getAudioRetentionPolicy(),
      sessionsApi.getTranscriptRetentionPolicy(),
      invokeCommand('cmd_get_config', { key: 'finalize_deletion_notice_dismissed' }),
    ]).then(
      ([audio, transcript, flag]) => {
        if (!live) return;
        setFinalize((state) => ({
          ...state,
          phrase: deletionPhrase({ audio, transcript }, latest.current.session),
          unknown: false,
          noticeDismissed: flag === '1',
        }));
      },
      () => {
        if (live) setFinalize((state) => ({ ...state, phrase: null, unknown: true, noticeDismissed: true }));
      },
    );
    return () => {
      live = false;
    };
  }, [finalize.open, session.audio_path, session.transcript]);

  const confirmFinalize = async () => {
    setFinalize((state) => ({ ...state, busy: true, error: '' }));
    await flush();
    const before = { audio_path: session.audio_path, transcript: session.transcript };
    try {
      const result = await notesApi.finalize(session.id);
      updated(result);
      setFinalize(FINALIZE_CLOSED);
      setToast(finalizeToast(before, result));
    } catch (failure) {
      setFinalize((state) => ({ ...state, busy: false, error: failureText(failure) }));
    }
  };

  const confirmUnlock = async () => {
    setUnlock({ open: true, busy: true, error: '' });
    try {
      updated(await notesApi.unfinalize(session.id));
      setUnlock({ open: false, busy: false, error: '' });
    } catch (failure) {
      setUnlock({ open: true, busy: false, error: failureText(failure) });
    }
  };

  const exportTranscript = async () => {
    const name = patient?.name ?? '';
    const path = await askTranscriptPath(name, session.recorded_at);
    if (!path) return;
    setExporting(true);
    try {
      await sessionsApi.exportSessionTranscript(session.id, path, name);
      setToast('Transcript saved.');
    } catch (failure) {
      setToast(failureText(failure));
    } finally {
      setExporting(false);
    }
  };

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
              {unlock.open ? (
                <span className="note-confirm">
                  <span>{unlock.error || 'Unlock note for editing?'}</span>
                  <button type="button" className="button button--primary button--small" disabled={unlock.busy} onClick={() => void confirmUnlock()}>
                    {unlock.busy ? 'Unlocking…' : unlock.error ? 'Retry' : 'Yes'}
                  </button>
                  <button type="button" className="button button--secondary button--small" onClick={() => setUnlock({ open: false, busy: false, error: '' })}>
                    Cancel
                  </button>
                </span>
              ) : (
                <button type="button" className="button button--secondary button--small" onClick={() => setUnlock({ open: true, busy: false, error: '' })}>
                  Unlock
                </button>
              )}
            </>
          )}
          {!finalized && session.status !== 'transcribed' && (
            <>
              {generating && <GeneratingIndicator modelLoading={generation.modelLoading} extracting={generation.extractionSeen} />}
              {finalize.open ? (
                <span className="note-confirm">
                  <span>{finalize.error || finalizeQuestion(finalize.phrase)}</span>
                  <button type="button" className="button button--primary button--small" disabled={finalize.busy} onClick={() => void confirmFinalize()}>
                    {finalize.busy ? 'Finalizing…' : finalize.error ? 'Retry' : 'Yes'}
                  </button>
                  <button type="button" className="button button--secondary button--small" onClick={() => setFinalize(FINALIZE_CLOSED)}>
                    Cancel
                  </button>
                </span>
              ) : (
                <button
                  type="button"
                  className="button button--primary button--small"
                  disabled={generating}
                  onClick={() => setFinalize({ ...FINALIZE_CLOSED, open: true })}
                >
                  Finalize
                </button>
              )}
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

      {finalize.open && !finalized && finalize.unknown && (session.audio_path || session.transcript) && (
        <div className="note-notice note-notice--warning" role="alert">
          {UNKNOWN_RETENTION_WARNING}
        </div>
      )}
      {finalize.open && !finalized && finalize.phrase && !finalize.noticeDismissed && (
        <div className="note-notice">
          <span aria-hidden="true">ⓘ</span> {deletionNotice(finalize.phrase)}
          <div className="button-row button-row--start">
            <button type="button" className="link-button" onClick={() => navigate('/settings', { state: { tab: 'privacy' } })}>
              Change in Settings
            </button>
            <button
              type="button"
              className="link-button"
              onClick={() => {
                setFinalize((state) => ({ ...state, noticeDismissed: true }));
                invokeCommand('cmd_set_config', { key: 'finalize_deletion_notice_dismissed', value: '1' }).catch(
                  () => undefined,
                );
              }}
            >
              Don't show this again
            </button>
          </div>
        </div>
      )}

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
              <div role="alertdialog" aria-label="Note format changed" className="note-format-prompt">
                <p>
                  This note is {currentName}, but this {singular.toLowerCase()}'s notes now use {newName}. Regenerate it as{' '}
                  {newName}, or keep {currentName}?
                </p>
                <p className="muted small">Switching rewrites every section, so edits to this note don't carry over.</p>
                <div className="button-row button-row--start">
                  <button
                    type="button"
                    autoFocus
                    className="button button--primary button--small"
                    onClick={() => {
                      setFormatPrompt(null);
                      generateWhole(true, true);
                    }}
                  >
                    Switch to {newName}
                  </button>
                  <button
                    type="button"
                    className="button button--secondary button--small"
                    onClick={() => {
                      const { replaceAll } = formatPrompt;
                      setFormatPrompt(null);
                      generateWhole(replaceAll, false);
                    }}
                  >
                    Keep {currentName}
                  </button>
                  <button type="button" className="button button--secondary button--small" onClick={() => setFormatPrompt(null)}>
                    Cancel
                  </button>
                </div>
              </div>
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

      {hasTranscript && (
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
      )}
    </div>
  );
}

function GeneratingIndicator({ modelLoading, extracting }: { modelLoading: boolean; extracting: boolean }) {
  return (
    <span className="note-generating" role="status">
      <span className="save-status__pulse" aria-hidden="true" />
      {modelLoading ? 'Loading AI model…' : extracting ? 'Analyzing session…' : 'Generating…'}
    </span>
  );
}

function RegenerateControl({
  open,
  onOpen,
  onKeep,
  onReplace,
}: {
  open: boolean;
  onOpen(open: boolean): void;
  onKeep(): void;
  onReplace(): void;
}) {
  const root = useRef<HTMLDivElement>(null);
  usePointerDownOutside(root, () => {
    if (open) onOpen(false);
  });
  return (
    <div ref={root} className="regenerate-control">
      <button type="button" className="button button--secondary regenerate-control__main" onClick={onKeep}>
        Regenerate note
      </button>
      <button
        type="button"
        className="button button--secondary regenerate-control__arrow"
        aria-label="Regenerate options"
        aria-expanded={open}
        onClick={() => onOpen(!open)}
      >
        ▾
      </button>
      {open && (
        <div role="menu" className="regenerate-control__menu">
          <button type="button" role="menuitem" onClick={onKeep}>
            Keep my edits <span className="muted">(default)</span>
          </button>
          <button type="button" role="menuitem" onClick={onReplace}>
            Replace all
          </button>
        </div>
      )}
    </div>
  );
}

function GrowingTextArea({
  value,
  placeholder,
  label,
  onChange,
}: {
  value: string;
  placeholder?: string;
  label: string;
  onChange(value: string): void;
}) {
  const field = useRef<HTMLTextAreaElement>(null);
  useLayoutEffect(() => {
    const element = field.current;
    if (!element) return;
    element.style.height = 'auto';
    element.style.height = `${element.scrollHeight}px`;
  }, [value]);
  return (
    <textarea
      ref={field}
      className="note-textarea"
      rows={2}
      aria-label={label}
      placeholder={placeholder}
      value={value}
      onChange={(event) => onChange(event.target.value)}
    />
  );
}

function NoteSectionView({
  label,
  hint,
  text,
  readOnly,
  tag,
  copy = true,
  onChange,
  onRegenerate,
}: {
  label: string;
  hint: string;
  text: string;
  readOnly: boolean;
  tag: string | null;
  copy?: boolean;
  onChange(text: string): void;
  onRegenerate?: () => void;
}) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(timer);
  }, [copied]);
  return (
    <section className="note-section" aria-label={label}>
      <div className="note-section__header">
        <h3 className="note-section__label">{label.toUpperCase()}</h3>
        {tag && <span className="note-chip">{tag}</span>}
        <span className="note-section__tools">
          {onRegenerate && (
            <button
              type="button"
              className="link-button"
              title="Regenerate this section from the session; other sections stay as they are."
              onClick={onRegenerate}
            >
              ⟳ Regenerate
            </button>
          )}
          {copy && text !== '' && (
            <button
              type="button"
              className="link-button"
              onClick={() => {
                navigator.clipboard?.writeText(`${label.toUpperCase()}:\n${text}`).then(
                  () => setCopied(true),
                  () => undefined,
                );
              }}
            >
              {copied ? 'Copied!' : 'Copy'}
            </button>
          )}
        </span>
      </div>
      {readOnly ? (
        text === '' ? (
          <p className="note-section__text muted note-empty">—</p>
        ) : (
          <p className="note-section__text">{text}</p>
        )
      ) : (
        <>
          {hint && <p className="muted small note-section__hint">{hint}</p>}
          <GrowingTextArea value={text} label={label} placeholder={hint} onChange={onChange} />
        </>
      )}
    </section>
  );
}

function GenerationInstructionsBox({
  label,
  value,
  onChange,
}: {
  label: string;
  value: string;
  onChange(value: string): void;
}) {
  const { fill } = useTerminology();
  const [saved, setSaved] = useState(false);
  useEffect(() => {
    if (!saved) return;
    const timer = setTimeout(() => setSaved(false), 2000);
    return () => clearTimeout(timer);
  }, [saved]);
  return (
    <section className="note-instructions">
      <div className="note-block__label-row">
        <span className="note-block__label">
          {label} <span className="muted">(optional)</span>
        </span>
        {value.trim() !== '' &&
          (saved ? (
            <span className="muted small">Saved as default!</span>
          ) : (
            <button
              type="button"
              className="link-button"
              onClick={() => notesApi.setNoteCustomInstructions(value).then(() => setSaved(true), () => undefined)}
            >
              Save as default
            </button>
          ))}
      </div>
      <GrowingTextArea
        value={value}
        label={label}
        placeholder={fill("Any context to guide this generation, e.g. '{Term} disclosed new trauma history'")}
        onChange={onChange}
      />
    </section>
  );
}

function Diagnoses({ patient, session }: { patient: Patient | null; session: Session }) {
  if (patient && patient.diagnoses.length > 0) {
    return (
      <section className="note-diagnoses">
        <h3 className="note-section__label">Diagnoses</h3>
        {patient.diagnoses.map((diagnosis) => (
          <p key={diagnosis.code}>
            <span className="mono">{diagnosis.code}</span> — {diagnosis.label}
          </p>
        ))}
      </section>
    );
  }
  if (session.diagnosis_code) {
    return (
      <section className="note-diagnoses">
        <h3 className="note-section__label">Diagnosis</h3>
        <p>
          <span className="mono">{session.diagnosis_code}</span> — {session.diagnosis_label ?? ''}
        </p>
      </section>
    );
  }
  return null;
}
