// Which of a patient's sessions the list shows: the status filter and the search through the
// transcripts, notes and summaries.

import type { Session, SessionStatus } from '../api/records';
import { TEXT } from '../texts';
import { Chip } from './PatientSettings';

export type StatusFilter = 'all' | Exclude<SessionStatus, 'recording'>;

export const STATUS_FILTERS: readonly [StatusFilter, string][] = [
  ['all', TEXT.filterAll],
  ['finalized', TEXT.filterFinalized],
  ['notes-ready', TEXT.filterNotesReady],
  ['transcribed', TEXT.filterTranscribed],
  ['recorded', TEXT.filterRecorded],
];

const SEARCHED: readonly (keyof Session)[] = [
  'transcript',
  'note_subjective',
  'note_objective',
  'note_assessment',
  'note_plan',
  'session_summary',
];

/** The sessions the list shows: by status, and by the search text as typed, ignoring case. */
export function filterSessions(sessions: readonly Session[], filter: StatusFilter, search: string): Session[] {
  const wanted = search.toLowerCase();
  return sessions.filter((session) => {
    if (filter !== 'all' && session.status !== filter) return false;
    if (search === '') return true;
    return SEARCHED.some((key) => {
      const value = session[key];
      return typeof value === 'string' && value.toLowerCase().includes(wanted);
    });
  });
}

export function SessionFilters({
  search,
  onSearch,
  filter,
  onFilter,
}: {
  search: string;
  onSearch(search: string): void;
  filter: StatusFilter;
  onFilter(filter: StatusFilter): void;
}) {
  return (
    <div className="sessions-section__filters">
      <input
        type="search"
        className="search-input"
        placeholder={TEXT.sessionSearch}
        value={search}
        onChange={(event) => onSearch(event.target.value)}
      />
      <div className="chip-row" role="group" aria-label="Status">
        {STATUS_FILTERS.map(([value, label]) => (
          <Chip key={value} selected={filter === value} onClick={() => onFilter(value)}>
            {label}
          </Chip>
        ))}
      </div>
    </div>
  );
}
