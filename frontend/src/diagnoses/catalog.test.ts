import { describe, expect, it } from 'vitest';
import { IcdCatalog, searchDiagnoses } from './catalog';
import { ICD_GROUPS } from './icdCatalog.generated';

// The catalogue as it must come out of the code set: each group with the codes of each of its
// three-character categories.
const GROUP_TABLE: [string, Record<string, number>][] = [
  ['Neurocognitive Disorders', { F01: 24, F02: 24, F03: 24, F04: 1, F05: 1, F06: 12, F07: 4, F09: 1 }],
  ['Substance-Related Disorders', { F10: 58, F11: 45, F12: 39, F13: 58, F14: 48, F15: 48, F16: 40, F17: 20, F18: 39, F19: 63 }],
  ['Schizophrenia Spectrum and Psychotic Disorders', { F20: 8, F21: 1, F22: 1, F23: 1, F24: 1, F25: 4, F28: 1, F29: 1 }],
  ['Bipolar and Related Disorders', { F30: 9, F31: 28 }],
  ['Depressive Disorders', { F32: 10, F33: 9, F34: 5, F39: 1 }],
  ['Anxiety Disorders', { F40: 23, F41: 5 }],
  ['OCD and Related Disorders', { F42: 5 }],
  ['Trauma- and Stressor-Related Disorders', { F43: 14 }],
  ['Dissociative Disorders', { F44: 10 }],
  ['Somatic Symptom and Related Disorders', { F45: 10, F48: 4 }],
  ['Eating and Feeding Disorders', { F50: 30 }],
  ['Sleep-Wake Disorders', { F51: 15 }],
  ['Sexual Dysfunctions', { F52: 11 }],
  ['Perinatal Mental Disorders', { F53: 2 }],
  ['Psychological Factors Affecting Other Conditions', { F54: 1 }],
  ['Other Behavioral Syndromes', { F55: 6, F59: 1 }],
  ['Personality Disorders', { F60: 11 }],
  ['Disruptive, Impulse-Control, and Conduct Disorders', { F63: 7, F90: 5, F91: 6 }],
  ['Gender Dysphoria', { F64: 5 }],
  ['Paraphilic Disorders', { F65: 11 }],
  ['Personality and Other Adult Disorders', { F66: 1, F68: 6, F69: 1 }],
  ['Intellectual Disabilities', { F70: 1, F71: 1, F72: 1, F73: 1, F78: 2, F79: 1 }],
  ['Neurodevelopmental Disorders', { F80: 8, F81: 5, F82: 1, F84: 6, F88: 1, F89: 1 }],
  ['Childhood and Adolescent Disorders', { F93: 3, F94: 5, F95: 5, F98: 9 }],
  ['Other Mental Disorders', { F99: 1 }],
  ['Educational and Literacy Problems', { Z55: 9 }],
  ['Occupational Problems', { Z56: 11 }],
  ['Housing and Economic Problems', { Z59: 25 }],
  ['Social Environment Problems', { Z60: 7 }],
  ['Problems Related to Upbringing', { Z62: 28 }],
  ['Family and Relational Problems', { Z63: 12 }],
  ['Other Psychosocial Circumstances', { Z64: 3, Z65: 8 }],
  ['Counseling for Abuse', { Z69: 8 }],
  ['Sexual Counseling', { Z70: 6 }],
  ['Counseling Encounters', { Z71: 19 }],
  ['Lifestyle Problems', { Z72: 14 }],
  ['Problems Related to Life Management', { Z73: 14 }],
  ['Healthcare Access Problems', { Z75: 8 }],
  ['Other Health Encounter Reasons', { Z76: 9 }],
  ['Personal History of Risk Factors', { Z91: 62 }],
];

function countBy<T>(items: readonly T[], key: (item: T) => string): Record<string, number> {
  const counts: Record<string, number> = {};
  for (const item of items) counts[key(item)] = (counts[key(item)] ?? 0) + 1;
  return counts;
}

describe('the diagnosis catalogue', () => {
  it('holds 1,114 codes in 40 groups, F01.50 first and Z91.B last', () => {
    expect(IcdCatalog).toHaveLength(1114);
    expect(ICD_GROUPS).toEqual(GROUP_TABLE.map(([group]) => group));
    expect(IcdCatalog[0].code).toBe('F01.50');
    expect(IcdCatalog.at(-1)?.code).toBe('Z91.B');
  });

  it('has the codes of every category under its group, in group order', () => {
    const byCategory = countBy(IcdCatalog, (entry) => `${entry.category}|${entry.code.slice(0, 3)}`);
    const expected = Object.fromEntries(
      GROUP_TABLE.flatMap(([group, categories]) =>
        Object.entries(categories).map(([category, n]) => [`${group}|${category}`, n]),
      ),
    );
    expect(byCategory).toEqual(expected);
    const groupOrder = [...new Set(IcdCatalog.map((entry) => entry.category))];
    // Catalogue order is code order, so F90 and F91 bring their group back after F89.
    expect(groupOrder.filter((g) => g !== 'Disruptive, Impulse-Control, and Conduct Disorders')).toEqual(
      ICD_GROUPS.filter((g) => g !== 'Disruptive, Impulse-Control, and Conduct Disorders'),
    );
  });

  it('is ascending by code, with no code twice and none the beginning of another', () => {
    for (let i = 1; i < IcdCatalog.length; i += 1) {
      const [before, code] = [IcdCatalog[i - 1].code, IcdCatalog[i].code];
      expect(before < code, `${before} before ${code}`).toBe(true);
      expect(code.startsWith(before), `${before} begins ${code}`).toBe(false);
    }
  });

  it('labels codes with the code set full descriptions', () => {
    const label = (code: string) => IcdCatalog.find((entry) => entry.code === code)?.label;
    expect(label('F41.1')).toBe('Generalized anxiety disorder');
    expect(label('F43.10')).toBe('Post-traumatic stress disorder, unspecified');
    expect(label('F99')).toBe('Mental disorder, not otherwise specified');
  });
});

describe('the diagnosis search', () => {
  it.each([
    ['F41', ['F41.0', 'F41.1', 'F41.3', 'F41.8', 'F41.9']],
    ['f41.1', ['F41.1']],
    ['  F41.1  ', ['F41.1']],
    ['ptsd', []],
    ['', []],
    ['   ', []],
  ])('%j finds %j', (query, codes) => {
    expect(searchDiagnoses(query).map((entry) => entry.code)).toEqual(codes);
  });

  it('stops at twelve entries in catalogue order, without ranking', () => {
    const depress = searchDiagnoses('depress');
    expect(depress).toHaveLength(12);
    expect(depress.slice(0, 2).map((entry) => entry.code)).toEqual(['F06.31', 'F06.32']);
    const anxiety = searchDiagnoses('anxiety');
    expect(anxiety).toHaveLength(12);
    for (const entry of anxiety) {
      expect(entry.code.slice(0, 3)).toMatch(/^F0[12]$/);
      expect(entry.label).toMatch(/(and|with) anxiety$/);
    }
  });
});
