// The exported note's words: its header lines, its plain-text layout and its file names.

import { initials, sessionTimeRange } from '../api/format';
import { sessionOffice } from '../api/groups';
import type { Office, Patient, Session } from '../api/records';
import { lookupCpt } from '../billing/catalog';
import type { ExportHeaderField } from '../api/exportHeader';
import { EXPORT_HEADER_FIELDS } from '../api/exportHeader';
import { templateSections, type NoteColumn } from '../templates/builtin';
import { formatLongDate, parseTimestamp } from '../ui/dates';

/**
 * The five header fields: the checkbox label, its hint, and the label in the exported note. They
 * are the same whatever the practice calls the people it sees: insurers and charts read "Client".
 */
export const EXPORT_HEADER_FIELD_TEXTS: Record<ExportHeaderField, { checkbox: string; hint: string; label: string }> = {
  client: { checkbox: 'Client name', hint: 'Full name as the heading', label: 'Client' },
  counselor: { checkbox: 'Counselor', hint: 'Your name from Settings → Profile', label: 'Counselor' },
  office: { checkbox: 'Office location', hint: "This session's office", label: 'Location' },
  cpt: { checkbox: 'CPT code', hint: 'Procedure code for this session', label: 'CPT code' },
  diagnosis: { checkbox: 'Diagnosis / ICD code', hint: "The client's diagnoses", label: 'Diagnosis' },
};

export interface HeaderEntry {
  field: ExportHeaderField;
  label: string;
  value: string;
}

export interface HeaderContext {
  patient: Patient | null;
  session: Session;
  offices: Office[];
  therapistName: string;
  licenseNumber: string;
  /** The session's effective billing code. */
  cptCode: string | null;
}

function withLabel(code: string, label: string | null | undefined): string {
  return label ? `${code} — ${label}` : code;
}

function headerValue(field: ExportHeaderField, ctx: HeaderContext): string {
  switch (field) {
    case 'client':
      return ctx.patient?.name ?? '';
    case 'counselor': {
      const name = ctx.therapistName.trim();
      if (!name) return '';
      const license = ctx.licenseNumber.trim();
      return license ? `${name} · License ${license}` : name;
    }
    case 'office': {
      const office = sessionOffice(ctx.session, ctx.offices);
      if (!office) return '';
      const address = office.address?.trim() ?? '';
      return address ? `${office.name} — ${address}` : office.name;
    }
    case 'cpt': {
      const code = ctx.cptCode?.trim() ?? '';
      if (!code) return '';
      return withLabel(code, lookupCpt(code)?.label);
    }
    case 'diagnosis': {
      const diagnoses = ctx.patient?.diagnoses ?? [];
      if (diagnoses.length > 0) return diagnoses.map((d) => withLabel(d.code, d.label)).join('; ');
      const code = ctx.session.diagnosis_code?.trim();
      return code ? withLabel(code, ctx.session.diagnosis_label) : '';
    }
  }
}

/** The selected header fields that have a value for this export, in canonical order. */
export function buildExportHeader(selected: readonly ExportHeaderField[], ctx: HeaderContext): HeaderEntry[] {
  return EXPORT_HEADER_FIELDS.flatMap((field) => {
    if (!selected.includes(field)) return [];
    const value = headerValue(field, ctx).trim();
    return value ? [{ field, label: EXPORT_HEADER_FIELD_TEXTS[field].label, value }] : [];
  });
}

/** The fields that print nothing for this export ("not set" in the dialog). */
export function unsetHeaderFields(ctx: HeaderContext): ExportHeaderField[] {
  return EXPORT_HEADER_FIELDS.filter((field) => buildExportHeader([field], ctx).length === 0);
}

export type NoteTexts = Record<NoteColumn, string>;

export function storedTexts(session: Session): NoteTexts {
  return {
    note_subjective: session.note_subjective ?? '',
    note_objective: session.note_objective ?? '',
    note_assessment: session.note_assessment ?? '',
    note_plan: session.note_plan ?? '',
  };
}

/** Whether a note can leave the app: written or finalized, and not empty. */
export function canExport(session: Session, texts: NoteTexts): boolean {
  if (session.status !== 'notes-ready' && session.status !== 'finalized') return false;
  return Object.values(texts).some((text) => text.trim() !== '');
}

/**
 * The session's start and end as the export prints them. A typed or imported session without
 * documented times has only a stand-in start (its date at noon, or its creation), which would
 * read as the time of the session.
 */
export function exportedTimeRange(session: Session): string | undefined {
  if (session.times_explicit === false && session.source !== 'recorded') return undefined;
  return sessionTimeRange(session);
}

/** "March 5, 2026" for the session's recording time, in local time. */
export function dateOfService(session: Session): string {
  const recorded = parseTimestamp(session.recorded_at);
  return recorded ? formatLongDate(recorded) : '';
}

/** The note as plain text: header lines, the service facts, then each section; no final LF. */
export function noteAsText(header: readonly HeaderEntry[], session: Session, texts: NoteTexts): string {
  const lines = header.map((entry) => `${entry.label}: ${entry.value}`);
  lines.push(`Date of service: ${dateOfService(session)}`);
  const times = exportedTimeRange(session);
  if (times) lines.push(`Session time: ${times}`);
  lines.push('');
  templateSections(session.note_format).forEach((section, index) => {
    if (index > 0) lines.push('');
    lines.push(`${section.label.toUpperCase()}:`);
    lines.push(texts[section.key]);
  });
  return lines.join('\n');
}

/** "A.D. — 2026-03-05 note.pdf": initials only, never the name. */
export function exportFileName(patient: Patient | null, session: Session, extension: 'pdf' | 'txt'): string {
  const who = (patient && initials(patient.name)) || 'Session';
  return `${who} — ${(session.recorded_at ?? '').slice(0, 10)} note.${extension}`;
}
