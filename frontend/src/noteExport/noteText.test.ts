import { describe, expect, it } from 'vitest';
import type { Office, Session } from '../api/records';
import { makePatient, makeSession } from '../test/fixtures';
import { buildExportHeader, canExport, exportFileName, noteAsText, storedTexts, unsetHeaderFields, type HeaderContext } from './noteText';

const patient = makePatient({ name: 'Alex  Doe', diagnoses: [{ code: 'F41.1', label: 'Generalized anxiety disorder' }] });
const office: Office = {
  id: 'o1',
  name: 'Main St',
  address: ' 12 Main St ',
  is_default: true,
  archived_at: null,
  created_at: '',
  updated_at: '',
};

function context(fields: Partial<HeaderContext> = {}): HeaderContext {
  return {
    patient,
    session: makeSession({ patient_id: patient.id, recorded_at: '2026-03-05 17:00:00', note_format: 'soap' }),
    offices: [office],
    therapistName: 'Dr. Sam Lee',
    licenseNumber: 'LPC-123',
    cptCode: '90837',
    ...fields,
  };
}

describe('the export header', () => {
  it('builds the selected lines in canonical order with their values', () => {
    const lines = buildExportHeader(['diagnosis', 'client', 'office', 'counselor', 'cpt'], context()).map(
      (e) => `${e.label}: ${e.value}`,
    );
    expect(lines[0]).toBe('Client: Alex  Doe');
    expect(lines[1]).toBe('Counselor: Dr. Sam Lee · License LPC-123');
    expect(lines[2]).toBe('Location: Main St — 12 Main St');
    expect(lines[3]).toMatch(/^CPT code: 90837 — /);
    expect(lines[4]).toBe('Diagnosis: F41.1 — Generalized anxiety disorder');
  });

  it.each([
    ['a licence without a name', { therapistName: ' ', licenseNumber: 'X' }, 'counselor'],
    ['no office at all', { offices: [] }, 'office'],
    ['no billing code', { cptCode: null }, 'cpt'],
    ['no diagnosis anywhere', { patient: { ...patient, diagnoses: [] } }, 'diagnosis'],
  ] as const)('prints no line for %s, and the dialog calls it not set', (_, change, field) => {
    const ctx = context(change as Partial<HeaderContext>);
    expect(buildExportHeader([field], ctx)).toEqual([]);
    expect(unsetHeaderFields(ctx)).toContain(field);
  });

  it("falls back to the session's diagnosis code", () => {
    const ctx = context({
      patient: { ...patient, diagnoses: [] },
      session: makeSession({ patient_id: patient.id, diagnosis_code: 'F32.0', diagnosis_label: null }),
    });
    expect(buildExportHeader(['diagnosis'], ctx)).toEqual([{ field: 'diagnosis', label: 'Diagnosis', value: 'F32.0' }]);
  });
});

describe('the note as text', () => {
  const session = makeSession({
    patient_id: patient.id,
    status: 'finalized',
    note_format: 'dap',
    recorded_at: '2026-03-05 17:00:00',
    started_at: null,
    note_subjective: 'Slept badly.\nWorried.',
    note_assessment: '',
    note_plan: 'Review',
  });

  it('lays out header, service date and sections with LF only and no final line feed', () => {
    const header = buildExportHeader(['client'], context({ session }));
    expect(noteAsText(header, session, storedTexts(session))).toBe(
      'Client: Alex  Doe\nDate of service: March 5, 2026\n\nDATA:\nSlept badly.\nWorried.\n\nASSESSMENT:\n\n\nPLAN:\nReview',
    );
  });

  it('starts with the date of service when no field is selected, and uses the texts given', () => {
    const texts = { ...storedTexts(session), note_plan: 'Typed a moment ago' };
    const text = noteAsText([], session, texts);
    expect(text.startsWith('Date of service: ')).toBe(true);
    expect(text.endsWith('PLAN:\nTyped a moment ago')).toBe(true);
  });

  it('prints no session time for an imported session whose start only stands in for its date', () => {
    const imported: Session = { ...session, source: 'imported-note', started_at: session.recorded_at, times_explicit: false };
    expect(noteAsText([], imported, storedTexts(imported))).not.toContain('Session time');
    const documented: Session = { ...imported, started_at: '2026-03-05 17:00:00', ended_at: '2026-03-05 17:50:00', times_explicit: true };
    expect(noteAsText([], documented, storedTexts(documented))).toContain('Session time: ');
  });

  it('names files by initials only', () => {
    expect(exportFileName(patient, session, 'pdf')).toBe('A.D. — 2026-03-05 note.pdf');
    expect(exportFileName(null, session, 'txt')).toBe('Session — 2026-03-05 note.txt');
  });

  it('exports only written notes with some text', () => {
    expect(canExport(session, storedTexts(session))).toBe(true);
    expect(canExport({ ...session, status: 'transcribed' }, storedTexts(session))).toBe(false);
    const blank = { note_subjective: ' ', note_objective: '', note_assessment: '', note_plan: '' };
    expect(canExport(session, blank)).toBe(false);
  });
});
