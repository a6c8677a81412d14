// The billing-code catalogue, read from the same CSV text the back end validates codes against,
// and the rules every view shares: the effective code, a session's minutes and the warning when
// the minutes fall outside the code's typical range.

import type { CptDefaults, Session, SessionType } from '../api/records';
import catalogText from './cpt_codes.csv?raw';

export interface CptEntry {
  code: string;
  label: string;
  category: string;
  add_on: boolean;
  min_minutes: number | null;
  max_minutes: number | null;
}

/** The fields of one CSV line: quotes enclose a field and a doubled quote inside is one quote. */
export function splitCsvLine(line: string): string[] {
  const fields: string[] = [];
  let field = '';
  let quoted = false;
  for (let i = 0; i < line.length; i += 1) {
    const char = line[i];
    if (char === '"') {
      if (quoted && line[i + 1] === '"') {
        field += '"';
        i += 1;
      } else {
        quoted = !quoted;
      }
    } else if (char === ',' && !quoted) {
      fields.push(field);
      field = '';
    } else {
      field += char;
    }
  }
  fields.push(field);
  return fields;
}

function wholeMinutes(field: string): number | null {
  const match = /^\d+/.exec(field.trim());
  return match ? Number.parseInt(match[0], 10) : null;
}

const READ_COLUMNS = ['code', 'label', 'category', 'add_on', 'min_minutes', 'max_minutes'] as const;

/** The catalogue in a CSV text; empty when the header lacks one of the columns read here. */
export function parseCptCatalog(text: string): CptEntry[] {
  const lines = text.split(/\r?\n/).filter((line) => line.trim() !== '');
  if (lines.length === 0) return [];
  const header = splitCsvLine(lines[0]);
  const at = Object.fromEntries(READ_COLUMNS.map((name) => [name, header.indexOf(name)])) as Record<
    (typeof READ_COLUMNS)[number],
    number
  >;
  const positions = Object.values(at);
  if (positions.some((position) => position < 0)) return [];
  const highest = Math.max(...positions);
  const entries: CptEntry[] = [];
  for (const line of lines.slice(1)) {
    const fields = splitCsvLine(line);
    if (fields.length <= highest) continue;
    entries.push({
      code: fields[at.code].trim(),
      label: fields[at.label].trim(),
      category: fields[at.category].trim(),
      add_on: fields[at.add_on].trim().toLowerCase() === 'true',
      min_minutes: wholeMinutes(fields[at.min_minutes]),
      max_minutes: wholeMinutes(fields[at.max_minutes]),
    });
  }
  return entries;
}

export const CPT_CATALOG_TEXT: string = catalogText;
export const CptCatalog: readonly CptEntry[] = parseCptCatalog(catalogText);

export function lookupCpt(code: string | null | undefined, catalog: readonly CptEntry[] = CptCatalog) {
  if (!code) return undefined;
  return catalog.find((entry) => entry.code === code);
}

/** Every entry whose code or label holds the query, in catalogue order; all of them for a blank one. */
export function searchCpt(query: string, catalog: readonly CptEntry[] = CptCatalog): CptEntry[] {
  const wanted = query.trim().toLowerCase();
  if (wanted === '') return [...catalog];
  return catalog.filter(
    (entry) => entry.code.toLowerCase().includes(wanted) || entry.label.toLowerCase().includes(wanted),
  );
}

export const BUILTIN_CPT_DEFAULTS: Record<SessionType, string> = {
  individual: '90837',
  couples: '90847',
  group: '90853',
};

function builtinDefault(sessionType: string | null | undefined): string | null {
  return sessionType && sessionType in BUILTIN_CPT_DEFAULTS
    ? BUILTIN_CPT_DEFAULTS[sessionType as SessionType]
    : null;
}

/**
 * The code a session bills under: its own, else the practice default of its type, else the
 * built-in default of the type (which also serves until the practice defaults have arrived).
 */
export function effectiveCptCode(
  ownCode: string | null | undefined,
  sessionType: string | null | undefined,
  defaults: CptDefaults | null | undefined,
): string | null {
  const own = ownCode?.trim();
  if (own) return own;
  const practice =
    defaults && sessionType && sessionType in defaults
      ? defaults[sessionType as keyof CptDefaults]?.trim()
      : undefined;
  if (practice) return practice;
  return builtinDefault(sessionType);
}

/** The session's length in whole minutes: from its times when both are set, else its duration. */
export function sessionMinutes(
  session: Pick<Session, 'started_at' | 'ended_at' | 'duration_sec'>,
): number | null {
  if (session.started_at && session.ended_at) {
    const span = Date.parse(session.ended_at) - Date.parse(session.started_at);
    if (Number.isFinite(span) && span > 0) return Math.round(span / 60000);
  }
  if (session.duration_sec != null && session.duration_sec > 0) {
    return Math.round(session.duration_sec / 60);
  }
  return null;
}

export interface DurationWarning {
  code: string;
  minutes: number;
  min_minutes: number | null;
  max_minutes: number | null;
}

export function durationWarning(
  code: string | null | undefined,
  minutes: number | null,
  catalog: readonly CptEntry[] = CptCatalog,
): DurationWarning | null {
  if (minutes === null) return null;
  const entry = lookupCpt(code, catalog);
  if (!entry) return null;
  const below = entry.min_minutes !== null && minutes < entry.min_minutes;
  const above = entry.max_minutes !== null && minutes > entry.max_minutes;
  if (!below && !above) return null;
  return { code: entry.code, minutes, min_minutes: entry.min_minutes, max_minutes: entry.max_minutes };
}

export function warningText(warning: DurationWarning): string {
  const { min_minutes: min, max_minutes: max } = warning;
  const range =
    min !== null && max !== null
      ? `${min}–${max} minutes`
      : min === null
        ? `up to ${max} minutes`
        : `${min}+ minutes`;
  return `${warning.code} is typically ${range}; this session is ${warning.minutes} min`;
}

/** The entry's details line in the picker: category, add-on and the typical minutes. */
export function entryDetails(entry: CptEntry): string {
  let text = entry.category;
  if (entry.add_on) text += ' · add-on';
  if (entry.min_minutes !== null && entry.max_minutes !== null) {
    text += ` · ${entry.min_minutes}–${entry.max_minutes} min`;
  } else if (entry.min_minutes !== null) {
    text += ` · ${entry.min_minutes}+ min`;
  }
  return text;
}
