// @vitest-environment node
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import type { Session } from '../api/records';
import {
  CPT_CATALOG_TEXT,
  CptCatalog,
  durationWarning,
  effectiveCptCode,
  parseCptCatalog,
  searchCpt,
  sessionMinutes,
  warningText,
} from './catalog';

const BACKEND_CSV = fileURLToPath(new URL('../../../resources/embedded/cpt/cpt_codes.csv', import.meta.url));
const INTERFACE_CSV = fileURLToPath(new URL('./cpt_codes.csv', import.meta.url));

describe('the billing-code catalogue', () => {
  it('is byte for byte the back end catalogue, and the bundle reads it unchanged', () => {
    const backend = readFileSync(BACKEND_CSV);
    expect(readFileSync(INTERFACE_CSV).equals(backend)).toBe(true);
    expect(Buffer.from(CPT_CATALOG_TEXT, 'utf8').equals(backend)).toBe(true);
    expect(CPT_CATALOG_TEXT).toContain('\r\n');
  });

  it('reads 36 codes with their bounds and add-on flags', () => {
    expect(CptCatalog).toHaveLength(36);
    const byCode = new Map(CptCatalog.map((entry) => [entry.code, entry]));
    expect(byCode.get('90832')).toMatchObject({ min_minutes: 16, max_minutes: 37, add_on: false });
    expect(byCode.get('90837')).toMatchObject({ min_minutes: 53, max_minutes: null });
    expect(byCode.get('90833')).toMatchObject({ add_on: true, category: 'Individual Psychotherapy' });
    expect(byCode.get('90853')).toMatchObject({ min_minutes: null, max_minutes: null });
    // A label with a comma inside quotes stays whole.
    expect(byCode.get('90832')?.label).toBe('Psychotherapy, 30 minutes with patient');
  });

  it.each([
    ['90832', 'Psychotherapy, 30 minutes with patient'],
    ['90834', 'Psychotherapy, 45 minutes with patient'],
    ['90837', 'Psychotherapy, 60 minutes with patient'],
    ['90847', 'Family psychotherapy (conjoint psychotherapy) (with patient present), 50 minutes'],
    ['90853', 'Group psychotherapy (other than of a multiple-family group)'],
    ['90839', 'Psychotherapy for crisis; first 60 minutes'],
    ['90785', 'Interactive complexity'],
  ])('names %s by its descriptor', (code, label) => {
    expect(CptCatalog.find((entry) => entry.code === code)?.label).toBe(label);
  });

  it.each([
    ['without a column it reads', 'code,label,category,add_on,min_minutes\r\n90832,a,b,false,16\r\n', 0],
    ['empty text', '', 0],
    ['only blank lines', '\r\n  \n', 0],
    ['rows too short for the columns are skipped', 'code,label,category,add_on,min_minutes,max_minutes\n1,a,b,false,2,3\n2,a,b\n', 1],
  ])('gives the right entries for %s', (_, text, count) => {
    expect(parseCptCatalog(text)).toHaveLength(count);
  });

  it('reads quotes, flags and minutes as the back end does', () => {
    const [entry] = parseCptCatalog(
      'max_minutes,code,label,add_on,category,min_minutes\n" 45x",  7 ,"Say ""hi"", then go", TRUE ,Cat, none\n',
    );
    expect(entry).toEqual({
      code: '7',
      label: 'Say "hi", then go',
      category: 'Cat',
      add_on: true,
      min_minutes: null,
      max_minutes: 45,
    });
  });

  it.each([
    ['9083', ['90832', '90834', '90837', '90833', '90836', '90838', '90839']],
    ['crisis', ['90839', '90840']],
    ['  CRISIS ', ['90839', '90840']],
  ])('search %j finds %j in catalogue order', (query, codes) => {
    expect(searchCpt(query).map((entry) => entry.code)).toEqual(codes);
  });

  it('lists every code for an empty search', () => {
    expect(searchCpt('')).toHaveLength(36);
  });
});

function session(fields: Partial<Session>): Pick<Session, 'started_at' | 'ended_at' | 'duration_sec'> {
  return { started_at: null, ended_at: null, duration_sec: null, ...fields };
}

describe('billing-code rules', () => {
  it.each([
    ['the session own code', ' 90834 ', 'individual', null, '90834'],
    ['the practice default', null, 'couples', { individual: '90837', couples: ' 90846 ', group: '90853' }, '90846'],
    ['the built-in default before the practice defaults arrive', '', 'group', null, '90853'],
    ['the built-in default over a blank practice default', null, 'individual', { individual: ' ', couples: '', group: '' }, '90837'],
    ['none for another type', null, 'family', null, null],
  ])('the effective code is %s', (_, own, type, defaults, code) => {
    expect(effectiveCptCode(own, type, defaults)).toBe(code);
  });

  it.each([
    ['times win over the duration', { started_at: '2026-03-05T14:00:00Z', ended_at: '2026-03-05T14:50:29Z', duration_sec: 60 }, 50],
    ['times that do not run forward fall back', { started_at: '2026-03-05T14:00:00Z', ended_at: '2026-03-05T14:00:00Z', duration_sec: 2700 }, 45],
    ['29 seconds count as 0 minutes', { duration_sec: 29 }, 0],
    ['no duration', { duration_sec: 0 }, null],
  ])('session minutes: %s', (_, fields, minutes) => {
    expect(sessionMinutes(session(fields))).toBe(minutes);
  });

  it.each([
    ['90837', 50, '90837 is typically 53+ minutes; this session is 50 min'],
    ['90834', 45, null],
    ['90832', 45, '90832 is typically 16–37 minutes; this session is 45 min'],
    ['90832', 16, null],
    ['90832', 37, null],
    ['90853', 300, null],
    ['90847', 0, '90847 is typically 26+ minutes; this session is 0 min'],
    ['99999', 10, null],
    ['90832', null, null],
  ])('%s for %j minutes warns %j', (code, minutes, text) => {
    const warning = durationWarning(code, minutes);
    expect(warning ? warningText(warning) : null).toBe(text);
  });

  it('words a range with only a maximum', () => {
    expect(warningText({ code: 'X', minutes: 90, min_minutes: null, max_minutes: 60 })).toBe(
      'X is typically up to 60 minutes; this session is 90 min',
    );
  });
});
