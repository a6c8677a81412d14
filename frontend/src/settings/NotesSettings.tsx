// How notes are written: modalities, the therapist's pronouns, the word for the people seen, the
// note format, default billing codes, detail, quotes, standing instructions and the header of
// exported notes. Each change is stored at once; a failed store says why and shows the old value.

import { useEffect, useState } from 'react';
import { useStored } from './stored';
import { invokeCommand } from '../api/client';
import { EXPORT_HEADER_FIELDS, exportHeaderApi, type ExportHeaderField } from '../api/exportHeader';
import { failureText } from '../api/failure';
import { cptApi, notesApi } from '../api/groups';
import type { CptDefaults, SessionType } from '../api/records';
import { CptCodePicker } from '../billing/CptCodePicker';
import { EXPORT_HEADER_FIELD_TEXTS } from '../noteExport/noteText';
import { cptDefaultsCache } from '../billing/defaults';
import { useTerminology, type TermWord } from '../providers/terminology';
import { BUILTIN_NOTE_TEMPLATES, templateSections } from '../templates/builtin';
import { ChoiceList, Section, type Choice } from './Section';
import {
  DENSITY_DEFAULT,
  modalityKeys,
  QUOTES_DEFAULT,
  storedChoice,
  storedHeaderFields,
  toggledHeaderFields,
  toggledModality,
} from './rules';

export const MODALITY_CHOICES: readonly [string, string, string][] = [
  ['cbt', 'CBT', 'Cognitive Behavioral Therapy — structured, thought-pattern focused'],
  ['dbt', 'DBT', 'Dialectical Behavior Therapy — emotion regulation and distress tolerance'],
  ['act', 'ACT', 'Acceptance and Commitment Therapy — values-based, mindfulness-oriented'],
  ['psychodynamic', 'Psychodynamic', 'Insight-oriented, exploring unconscious patterns and past experience'],
  ['person-centered', 'Person-Centered', 'Humanistic, client-led with unconditional positive regard'],
  ['integrative', 'Integrative', 'Draws from multiple modalities based on client need'],
  ['emdr', 'EMDR', 'Eye Movement Desensitization and Reprocessing — trauma-focused'],
  ['eft', 'EFT (Couples)', 'Emotionally Focused Therapy — attachment-based couples work'],
  ['gottman', 'Gottman Method (Couples)', 'Research-based couples therapy — Four Horsemen, repair attempts, love maps'],
  ['other', 'Other', 'Another approach not listed above'],
];

export function TherapyModalitySettings() {
  const { fill } = useTerminology();
  const stored = useStored(() => notesApi.getModality());
  const chosen = modalityKeys(stored.value);
  const toggle = (key: string) => {
    const next = toggledModality(stored.value, key);
    if (next === null) return;
    void stored.write(next, () => notesApi.setModality(next));
  };
  return (
    <Section
      title="Therapy Modality"
      text={fill('Default modalities for new {terms}. Select one or more. Each {term} can be changed individually on their profile.')}
      error={stored.error}
    >
      {MODALITY_CHOICES.map(([value, label, description]) => {
        const on = chosen.includes(value);
        return (
          <button key={value} type="button" role="checkbox" aria-checked={on} className="choice-row" onClick={() => toggle(value)}>
            <span className={on ? 'check-box is-on' : 'check-box'} aria-hidden="true">
              {on ? '✓' : ''}
            </span>
            <span className="choice-row__text">
              <span className="choice-row__label">{label}</span>
              <span className="small muted">{description}</span>
            </span>
          </button>
        );
      })}
    </Section>
  );
}

const PRONOUNS: readonly [string, string][] = [
  ['', 'Not specified'],
  ['he/him', 'He / Him'],
  ['she/her', 'She / Her'],
  ['they/them', 'They / Them'],
];

export function PronounsSettings() {
  const stored = useStored(() => invokeCommand('cmd_get_config', { key: 'therapist_pronouns' }));
  const [shown, setShown] = useState<string | null>(null);
  const value = shown ?? stored.value ?? '';
  const choose = async (next: string) => {
    const before = value;
    setShown(next);
    const ok = await stored.write(next, () => invokeCommand('cmd_set_config', { key: 'therapist_pronouns', value: next || null }));
    // A choice that was not stored goes back to the stored one.
    if (!ok) setShown(before);
  };
  return (
    <Section title="Your Pronouns" text="Used when the AI refers to you as the therapist in session notes." error={stored.error}>
      <div className="settings-row">
        <select
          className="select-input settings-select"
          aria-label="Your pronouns"
          disabled={!stored.loaded}
          value={value}
          onChange={(event) => void choose(event.target.value)}
        >
          {PRONOUNS.map(([v, label]) => (
            <option key={v} value={v}>
              {label}
            </option>
          ))}
        </select>
      </div>
    </Section>
  );
}

const TERMINOLOGY: readonly Choice<TermWord>[] = [
  { value: 'client', label: 'Clients', description: 'Common in private practice.' },
  { value: 'patient', label: 'Patients', description: 'Common in medical settings.' },
];

export function TerminologySettings() {
  const { term, setTerm } = useTerminology();
  const [error, setError] = useState<string | null>(null);
  return (
    <Section
      title="Terminology"
      text="Choose the term used throughout the app for the people you see. Applies everywhere in the interface; your existing records are unchanged."
      error={error}
    >
      <ChoiceList
        label="Terminology"
        choices={TERMINOLOGY}
        stored={term}
        onChoose={(word) =>
          void setTerm(word).then(
            () => setError(null),
            (failure) => setError(failureText(failure)),
          )
        }
      />
    </Section>
  );
}

export function NoteFormatSettings() {
  const stored = useStored(() => notesApi.getNoteFormat());
  const choices: Choice<string>[] = BUILTIN_NOTE_TEMPLATES.map((template) => ({
    value: template.id,
    label: template.name,
    detail: templateSections(template.id)
      .map((section) => section.label)
      .join(' · '),
    description: template.description,
  }));
  return (
    <Section
      title="Note Format"
      text="Choose the note format used when generating notes from transcripts. Applies to all new note generations."
      error={stored.error}
      after={<p className="small muted">Changing this does not rewrite any existing note.</p>}
    >
      <ChoiceList
        label="Note format"
        choices={choices}
        stored={stored.value}
        onChoose={(format) => void stored.write(format, () => notesApi.setNoteFormat(format))}
      />
    </Section>
  );
}

const SESSION_TYPES: readonly [SessionType, string, string][] = [
  ['individual', 'Individual sessions', 'Applied to every individual session unless overridden on the session'],
  ['couples', 'Couples sessions', 'Applied to every couples session unless overridden on the session'],
  ['group', 'Group sessions', 'Applied to every group session unless overridden on the session'],
];

export function BillingCodesSettings() {
  const stored = useStored<CptDefaults>(() => cptApi.getDefaults());
  const choose = async (type: SessionType, code: string | null) => {
    if (!code || !stored.value) return;
    const next = { ...stored.value, [type]: code };
    if (await stored.write(next, () => cptApi.setDefault(type, code))) void cptDefaultsCache.fetch().catch(() => undefined);
  };
  return (
    <Section
      title="Billing Codes"
      text="Default CPT code for each session type. Appears on exported notes; change it on any individual session from the session's ··· menu."
      error={stored.error}
    >
      {SESSION_TYPES.map(([type, label, description]) => (
        <div key={type} className="settings-row settings-row--split settings-row--cpt">
          <div>
            <p className="choice-row__label">{label}</p>
            <p className="small muted">{description}</p>
          </div>
          <div className="settings-cpt">
            <CptCodePicker value={stored.value?.[type] ?? null} disabled={!stored.value} onChange={(code) => void choose(type, code)} />
          </div>
        </div>
      ))}
    </Section>
  );
}

const DENSITIES = ['brief', 'standard', 'detailed'] as const;
const DENSITY_CHOICES: readonly Choice<(typeof DENSITIES)[number]>[] = [
  { value: 'brief', label: 'Concise', description: 'The shortest, tightest notes Tessarine produces — roughly half the length of Standard' },
  { value: 'standard', label: 'Standard', description: 'Balanced depth — covers the session thoroughly without extra elaboration' },
  { value: 'detailed', label: 'Comprehensive', description: 'Full clinical detail — 5–7 sentences per section, captures nuance and quotes' },
];

export function NoteDetailSettings() {
  const stored = useStored(() => notesApi.getNoteDensity());
  return (
    <Section
      title="Note Detail Level"
      text="Controls how much detail the AI includes in each section. Applies to all new note generations."
      error={stored.error}
    >
      <ChoiceList
        label="Note detail level"
        choices={DENSITY_CHOICES}
        stored={stored.loaded ? storedChoice(stored.value, DENSITIES, DENSITY_DEFAULT) : null}
        onChoose={(density) => void stored.write(density, () => notesApi.setNoteDensity(density))}
      />
    </Section>
  );
}

const QUOTES = ['none', 'some', 'many'] as const;
const QUOTE_CHOICES: readonly Choice<(typeof QUOTES)[number]>[] = [
  { value: 'none', label: 'No quotes', description: 'All reported speech paraphrased — clean, fully clinical third-person voice' },
  { value: 'some', label: 'Some quotes', description: 'Key statements included where they add clinical weight (default)' },
  { value: 'many', label: 'Many quotes', description: "Client's voice throughout — verbatim quotes used liberally to ground observations" },
];

export function DirectQuotesSettings() {
  const stored = useStored(() => notesApi.getNoteQuotes());
  return (
    <Section title="Direct Quotes" text="How much of the client's own words appear verbatim in generated notes." error={stored.error}>
      <ChoiceList
        label="Direct quotes"
        choices={QUOTE_CHOICES}
        stored={stored.loaded ? storedChoice(stored.value, QUOTES, QUOTES_DEFAULT) : null}
        onChoose={(quotes) => void stored.write(quotes, () => notesApi.setNoteQuotes(quotes))}
      />
    </Section>
  );
}

export function CustomInstructionsSettings() {
  const stored = useStored(() => notesApi.getNoteCustomInstructions());
  const [text, setText] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  useEffect(() => {
    if (!saved) return;
    const timer = window.setTimeout(() => setSaved(false), 1500);
    return () => window.clearTimeout(timer);
  }, [saved]);
  const shown = text ?? stored.value ?? '';
  return (
    <Section
      title="Note Generation"
      text="Custom instructions applied to every note generation. Use this to encode your clinical voice, preferred terminology, or standing preferences."
      error={stored.error}
    >
      <div className="settings-row settings-instructions">
        <textarea
          className="text-area"
          rows={4}
          aria-label="Custom instructions"
          placeholder="e.g. Always use person-first language. Write in a warm, conversational clinical style."
          value={shown}
          onChange={(event) => setText(event.target.value)}
          onBlur={() =>
            void stored.write(shown, () => notesApi.setNoteCustomInstructions(shown)).then((ok) => {
              setSaved(ok);
              // A text that was not stored gives way to the one that is.
              if (!ok) setText(null);
            })
          }
        />
        {saved && <span className="small accent settings-instructions__saved">Saved</span>}
      </div>
    </Section>
  );
}

export function ExportHeaderSettings() {
  const stored = useStored(() => invokeCommand('cmd_get_config', { key: 'export_header_fields' }));
  const [fields, setFields] = useState<ExportHeaderField[] | null>(null);
  const ticked = fields ?? (stored.loaded ? storedHeaderFields(stored.value) : []);
  const toggle = async (field: ExportHeaderField) => {
    const before = ticked;
    const next = toggledHeaderFields(ticked, field);
    setFields(next);
    try {
      await exportHeaderApi.setGlobalDefault(next);
      stored.setError(null);
    } catch (failure) {
      // The boxes go back to what is stored.
      setFields(before);
      stored.setError(failureText(failure));
    }
  };
  return (
    <Section
      title="Exported Note Header"
      text="Identifiers printed at the top of exported notes (PDF, text, copy) for insurers and charts. This is the default for every client; you can change it per client when exporting, and that choice is remembered for them."
      error={stored.error}
      narrow
    >
      {EXPORT_HEADER_FIELDS.map((field) => (
        <label key={field} className="settings-row checkbox-row">
          <input type="checkbox" disabled={!stored.loaded} checked={ticked.includes(field)} onChange={() => void toggle(field)} />
          <span>
            {EXPORT_HEADER_FIELD_TEXTS[field].checkbox}
            <br />
            <span className="small muted">{EXPORT_HEADER_FIELD_TEXTS[field].hint}</span>
          </span>
        </label>
      ))}
    </Section>
  );
}
