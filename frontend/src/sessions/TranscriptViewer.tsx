// A read-only text with a literal search: the matches marked, the current one in the middle of
// the view, and a text size that every viewer shares.

import { useEffect, useMemo, useRef, useState } from 'react';
import { searchPieces } from './search';
import './sessions.css';

export type TextSize = 'xs' | 'sm' | 'base';
const SIZE_KEY = 'tessarine.transcriptFontSize';
const SIZES: readonly [TextSize, string][] = [
  ['xs', 'Tiny text'],
  ['sm', 'Small text'],
  ['base', 'Medium text'],
];

export function readTextSize(): TextSize {
  try {
    const stored = window.localStorage.getItem(SIZE_KEY);
    return stored === 'sm' || stored === 'base' ? stored : 'xs';
  } catch {
    return 'xs';
  }
}

function storeTextSize(size: TextSize): void {
  try {
    window.localStorage.setItem(SIZE_KEY, size);
  } catch {
    // The size only lasts while the viewer is shown.
  }
}

export function TranscriptViewer({
  text,
  search,
  onSearch,
  placeholder = 'Search transcript…',
  fill = false,
}: {
  text: string;
  search: string;
  onSearch(search: string): void;
  placeholder?: string;
  fill?: boolean;
}) {
  const [size, setSize] = useState<TextSize>(readTextSize);
  const [current, setCurrent] = useState(0);
  const body = useRef<HTMLDivElement>(null);
  const query = search.trim();
  const pieces = useMemo(() => searchPieces(text, search), [text, search]);
  const count = pieces.filter((piece) => piece.match !== null).length;

  useEffect(() => setCurrent(0), [query]);
  useEffect(() => {
    if (!query || count === 0) return;
    body.current
      ?.querySelector('[data-current-match]')
      ?.scrollIntoView?.({ block: 'center', behavior: 'smooth' });
  }, [current, count, query]);

  const step = (by: number) => count > 0 && setCurrent((now) => (now + by + count) % count);

  return (
    <div className={`transcript-viewer${fill ? ' transcript-viewer--fill' : ''}`}>
      <div className="transcript-viewer__bar">
        <span aria-hidden="true">⌕</span>
        <input
          type="search"
          className="search-input"
          placeholder={placeholder}
          value={search}
          onChange={(event) => onSearch(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === 'Enter' && count > 0) {
              event.preventDefault();
              step(event.shiftKey ? -1 : 1);
            }
          }}
        />
        {query && count > 0 && (
          <>
            <span className="small mono">{`${current + 1} of ${count}`}</span>
            <button type="button" className="icon-button" title="Previous match" aria-label="Previous match" onClick={() => step(-1)}>
              ↑
            </button>
            <button type="button" className="icon-button" title="Next match" aria-label="Next match" onClick={() => step(1)}>
              ↓
            </button>
          </>
        )}
        {query && count === 0 && <span className="small muted">No matches</span>}
        {query && (
          <button type="button" className="icon-button" title="Clear search" aria-label="Clear search" onClick={() => onSearch('')}>
            ×
          </button>
        )}
        {SIZES.map(([value, label]) => (
          <button
            key={value}
            type="button"
            className={`icon-button text-size text-size--${value}${size === value ? ' is-selected' : ''}`}
            title={label}
            aria-label={label}
            aria-pressed={size === value}
            onClick={() => {
              setSize(value);
              storeTextSize(value);
            }}
          >
            A
          </button>
        ))}
      </div>
      <div ref={body} className={`transcript-viewer__text transcript-viewer__text--${size}`}>
        {pieces.map((piece, index) =>
          piece.match === null ? (
            <span key={index}>{piece.text}</span>
          ) : (
            <mark
              key={index}
              className={piece.match === current ? 'match match--current' : 'match'}
              data-current-match={piece.match === current ? '' : undefined}
            >
              {piece.text}
            </mark>
          ),
        )}
      </div>
    </div>
  );
}
