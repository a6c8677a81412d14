// The six built-in note templates as the interface names and lays them out. They are read from
// the very files the back end embeds, so both sides always agree on names and sections; each is
// checked at start so a damaged file stops the interface with a sentence that names the fault.

import birp from '../../../resources/embedded/note_templates/birp.json?raw';
import dap from '../../../resources/embedded/note_templates/dap.json?raw';
import girp from '../../../resources/embedded/note_templates/girp.json?raw';
import pirp from '../../../resources/embedded/note_templates/pirp.json?raw';
import sirp from '../../../resources/embedded/note_templates/sirp.json?raw';
import soap from '../../../resources/embedded/note_templates/soap.json?raw';
import type { Session } from '../api/records';

export const FIELD_ROLES = ['subjective', 'objective', 'assessment', 'plan', 'other'] as const;
export type FieldRole = (typeof FIELD_ROLES)[number];
export const FIELD_FILLS = ['model', 'metadata'] as const;
export type FieldFill = (typeof FIELD_FILLS)[number];

export interface TemplateField {
  id: string;
  label: string;
  role: FieldRole;
  fill: FieldFill;
  instructions: string;
  /** May hold {Client} and {client}; see `fillHint`. */
  hint: string;
  required: boolean;
}

export interface NoteTemplate {
  id: string;
  schema_version: 1;
  name: string;
  description: string;
  fields: TemplateField[];
  recap: { style: string };
  example: string | null;
}

export type NoteColumn = 'note_subjective' | 'note_objective' | 'note_assessment' | 'note_plan';

export const ROLE_COLUMNS: Record<Exclude<FieldRole, 'other'>, NoteColumn> = {
  subjective: 'note_subjective',
  objective: 'note_objective',
  assessment: 'note_assessment',
  plan: 'note_plan',
};

export interface TemplateSection {
  fieldId: string;
  key: NoteColumn;
  label: string;
  hint: string;
  role: Exclude<FieldRole, 'other'>;
}

class TemplateError extends Error {}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function json(value: unknown): string {
  return value === undefined ? 'null' : JSON.stringify(value);
}

/**
 * Checks one template as the interface keeps it and returns that form. Throws with
 * "note-templates/{id}.json: …" at the first fault found.
 */
export function validateTemplate(id: string, raw: unknown): NoteTemplate {
  const fail = (text: string): never => {
    throw new TemplateError(`note-templates/${id}.json: ${text}`);
  };
  const text = (owner: Record<string, unknown>, path: string, key: string): string => {
    const value = owner[key];
    if (typeof value !== 'string') fail(`${path}.${key} must be a string`);
    if ((value as string).trim() === '') fail(`${path}.${key} must be non-empty`);
    return value as string;
  };
  const choice = <T extends string>(
    owner: Record<string, unknown>,
    path: string,
    key: string,
    choices: readonly T[],
  ): T => {
    const value = owner[key];
    if (!choices.includes(value as T)) {
      fail(`${path}.${key} must be one of ${choices.join('|')}, got ${json(value)}`);
    }
    return value as T;
  };

  if (!isObject(raw)) return fail('top level must be an object');
  const ownId = text(raw, 'template', 'id');
  if (ownId !== id) fail(`id ${json(ownId)} must equal the file name`);
  if (raw.schema_version !== 1) fail(`template.schema_version must be 1, got ${json(raw.schema_version)}`);
  if (!Array.isArray(raw.fields) || raw.fields.length === 0) fail('template.fields must be a non-empty array');
  const seen = new Set<string>();
  const fields = (raw.fields as unknown[]).map((entry, i): TemplateField => {
    const path = `fields[${i}]`;
    if (!isObject(entry)) return fail(`${path} must be an object`);
    const field: TemplateField = {
      id: text(entry, path, 'id'),
      label: text(entry, path, 'label'),
      role: choice(entry, path, 'role', FIELD_ROLES),
      fill: choice(entry, path, 'fill', FIELD_FILLS),
      instructions: text(entry, path, 'instructions'),
      hint: text(entry, path, 'hint'),
      required: typeof entry.required === 'boolean' ? entry.required : fail(`${path}.required must be a boolean`),
    };
    if (seen.has(field.id)) fail(`field id ${json(field.id)} used twice`);
    seen.add(field.id);
    return field;
  });
  if (!isObject(raw.recap)) fail('template.recap must be an object');
  if (raw.example !== null && typeof raw.example !== 'string') fail('template.example must be a string or null');
  const name = text(raw, 'template', 'name');
  const description = text(raw, 'template', 'description');
  const style = text(raw.recap as Record<string, unknown>, 'template.recap', 'style');
  return {
    id: ownId,
    schema_version: 1,
    name,
    description,
    fields,
    recap: { style },
    example: (raw.example as string | null) ?? null,
  };
}

const SOURCES = { soap, dap, birp, girp, pirp, sirp };

/** In the order formats are offered. */
export const BUILTIN_NOTE_TEMPLATES: readonly NoteTemplate[] = Object.entries(SOURCES).map(([id, text]) =>
  validateTemplate(id, JSON.parse(text)),
);

/** The template of that id; soap for a missing or unknown one. */
export function templateById(
  id: string | null | undefined,
  catalogue: readonly NoteTemplate[] = BUILTIN_NOTE_TEMPLATES,
): NoteTemplate {
  const found = catalogue.find((template) => template.id === id);
  if (found) return found;
  const fallback = catalogue.find((template) => template.id === 'soap');
  if (!fallback) throw new Error('note-templates: soap built-in must exist');
  return fallback;
}

/** The template's sections that a note shows, in field order (fields of role "other" are not). */
export function templateSections(id: string | null | undefined): TemplateSection[] {
  return templateById(id).fields.flatMap((field) =>
    field.role === 'other'
      ? []
      : [{ fieldId: field.id, key: ROLE_COLUMNS[field.role], label: field.label, hint: field.hint, role: field.role }],
  );
}

/** The session's text in the column of a section. */
export function sectionText(session: Pick<Session, NoteColumn>, section: TemplateSection): string {
  return session[section.key] ?? '';
}

/** A hint with the terminology word put in: {Client} capitalised, {client} as it is. */
export function fillHint(field: Pick<TemplateField, 'hint'>, term: string): string {
  const word = term.toLowerCase();
  const capital = word.charAt(0).toUpperCase() + word.slice(1);
  return field.hint.replaceAll('{Client}', capital).replaceAll('{client}', word);
}

export type ProvenanceSource = 'render' | 'edited' | 'imported';

export interface FieldProvenance {
  source: ProvenanceSource;
  at: number;
  prompt_version?: string;
}

const PROVENANCE_SOURCES: readonly string[] = ['render', 'edited', 'imported'];

/** Who wrote each field of the note, read from the session's `note_field_meta`. */
export function fieldProvenance(session: Pick<Session, 'note_field_meta'>): Map<string, FieldProvenance> {
  const result = new Map<string, FieldProvenance>();
  if (!session.note_field_meta) return result;
  let meta: unknown;
  try {
    meta = JSON.parse(session.note_field_meta);
  } catch {
    return result;
  }
  if (!isObject(meta)) return result;
  for (const [fieldId, value] of Object.entries(meta)) {
    if (!isObject(value) || !PROVENANCE_SOURCES.includes(value.source as string)) continue;
    const entry: FieldProvenance = {
      source: value.source as ProvenanceSource,
      at: typeof value.at === 'number' ? value.at : 0,
    };
    if (typeof value.prompt_version === 'string') entry.prompt_version = value.prompt_version;
    result.set(fieldId, entry);
  }
  return result;
}
