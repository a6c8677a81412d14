import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { Patient, Session } from '../api/records';
import { PatientPage } from '../patients/PatientPage';
import { PrivacyProvider } from '../providers/privacy';
import { RecordingProvider } from '../providers/sessionPanel';
import { TerminologyProvider } from '../providers/terminology';
import { MemoryRouter } from '../router/router';
import { settle, installFakeBridge } from '../test/fakeBridge';
import { makePatient, makeSession } from '../test/fixtures';

const fake = installFakeBridge();
const jane = makePatient({ name: 'Jane Smith' });

function answerPage(patients: Patient[], sessions: Session[]) {
  fake
    .answer('cmd_get_config', null)
    .answer('cmd_get_privacy_mode', false)
    .answer('cmd_get_note_format', 'soap')
    .answer('cmd_get_case_overview_in_flight', null)
    .answer('cmd_get_active_recording', null)
    .answer('cmd_list_offices', [])
    .answer('cmd_get_cpt_defaults', { individual: '90837', couples: '90847', group: '90853' })
    .answer('get_patient', ({ id }) => patients.find((p) => p.id === id) ?? null)
    .answer('list_sessions', ({ patientId }) => sessions.filter((s) => s.patient_id === patientId));
}

async function show() {
  render(
    <TerminologyProvider>
      <PrivacyProvider>
        <RecordingProvider>
          <MemoryRouter initialPath={`/patients/${jane.id}`}>
            <PatientPage patientId={jane.id} />
          </MemoryRouter>
        </RecordingProvider>
      </PrivacyProvider>
    </TerminologyProvider>,
  );
  await act(settle);
  await act(settle);
}

async function click(name: string | RegExp) {
  fireEvent.click(screen.getByRole('button', { name }));
  await act(settle);
}

describe('the note import of the patient page', () => {
  it('proposes the date the document names and imports with both times', async () => {
    const sessions: Session[] = [];
    const imported = makeSession({ patient_id: jane.id, status: 'finalized', source: 'imported-note' });
    answerPage([jane], sessions);
    fake
      .answer('shell_open_file_dialog', ['/home/me/old note.pdf'])
      .answer('cmd_preview_note_import', '2024-04-09')
      .answer('cmd_import_ehr_note', () => {
        sessions.push(imported);
        return imported;
      });
    await show();
    await click('Import note');
    expect(fake.argsOf('shell_open_file_dialog')[0]).toEqual({
      filters: [{ name: 'Note', extensions: ['txt', 'md', 'rtf', 'pdf', 'xml'] }],
    });
    expect(screen.getByText('old note.pdf')).toBeTruthy();
    expect((screen.getByLabelText('Session date') as HTMLInputElement).value).toBe('2024-04-09');
    fireEvent.change(screen.getByLabelText('Start time'), { target: { value: '10:00' } });
    fireEvent.change(screen.getByLabelText('End time'), { target: { value: '10:50' } });
    await click('Import');
    expect(fake.argsOf('cmd_import_ehr_note')).toEqual([
      {
        patientId: jane.id,
        filePath: '/home/me/old note.pdf',
        recordedDate: '2024-04-09',
        startedAt: new Date('2024-04-09T10:00:00').toISOString(),
        endedAt: new Date('2024-04-09T10:50:00').toISOString(),
      },
    ]);
    expect(screen.queryByText('Ready to import:')).toBeNull();
    expect(document.querySelector(`[data-session-id="${imported.id}"]`)?.className).toContain('session-card--highlighted');
  });

  it('keeps the row and its values when the import fails, and refuses an end before the start', async () => {
    answerPage([jane], []);
    fake
      .answer('shell_open_file_dialog', ['/home/me/blank.txt'])
      .answer('cmd_preview_note_import', () => {
        throw 'The file appears to be empty after extraction.';
      })
      .answer('cmd_import_ehr_note', () => {
        throw 'The file appears to be empty after extraction.';
      });
    await show();
    await click('Import note');
    const date = (screen.getByLabelText('Session date') as HTMLInputElement).value;
    expect(date).toMatch(/^\d{4}-\d{2}-\d{2}$/); // today: a failed preview shows nothing
    fireEvent.change(screen.getByLabelText('Start time'), { target: { value: '10:00' } });
    fireEvent.change(screen.getByLabelText('End time'), { target: { value: '09:00' } });
    await click('Import');
    expect(screen.getByText('The end time must be after the start time.')).toBeTruthy();
    expect(fake.argsOf('cmd_import_ehr_note')).toEqual([]);
    fireEvent.change(screen.getByLabelText('End time'), { target: { value: '' } });
    await click('Import');
    expect(screen.getByText('The file appears to be empty after extraction.')).toBeTruthy();
    expect(screen.getByText('Ready to import:')).toBeTruthy();
    expect((screen.getByLabelText('Start time') as HTMLInputElement).value).toBe('10:00');
  });
});
