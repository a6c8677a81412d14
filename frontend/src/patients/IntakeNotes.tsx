import { useState } from 'react';
import { TEXT } from '../texts';

/** Splits a text into pieces outside and inside literal, case-ignoring matches of the query. */
export function matchPieces(text: string, query: string): { text: string; match: boolean }[] {
  const wanted = query.trim().toLowerCase();
  if (wanted === '') return [{ text, match: false }];
  const lower = text.toLowerCase();
  const pieces: { text: string; match: boolean }[] = [];
  let from = 0;
  for (let at = lower.indexOf(wanted); at >= 0; at = lower.indexOf(wanted, at + wanted.length)) {
    if (at > from) pieces.push({ text: text.slice(from, at), match: false });
    pieces.push({ text: text.slice(at, at + wanted.length), match: true });
    from = at + wanted.length;
  }
  if (from < text.length) pieces.push({ text: text.slice(from), match: false });
  return pieces;
}

/** The intake notes behind a toggle, with a search of their own. */
export function IntakeNotes({ text }: { text: string }) {
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState('');
  const pieces = matchPieces(text, search);
  const count = pieces.filter((piece) => piece.match).length;
  return (
    <div className="setting-row">
      <button type="button" className="disclosure" aria-expanded={open} onClick={() => setOpen((now) => !now)}>
        <span className={`disclosure__mark${open ? ' disclosure__mark--open' : ''}`} aria-hidden="true">
          ▶
        </span>
        {TEXT.intakeToggle}
      </button>
      {open && (
        <div className="text-viewer">
          <div className="text-viewer__bar">
            <input
              type="search"
              className="search-input"
              placeholder={TEXT.intakeSearch}
              value={search}
              onChange={(event) => setSearch(event.target.value)}
            />
            {search.trim() !== '' && (
              <span className="small muted">{count === 0 ? TEXT.noMatches : `${count}`}</span>
            )}
          </div>
          <p className="text-viewer__text small">
            {pieces.map((piece, index) => (piece.match ? <mark key={index}>{piece.text}</mark> : piece.text))}
          </p>
        </div>
      )}
    </div>
  );
}
