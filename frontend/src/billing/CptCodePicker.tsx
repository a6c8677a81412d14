import { useRef, useState } from 'react';
import { TEXT } from '../texts';
import { usePointerDownOutside } from '../ui/outside';
import { PickerResult } from '../ui/PickerResult';
import { entryDetails, lookupCpt, searchCpt, type CptEntry } from './catalog';
import './billing.css';

/**
 * Chooses a billing code from the catalogue. `onChange` receives the chosen code, or null for
 * "the default of the session type" (offered only when `allowDefault` is set and the current
 * code overrides that default).
 */
export function CptCodePicker({
  value,
  isOverride = false,
  onChange,
  allowDefault = false,
  disabled = false,
  placeholder = TEXT.cptSearchPlaceholder,
  compact = false,
}: {
  value: string | null;
  isOverride?: boolean;
  onChange(code: string | null): void;
  allowDefault?: boolean;
  disabled?: boolean;
  placeholder?: string;
  compact?: boolean;
}) {
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const root = useRef<HTMLDivElement>(null);

  const close = () => {
    setOpen(false);
    setQuery('');
  };
  usePointerDownOutside(root, () => {
    if (open) close();
  });

  const pick = (entry: CptEntry) => {
    close();
    if (entry.code === value && isOverride) return;
    onChange(entry.code);
  };

  const className = `cpt-picker${compact ? ' cpt-picker--compact' : ''}`;
  if (!open) {
    const entry = lookupCpt(value);
    return (
      <div className={className} ref={root}>
        <button type="button" className="cpt-picker__button" disabled={disabled} onClick={() => setOpen(true)}>
          {value ? (
            <>
              <span className="mono cpt-picker__code">{value}</span>
              <span className="cpt-picker__label">{entry ? entry.label : TEXT.cptNotInCatalog}</span>
              {allowDefault && (
                <span className="tag tag--small">{isOverride ? TEXT.cptOverride : TEXT.cptDefault}</span>
              )}
            </>
          ) : (
            <span className="muted">{TEXT.cptNone}</span>
          )}
        </button>
      </div>
    );
  }

  const found = searchCpt(query);
  return (
    <div className={className} ref={root}>
      <input
        type="text"
        className="search-input cpt-picker__search"
        autoFocus
        autoComplete="off"
        placeholder={placeholder}
        value={query}
        onChange={(event) => setQuery(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === 'Escape') {
            event.preventDefault();
            close();
          } else if (event.key === 'Enter') {
            event.preventDefault();
            if (found.length === 1) pick(found[0]);
          }
        }}
      />
      <ul className="picker-results" role="listbox">
        {allowDefault && isOverride && (
          <li
            role="option"
            aria-selected={false}
            className="picker-result picker-result--default"
            onMouseDown={(event) => event.preventDefault()}
            onClick={() => {
              close();
              onChange(null);
            }}
          >
            {TEXT.cptUseDefault}
          </li>
        )}
        {found.length === 0 && <li className="picker-empty muted">{TEXT.cptNoMatches}</li>}
        {found.map((entry) => (
          <PickerResult
            key={entry.code}
            code={entry.code}
            label={entry.label}
            details={entryDetails(entry)}
            current={entry.code === value}
            onPick={() => pick(entry)}
          />
        ))}
      </ul>
    </div>
  );
}
