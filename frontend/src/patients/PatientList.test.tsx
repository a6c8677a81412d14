import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { emitWindowEvent } from '../events/window';
import { PrivacyProvider } from '../providers/privacy';
import { TerminologyProvider } from '../providers/terminology';
import { MemoryRouter } from '../router/router';
import { settle, installFakeBridge } from '../test/fakeBridge';
import { deferred, makePatient } from '../test/fixtures';
import type { Patient } from '../api/records';
import { PatientList } from './PatientList';

const fake = installFakeBridge();

const jane = makePatient({ name: 'Jane Smith', dob: '1990-03-05', unreviewed_note_count: 1, pending_note_count: 2 });
const ada = makePatient({ name: 'ada king lovelace', unreviewed_note_count: 2, pending_note_count: 1 });
const mary = makePatient({
  name: 'Mary Shelley',
  archived_at: '2026-01-02 10:00:00',
  unreviewed_note_count: 3,
  pending_note_count: 3,
});

function answerPatients(patients: Patient[], privacy = false) {
  fake
    .answer('cmd_get_config', null)
    .answer('cmd_get_privacy_mode', privacy)
    .answer('cmd_set_privacy_mode', null)
    .answer('list_patients', ({ includeArchived }) =>
      patients.filter((patient) => includeArchived || !patient.archived_at),
    );
}

async function show(onNewPatient = vi.fn()) {
  render(
    <TerminologyProvider>
      <PrivacyProvider>
        <MemoryRouter>
          <PatientList onNewPatient={onNewPatient} />
        </MemoryRouter>
      </PrivacyProvider>
    </TerminologyProvider>,
  );
  await act(settle);
  return onNewPatient;
}

function rowNames(): string[] {
  return screen.queryAllByRole('link').map((row) => row.querySelector('.patient-row__name')?.textContent ?? '');
}

function search(text: string) {
  fireEvent.change(screen.getByRole('searchbox'), { target: { value: text } });
}

describe('the patient list', () => {
  it('lists the active patients in the answer\'s order with their date of birth and counts', async () => {
    answerPatients([jane, ada, mary]);
    const onNewPatient = await show();
    expect(rowNames()).toEqual(['Jane Smith', 'ada king lovelace']);
    const janeRow = screen.getByRole('link', { name: /Jane Smith/ });
    expect(janeRow.getAttribute('href')).toBe(`#/patients/${jane.id}`);
    expect(within(janeRow).getByText('b. Mar 5, 1990')).toBeTruthy();
    expect(within(janeRow).getByLabelText('1 unreviewed').getAttribute('title')).toBe('1 new note to review');
    expect(within(janeRow).getByLabelText('2 pending').getAttribute('title')).toBe('2 sessions need a note');
    const adaRow = screen.getByRole('link', { name: /ada king/ });
    expect(within(adaRow).getByLabelText('2 unreviewed').getAttribute('title')).toBe('2 new notes to review');
    expect(within(adaRow).getByLabelText('1 pending').getAttribute('title')).toBe('1 session needs a note');
    fireEvent.click(screen.getByRole('button', { name: '+ New' }));
    expect(onNewPatient).toHaveBeenCalledTimes(1);
    expect(fake.argsOf('list_patients')).toEqual([{ includeArchived: false }, { includeArchived: true }]);
  });

  it('searches the stored names, ignoring case, also while privacy mode shows initials', async () => {
    answerPatients([jane, ada], true);
    await show();
    expect(rowNames()).toEqual(['J.S.', 'A.K.L.']);
    // Initials beside a birth date would still tell who it is.
    expect(document.body.textContent).not.toMatch(/b\. |1990/);
    search('jane');
    expect(rowNames()).toEqual(['J.S.']);
    search('LOVE');
    expect(rowNames()).toEqual(['A.K.L.']);
    search('zzz');
    expect(rowNames()).toEqual([]);
    expect(screen.getByText('No matches')).toBeTruthy();
    search('');
    expect(rowNames()).toHaveLength(2);
  });

  it('toggles privacy mode from its button, with the tooltip of each state', async () => {
    answerPatients([jane]);
    await show();
    const toggle = screen.getByRole('button', { name: 'Click to hide names (Ctrl+Shift+P)' });
    expect(toggle.getAttribute('title')).toBe('Click to hide names (Ctrl+Shift+P)');
    fireEvent.click(toggle);
    await act(settle);
    expect(fake.argsOf('cmd_set_privacy_mode')).toEqual([{ enabled: true }]);
    expect(rowNames()).toEqual(['J.S.']);
    expect(screen.getByRole('button', { name: 'Showing initials — click to reveal names (Ctrl+Shift+P)' })).toBeTruthy();
  });

  it('leaves privacy mode as it was when switching fails', async () => {
    answerPatients([jane]);
    fake.answer('cmd_set_privacy_mode', () => {
      throw 'Database error: disk I/O error';
    });
    await show();
    fireEvent.click(screen.getByRole('button', { name: 'Click to hide names (Ctrl+Shift+P)' }));
    await act(settle);
    expect(rowNames()).toEqual(['Jane Smith']);
  });

  it('offers archived patients only when one exists, struck through and without counts', async () => {
    answerPatients([jane, mary]);
    await show();
    expect(rowNames()).toEqual(['Jane Smith']);
    fireEvent.click(screen.getByRole('button', { name: 'Show archived' }));
    await act(settle);
    expect(rowNames()).toEqual(['Jane Smith', 'Mary Shelley']);
    const maryRow = screen.getByRole('link', { name: /Mary Shelley/ });
    expect(maryRow.classList.contains('patient-row--archived')).toBe(true);
    expect(within(maryRow).queryByLabelText(/unreviewed|pending/)).toBeNull();
    expect(fake.argsOf('list_patients').at(-1)).toEqual({ includeArchived: true });
    fireEvent.click(screen.getByRole('button', { name: 'Hide archived' }));
    await act(settle);
    expect(rowNames()).toEqual(['Jane Smith']);
  });

  it('does not offer the archived toggle while no patient is archived, and does after one is', async () => {
    const patients = [jane, { ...ada }];
    answerPatients(patients);
    await show();
    expect(screen.queryByRole('button', { name: 'Show archived' })).toBeNull();
    patients[1].archived_at = '2026-03-04 10:00:00';
    act(() => emitWindowEvent('patient-archived', ada.id));
    await act(settle);
    expect(screen.getByRole('button', { name: 'Show archived' })).toBeTruthy();
    expect(rowNames()).toEqual(['Jane Smith']);
  });

  it('says "No clients yet" for an empty practice, and shows a failed load in red keeping the rows', async () => {
    answerPatients([]);
    await show();
    expect(screen.getByText('No clients yet')).toBeTruthy();
    answerPatients([jane]);
    act(() => fake.emit('transcription-done', { session: { id: 's1' } }));
    await act(settle);
    expect(rowNames()).toEqual(['Jane Smith']);
    fake.answer('list_patients', () => {
      throw 'poisoned lock: another task failed inside';
    });
    act(() => emitWindowEvent('session-finalized', {} as never));
    await act(settle);
    expect(screen.getByRole('alert').textContent).toBe('poisoned lock: another task failed inside');
    expect(rowNames()).toEqual(['Jane Smith']);
    expect(screen.queryByText('No clients yet')).toBeNull();
  });

  it('shows "Loading…" only until the first answer, and drops an answer that arrives late', async () => {
    const first = deferred<Patient[]>();
    const answers = [first.promise];
    fake.answer('cmd_get_config', null).answer('cmd_get_privacy_mode', false);
    fake.answer('list_patients', ({ includeArchived }) =>
      includeArchived ? [] : (answers.shift() ?? [makePatient({ name: 'Newer' })]),
    );
    await show();
    expect(screen.getByText('Loading…')).toBeTruthy();
    act(() => fake.emit('notes-done', { session: { id: 's1' }, kept: [] }));
    await act(settle);
    expect(rowNames()).toEqual(['Newer']);
    await act(async () => first.resolve([makePatient({ name: 'Older' })]));
    expect(rowNames()).toEqual(['Newer']);
    expect(screen.queryByText('Loading…')).toBeNull();
  });

  it('loads again on each of its events', async () => {
    answerPatients([jane]);
    await show();
    const shownLoads = () => fake.argsOf('list_patients').filter((args) => !args.includeArchived).length;
    const before = shownLoads();
    const windowEvents = [
      'patient-archived',
      'patient-unarchived',
      'patient-deleted',
      'session-recorded',
      'session-updated',
      'session-finalized',
    ] as const;
    for (const name of windowEvents) act(() => emitWindowEvent(name, {} as never));
    for (const name of ['transcription-done', 'notes-done', 'notes-error', 'notes-cancelled']) {
      act(() => fake.emit(name, {}));
    }
    await act(settle);
    expect(shownLoads() - before).toBe(10);
    // Every navigation loads again, also one to the route already shown.
    const row = screen.getByRole('link', { name: /Jane Smith/ });
    fireEvent.click(row);
    await act(settle);
    expect(row.getAttribute('aria-current')).toBe('page');
    expect(row.classList.contains('patient-row--selected')).toBe(true);
    fireEvent.click(row);
    await act(settle);
    expect(shownLoads() - before).toBe(12);
  });
});
