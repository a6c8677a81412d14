// A transcript shown read-only with a literal search over it.

import { Fragment } from 'react';
import { findMatches } from '../transcript/model';

export function TranscriptReader({
  text,
  search,
  onSearch,
}: {
  text: string;
  search: string;
  onSearch(search: string): void;
}) {
  const lines = text.split('\n').map((line, id) => ({ id, text: line }));
  const matches = findMatches(lines, search);
  return (
    <div className="transcript-reader">
      <input
        type="search"
        className="transcript-reader__search"
        placeholder="Search transcript…"
        aria-label="Search transcript…"
        value={search}
        onChange={(event) => onSearch(event.target.value)}
      />
      {search.trim() !== '' && (
        <span className="muted small">{matches.length === 0 ? 'No matches' : `${matches.length} matches`}</span>
      )}
      <div className="transcript-reader__text">
        {lines.map((line) => {
          const marks = matches.filter((match) => match.row === line.id);
          let at = 0;
          return (
            <Fragment key={line.id}>
              {marks.map((mark) => {
                const before = line.text.slice(at, mark.start);
                at = mark.end;
                return (
                  <Fragment key={mark.start}>
                    {before}
                    <mark>{line.text.slice(mark.start, mark.end)}</mark>
                  </Fragment>
                );
              })}
              {line.text.slice(at)}
              {'\n'}
            </Fragment>
          );
        })}
      </div>
    </div>
  );
}
