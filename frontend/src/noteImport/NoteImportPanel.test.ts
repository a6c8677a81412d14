import { describe, expect, it } from 'vitest';
import { noteImportTimes } from './NoteImportPanel';

describe('the times of a note import', () => {
  it('sends both times or neither', () => {
    expect(noteImportTimes('2026-03-05', '', '')).toEqual({});
    expect(noteImportTimes('2026-03-05', '10:00', '')).toEqual({});
    const both = noteImportTimes('2026-03-05', '10:00', '10:50');
    expect(both).toEqual({
      startedAt: new Date('2026-03-05T10:00:00').toISOString(),
      endedAt: new Date('2026-03-05T10:50:00').toISOString(),
    });
  });

  it('refuses times that make no session instead of dropping them', () => {
    expect(noteImportTimes('2026-03-05', '10:00', '09:00')).toEqual({ error: 'The end time must be after the start time.' });
    expect(noteImportTimes('', '10:00', '11:00')).toHaveProperty('error');
  });
});
