// The rules of the settings page that do not depend on the screen.

import { EXPORT_HEADER_FIELDS, type ExportHeaderField } from '../api/exportHeader';
import { modalityKeys, toggledModality } from '../patients/PatientSettings';

export { modalityKeys, toggledModality };

/** The ticked header fields of a stored value: all five unless it is a JSON list. */
export function storedHeaderFields(stored: string | null | undefined): ExportHeaderField[] {
  if (!stored) return [...EXPORT_HEADER_FIELDS];
  let parsed: unknown;
  try {
    parsed = JSON.parse(stored);
  } catch {
    return [...EXPORT_HEADER_FIELDS];
  }
  if (!Array.isArray(parsed)) return [...EXPORT_HEADER_FIELDS];
  return parsed.filter((item): item is ExportHeaderField =>
    typeof item === 'string' && (EXPORT_HEADER_FIELDS as readonly string[]).includes(item),
  );
}

/** An unticked field leaves the list; a ticked one joins at its end. */
export function toggledHeaderFields(fields: readonly ExportHeaderField[], field: ExportHeaderField): ExportHeaderField[] {
  return fields.includes(field) ? fields.filter((f) => f !== field) : [...fields, field];
}

export const DENSITY_DEFAULT = 'brief';
export const QUOTES_DEFAULT = 'some';

/** A stored choice, or the default when nothing (or something unknown) is stored. */
export function storedChoice<V extends string>(stored: string | null | undefined, values: readonly V[], fallback: V): V {
  return values.includes(stored as V) ? (stored as V) : fallback;
}
