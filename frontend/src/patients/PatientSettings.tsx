// The patient's settings panel: dates, therapy modality, note format, note prompt, auto-stop
// and the intake notes. Each choice is stored at once; a failed store shows its error beside
// the control and puts the control back to the stored value.

import { useEffect, useState, type ReactNode } from 'react';
import { failureText } from '../api/failure';
import { patientsApi } from '../api/groups';
import type { Patient } from '../api/records';
import { useTerminology } from '../providers/terminology';
import { BUILTIN_NOTE_TEMPLATES, templateById, templateSections } from '../templates/builtin';
import { TEXT } from '../texts';
import { formatLongDate, parseLocalDate, parseTimestamp } from '../ui/dates';
import { IntakeNotes } from './IntakeNotes';
import { ErrorLine } from '../ui/ErrorLine';
import { usePrivacy } from '../providers/privacy';

export const MODALITIES = [
  ['cbt', 'CBT'],
  ['dbt', 'DBT'],
  ['act', 'ACT'],
  ['psychodynamic', 'Psychodynamic'],
  ['person-centered', 'Person-Centered'],
  ['integrative', 'Integrative'],
  ['emdr', 'EMDR'],
  ['eft', 'EFT (Couples)'],
  ['gottman', 'Gottman (Couples)'],
  ['other', 'Other'],
] as const;

export const AUTO_STOP_CHOICES: readonly (readonly [number | null, string])[] = [
  [null, 'Default'],
  [0, 'Off'],
  [30, '30 min'],
  [45, '45 min'],
  [50, '50 min'],
  [60, '60 min'],
  [75, '75 min'],
  [90, '90 min'],
  [120, '2 hr'],
];

export function modalityKeys(modality: string | null | undefined): string[] {
  return (modality ?? '')
    .split(',')
    .map((key) => key.trim())
    .filter((key) => key !== '');
}

/** The modality text after a click on a chip, or null when the click would leave none. */
export function toggledModality(modality: string | null | undefined, key: string): string | null {
  const keys = modalityKeys(modality);
  const next = keys.includes(key) ? keys.filter((k) => k !== key) : [...keys, key];
  return next.length === 0 ? null : next.join(',');
}

type Control = 'modality' | 'format' | 'prompt' | 'autoStop';

export function PatientSettings({
  patient,
  defaultFormat,
  open,
  onToggle,
  onPatientChange,
  isCurrent,
}: {
  patient: Patient;
  defaultFormat: string | null;
  open: boolean;
  onToggle(): void;
  /** Applies a change to the page's record of this patient. */
  onPatientChange(change: (patient: Patient) => Patient): void;
  /** Whether answers for this patient still belong on the page. */
  isCurrent(): boolean;
}) {
  const { fill } = useTerminology();
  const [errors, setErrors] = useState<Partial<Record<Control, string>>>({});

  /**
   * Stores one setting. A chip shows its new value at once and a failure puts the old one back;
   * the note prompt (`afterwards`) changes the record only once stored, so a failure keeps
   * the typed text in its box. Either way a failure says why beside the control.
   */
  const store = async <K extends keyof Patient>(
    control: Control,
    key: K,
    value: Patient[K],
    send: () => Promise<unknown>,
    afterwards = false,
  ): Promise<boolean> => {
    const before = patient[key];
    setErrors((now) => ({ ...now, [control]: undefined }));
    if (!afterwards) onPatientChange((p) => ({ ...p, [key]: value }));
    try {
      await send();
      if (afterwards && isCurrent()) onPatientChange((p) => ({ ...p, [key]: value }));
      return true;
    } catch (failure) {
      if (!isCurrent()) return false;
      if (!afterwards) onPatientChange((p) => (p[key] === value ? { ...p, [key]: before } : p));
      setErrors((now) => ({ ...now, [control]: failureText(failure) }));
      return false;
    }
  };

  const { privacyMode } = usePrivacy();
  const dob = patient.dob ? parseLocalDate(patient.dob) : null;
  const since = parseTimestamp(patient.created_at);
  const keys = modalityKeys(patient.modality);
  const inEffect = templateById(patient.note_format ?? defaultFormat);
  const sections = templateSections(inEffect.id).map((section) => section.label);

  return (
    <section className="panel settings-panel" aria-labelledby="settings-heading">
      <h2 id="settings-heading" className="panel__heading">
        <button type="button" className="panel__toggle" aria-expanded={open} onClick={onToggle}>
          <span>{fill(TEXT.settingsHeading)}</span>
          <span className={`chevron${open ? ' chevron--open' : ''}`} aria-hidden="true">
            ▸
          </span>
        </button>
      </h2>
      {open && (
        <div className="settings-panel__body">
          <dl className="settings-facts">
            <div>
              <dt>{TEXT.settingsDob}</dt>
              <dd>{privacyMode && dob ? TEXT.hiddenInPrivacy : dob ? formatLongDate(dob) : '—'}</dd>
            </div>
            <div>
              <dt>{fill(TEXT.settingsSince)}</dt>
              <dd>{since ? formatLongDate(since) : '—'}</dd>
            </div>
          </dl>

          <SettingRow label={TEXT.settingsModality} error={errors.modality}>
            {MODALITIES.map(([key, label]) => (
              <Chip
                key={key}
                selected={keys.includes(key)}
                onClick={() => {
                  const next = toggledModality(patient.modality, key);
                  if (next === null) return;
                  void store('modality', 'modality', next, () => patientsApi.setModality(patient.id, next));
                }}
              >
                {label}
              </Chip>
            ))}
          </SettingRow>

          <SettingRow
            label={TEXT.settingsNoteFormat}
            error={errors.format}
            footer={<p className="small muted">{`${inEffect.name} · ${sections.join(', ')}`}</p>}
          >
            {[null, ...BUILTIN_NOTE_TEMPLATES.map((template) => template.id)].map((value) => (
              <Chip
                key={value ?? 'default'}
                selected={(patient.note_format ?? null) === value}
                onClick={() =>
                  void store('format', 'note_format', value, () => patientsApi.setNoteFormat(patient.id, value))
                }
              >
                {value === null
                  ? fill(TEXT.defaultFormat, { name: templateById(defaultFormat).name })
                  : templateById(value).name}
              </Chip>
            ))}
          </SettingRow>

          <NotePromptSection
            patient={patient}
            error={errors.prompt}
            onSave={(typed) =>
              store(
                'prompt',
                'note_prompt',
                typed.trim() === '' ? null : typed.trim(),
                () => patientsApi.setNotePrompt(patient.id, typed),
                true,
              )
            }
          />

          <SettingRow
            label={TEXT.settingsAutoStop}
            error={errors.autoStop}
            footer={
              <p className="small muted">
                {TEXT.autoStopHintStart}
                <strong>{TEXT.autoStopHintDefault}</strong>
                {TEXT.autoStopHintEnd}
              </p>
            }
          >
            {AUTO_STOP_CHOICES.map(([value, label]) => (
              <Chip
                key={label}
                selected={(patient.auto_stop_minutes ?? null) === value}
                onClick={() =>
                  void store('autoStop', 'auto_stop_minutes', value, () =>
                    patientsApi.setAutoStopMinutes(patient.id, value),
                  )
                }
              >
                {label}
              </Chip>
            ))}
          </SettingRow>

          {patient.notes && <IntakeNotes text={patient.notes} />}
        </div>
      )}
    </section>
  );
}

function SettingRow({
  label,
  error,
  footer,
  children,
}: {
  label: string;
  error?: string;
  footer?: ReactNode;
  children: ReactNode;
}) {
  return (
    <div className="setting-row" role="group" aria-label={label}>
      <p className="setting-row__label">{label}</p>
      <div className="chip-row">{children}</div>
      {footer}
      <ErrorLine text={error} />
    </div>
  );
}

export function Chip({
  selected,
  onClick,
  children,
}: {
  selected: boolean;
  onClick(): void;
  children: ReactNode;
}) {
  return (
    <button type="button" className={`chip${selected ? ' chip--selected' : ''}`} aria-pressed={selected} onClick={onClick}>
      {children}
    </button>
  );
}

function NotePromptSection({
  patient,
  error,
  onSave,
}: {
  patient: Patient;
  error?: string;
  onSave(typed: string): Promise<boolean>;
}) {
  const { fill } = useTerminology();
  const stored = patient.note_prompt ?? '';
  const [text, setText] = useState(stored);
  const [saved, setSaved] = useState(false);

  // The box follows the stored prompt whenever that changes (also from another view).
  useEffect(() => setText(stored), [stored]);
  useEffect(() => {
    if (!saved) return;
    const timer = window.setTimeout(() => setSaved(false), 2000);
    return () => window.clearTimeout(timer);
  }, [saved]);

  return (
    <div className="setting-row">
      <label className="setting-row__label" htmlFor="note-prompt">
        {TEXT.notePromptLabel}
      </label>
      <textarea
        id="note-prompt"
        className="text-box"
        rows={3}
        placeholder={fill(TEXT.notePromptPlaceholder)}
        value={text}
        onChange={(event) => {
          setText(event.target.value);
          setSaved(false);
        }}
      />
      <div className="inline-actions">
        <button
          type="button"
          className="button button--primary button--small"
          disabled={text === stored}
          onClick={async () => {
            setSaved(false);
            const typed = text;
            // Only a save that went through says so.
            if (await onSave(typed)) setSaved(true);
          }}
        >
          {saved ? TEXT.saved : TEXT.save}
        </button>
        {text.trim() !== '' && (
          <button type="button" className="button button--secondary button--small" onClick={() => setText('')}>
            {TEXT.clear}
          </button>
        )}
        <span className="small muted">{TEXT.notePromptHint}</span>
      </div>
      <ErrorLine text={error} />
    </div>
  );
}
