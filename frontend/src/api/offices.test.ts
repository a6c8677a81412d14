import { describe, expect, it } from 'vitest';
import { activeOffices, defaultOffice, sessionOffice } from './groups';
import type { Office } from './records';

const office = (id: string, fields: Partial<Office> = {}): Office => ({
  id,
  name: id,
  address: '',
  is_default: false,
  archived_at: null,
  created_at: '2026-01-01 00:00:00Z',
  updated_at: '2026-01-01 00:00:00Z',
  ...fields,
});

const archivedDefault = office('old', { is_default: true, archived_at: '2026-02-01 00:00:00Z' });
const main = office('main', { is_default: true });
const annex = office('annex');
const closed = office('closed', { archived_at: '2026-02-01 00:00:00Z' });
const offices = [archivedDefault, annex, main, closed];

describe('offices', () => {
  it('keeps only offices in use, in list order', () => {
    expect(activeOffices(offices).map((o) => o.id)).toEqual(['annex', 'main']);
  });

  it('takes the active default, skipping an archived one still marked default', () => {
    expect(defaultOffice(offices)?.id).toBe('main');
    expect(defaultOffice([archivedDefault, annex])).toBeUndefined();
  });

  it.each([
    ['its own office', 'annex', 'annex'],
    ['its own office even when archived', 'closed', 'closed'],
    ['the default when its office is gone from the list', 'deleted', 'main'],
    ['the default when it names no office', null, 'main'],
  ])('finds for a session %s', (_, officeId, expected) => {
    expect(sessionOffice({ office_id: officeId }, offices)?.id).toBe(expected);
  });
});
