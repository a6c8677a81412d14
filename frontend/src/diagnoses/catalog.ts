// The diagnosis catalogue the picker searches: the finest-level ICD-10-CM codes of the mental,
// behavioural and psychosocial categories, each under one of the catalogue's groups.

import type { Diagnosis } from '../api/records';
import { ICD_GROUPS, ICD_ROWS } from './icdCatalog.generated';

export interface IcdEntry {
  code: string;
  label: string;
  category: string;
}

export const IcdCatalog: readonly IcdEntry[] = ICD_ROWS.map(([code, label, group]) => ({
  code,
  label,
  category: ICD_GROUPS[group],
}));

export const DIAGNOSIS_RESULT_LIMIT = 12;

/**
 * Entries whose code or label holds the query (trimmed, ignoring case), in catalogue order and
 * at most twelve; a blank query finds nothing. There is no ranking beyond the catalogue order.
 */
export function searchDiagnoses(query: string): IcdEntry[] {
  const wanted = query.trim().toLowerCase();
  if (wanted === '') return [];
  const found: IcdEntry[] = [];
  for (const entry of IcdCatalog) {
    if (entry.code.toLowerCase().includes(wanted) || entry.label.toLowerCase().includes(wanted)) {
      found.push(entry);
      if (found.length === DIAGNOSIS_RESULT_LIMIT) break;
    }
  }
  return found;
}

/** The diagnosis as a patient's record keeps it. */
export function toDiagnosis(entry: IcdEntry): Diagnosis {
  return { code: entry.code, label: entry.label };
}
