// The pieces the note view is made of: a section, its growing text box, the regenerate menu,
// the box for the instructions of a generation, the diagnoses and the "generating" mark.

import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { notesApi } from '../api/groups';
import type { Patient, Session } from '../api/records';
import { useTerminology } from '../providers/terminology';
import { usePointerDownOutside } from '../ui/outside';

export function GeneratingIndicator({ modelLoading, extracting }: { modelLoading: boolean; extracting: boolean }) {
  return (
    <span className="note-generating" role="status">
      <span className="save-status__pulse" aria-hidden="true" />
      {modelLoading ? 'Loading AI model…' : extracting ? 'Analyzing session…' : 'Generating…'}
    </span>
  );
}

export function RegenerateControl({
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

export function GrowingTextArea({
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

export function NoteSectionView({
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

export function GenerationInstructionsBox({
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

export function Diagnoses({ patient, session }: { patient: Patient | null; session: Session }) {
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
