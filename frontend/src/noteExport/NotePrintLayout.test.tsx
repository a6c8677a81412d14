import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { makePatient, makeSession } from '../test/fixtures';
import { NotePrintLayout } from './NotePrintLayout';
import { buildExportHeader, storedTexts, type HeaderContext } from './noteText';

afterEach(cleanup);

const patient = makePatient({ name: 'Ada Lovelace', dob: '1985-12-10', diagnoses: [{ code: 'F41.1', label: '' }] });
const session = makeSession({
  patient_id: patient.id,
  status: 'finalized',
  note_format: 'dap',
  source: 'recorded',
  recorded_at: '2026-03-05 12:00:00',
  started_at: '2026-03-05T12:00:00Z',
  ended_at: '2026-03-05T12:50:00Z',
  note_subjective: 'Slept  badly.\nWorried.',
  note_assessment: 'Stable.',
  note_plan: '   ',
});

function context(): HeaderContext {
  return { patient, session, offices: [], therapistName: 'Sam Lee', licenseNumber: '', cptCode: '90837' };
}

function printed(selected: Parameters<typeof buildExportHeader>[0]) {
  render(
    <div id="root">
      <NotePrintLayout patient={patient} session={session} header={buildExportHeader(selected, context())} texts={storedTexts(session)} />
    </div>,
  );
  const note = document.getElementById('print-note');
  if (!note) throw new Error('no printable note');
  return note;
}

// One line a printed block, top to bottom: what a reader of the paper sees, in its order.
function blocks(note: HTMLElement): string[] {
  return [...note.children].flatMap((child) => {
    if (child.tagName === 'TABLE') return [...child.querySelectorAll('tr')].map((row) => `row ${row.children[0].textContent} | ${row.children[1].textContent}`);
    if (child.tagName === 'HR') return ['rule'];
    if (child.tagName === 'SECTION') return [`${child.children[0].textContent} | ${child.children[1].textContent}`];
    return [`client ${child.textContent}`];
  });
}

describe('the printable note', () => {
  it('is attached to the body outside the root, and lays out the header, the rule and every section', () => {
    const note = printed(['client', 'counselor', 'office', 'cpt', 'diagnosis']);
    expect(note.parentElement).toBe(document.body);
    expect(note.closest('#root')).toBeNull();
    const lines = blocks(note);
    expect(lines[0]).toBe('client Ada Lovelace');
    expect(lines.slice(1, 3)).toEqual(['row Date of birth | December 10, 1985', 'row Date of service | March 5, 2026']);
    expect(lines[3]).toMatch(/^row Session time \| .+ – .+$/);
    expect(lines[4]).toBe('row Counselor | Sam Lee');
    expect(lines[5]).toMatch(/^row CPT code \| 90837/);
    expect(lines.slice(6)).toEqual([
      'row Diagnosis | F41.1',
      'rule',
      // The stored texts as they stand, line breaks and runs of spaces kept; an empty one a dash.
      'DATA | Slept  badly.\nWorried.',
      'ASSESSMENT | Stable.',
      'PLAN | —',
    ]);
  });

  it('starts with the date of service when no header field is selected', () => {
    const lines = blocks(printed([]));
    expect(lines[0]).toBe('row Date of birth | December 10, 1985');
    expect(lines[1]).toBe('row Date of service | March 5, 2026');
    expect(lines[3]).toBe('rule');
  });
});
