// The six built-in note templates as the interface names and lays them out. They are read from
// the very files the back end embeds, so both sides always agree on names and sections.

import birp from '../../../resources/embedded/note_templates/birp.json?raw';
import dap from '../../../resources/embedded/note_templates/dap.json?raw';
import girp from '../../../resources/embedded/note_templates/girp.json?raw';
import pirp from '../../../resources/embedded/note_templates/pirp.json?raw';
import sirp from '../../../resources/embedded/note_templates/sirp.json?raw';
import soap from '../../../resources/embedded/note_templates/soap.json?raw';
import type { Session } from '../api/records';

export type FieldRole = 'subjective' | 'objective' | 'assessment' | 'plan' | 'other';

export interface TemplateField {
  id: string;
  label: string;
  role: FieldRole;
  hint: string;
}

export interface NoteTemplate {
  id: string;
  name: string;
  description: string;
  fields: TemplateField[];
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

function read(text: string): NoteTemplate {
  const raw = JSON.parse(text) as NoteTemplate;
  return {
    id: raw.id,
    name: raw.name,
    description: raw.description,
    fields: raw.fields.map(({ id, label, role, hint }) => ({ id, label, role, hint })),
  };
}

/** In the order formats are offered. */
export const BUILTIN_NOTE_TEMPLATES: readonly NoteTemplate[] = [soap, dap, birp, girp, pirp, sirp].map(read);

/** The template of that id; soap for a missing or unknown one. */
export function templateById(id: string | null | undefined): NoteTemplate {
  const found = BUILTIN_NOTE_TEMPLATES.find((template) => template.id === id);
  if (found) return found;
  const fallback = BUILTIN_NOTE_TEMPLATES.find((template) => template.id === 'soap');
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
