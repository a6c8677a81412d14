import { useRef, useState } from 'react';
import type { Diagnosis } from '../api/records';
import { TEXT } from '../texts';
import { usePointerDownOutside } from '../ui/outside';
import { PickerResult } from '../ui/PickerResult';
import { searchDiagnoses, toDiagnosis, type IcdEntry } from './catalog';
import './diagnoses.css';

/**
 * A patient's diagnoses as chips with a catalogue search below them. It never saves: every
 * addition or removal hands the whole new list to its user.
 */
export function DiagnosisPicker({
  diagnoses,
  onChange,
  readOnly = false,
}: {
  diagnoses: Diagnosis[];
  onChange(diagnoses: Diagnosis[]): void;
  readOnly?: boolean;
}) {
  const [query, setQuery] = useState('');
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);

  usePointerDownOutside(root, () => {
    setOpen(false);
    setQuery('');
  });

  if (readOnly) {
    if (diagnoses.length === 0) return null;
    return (
      <ul className="diagnosis-lines">
        {diagnoses.map((diagnosis) => (
          <li key={diagnosis.code}>
            <span className="mono accent">{diagnosis.code}</span>
            {' — '}
            {diagnosis.label}
          </li>
        ))}
      </ul>
    );
  }

  const chosen = new Set(diagnoses.map((diagnosis) => diagnosis.code));
  const results = open ? searchDiagnoses(query).filter((entry) => !chosen.has(entry.code)) : [];

  const add = (entry: IcdEntry) => {
    if (!chosen.has(entry.code)) onChange([...diagnoses, toDiagnosis(entry)]);
    setQuery('');
    setOpen(false);
  };

  return (
    <div className="diagnosis-picker" ref={root}>
      {diagnoses.length > 0 && (
        <ul className="chip-list">
          {diagnoses.map((diagnosis) => (
            <li key={diagnosis.code} className="diagnosis-chip">
              <span className="mono diagnosis-chip__code">{diagnosis.code}</span>
              <span className="diagnosis-chip__label">{diagnosis.label}</span>
              <button
                type="button"
                className="diagnosis-chip__remove"
                title={`Remove ${diagnosis.code}`}
                aria-label={`Remove ${diagnosis.code}`}
                onClick={() => onChange(diagnoses.filter((d) => d.code !== diagnosis.code))}
              >
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="picker-search">
        <input
          type="text"
          className="search-input"
          autoComplete="off"
          placeholder={diagnoses.length === 0 ? TEXT.diagnosisSearchPlaceholder : TEXT.diagnosisAddAnother}
          value={query}
          onFocus={() => setOpen(true)}
          onChange={(event) => {
            setQuery(event.target.value);
            setOpen(true);
          }}
        />
        {results.length > 0 && (
          <ul className="picker-results" role="listbox">
            {results.map((entry) => (
              <PickerResult
                key={entry.code}
                code={entry.code}
                label={entry.label}
                details={entry.category}
                onPick={() => add(entry)}
              />
            ))}
          </ul>
        )}
      </div>
    </div>
  );
}

