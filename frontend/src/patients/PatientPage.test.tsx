import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, onTestFinished, vi } from 'vitest';
import type { Patient, Session } from '../api/records';
import { emitWindowEvent, onWindowEvent } from '../events/window';
import { PrivacyProvider } from '../providers/privacy';
import { RecordingProvider } from '../providers/sessionPanel';
import { TerminologyProvider } from '../providers/terminology';
import { MemoryRouter, useLocation } from '../router/router';
import { settle, installFakeBridge } from '../test/fakeBridge';
import { deferred, makePatient, makeSession } from '../test/fixtures';
import { csvFileName, importStart } from './PatientSessions';
import { PatientPage } from './PatientPage';

const fake = installFakeBridge();

function Where() {
  return <output data-testid="path">{useLocation().path}</output>;
}

function answerPage(patients: Patient[], sessions: Session[] = []) {
  fake
    .answer('cmd_get_config', null)
    .answer('cmd_get_privacy_mode', false)
    .answer('cmd_get_note_format', 'dap')
    .answer('cmd_get_case_overview_in_flight', null)
    .answer('cmd_get_active_recording', null)
    .answer('cmd_get_cpt_defaults', { individual: '90837', couples: '90847', group: '90853' })
    .answer('get_patient', ({ id }) => patients.find((p) => p.id === id) ?? null)
    .answer('list_sessions', ({ patientId }) => sessions.filter((s) => s.patient_id === patientId));
}

function tree(patientId: string) {
  return (
    <TerminologyProvider>
      <PrivacyProvider>
        <RecordingProvider>
          <MemoryRouter initialPath={`/patients/${patientId}`}>
            <PatientPage patientId={patientId} />
            <Where />
          </MemoryRouter>
        </RecordingProvider>
      </PrivacyProvider>
    </TerminologyProvider>
  );
}

async function show(patientId: string) {
  const view = render(tree(patientId));
  await act(settle);
  await act(settle);
  return view;
}

function button(name: string | RegExp) {
  return screen.getByRole('button', { name });
}

async function click(name: string | RegExp) {
  fireEvent.click(button(name));
  await act(settle);
}

const jane = makePatient({ name: 'Jane Smith', modality: 'cbt' });

describe('the patient page', () => {
  it('stops saying a recording runs the moment it stops, whatever an earlier question answers later', async () => {
    vi.useFakeTimers();
    onTestFinished(() => {
      vi.useRealTimers();
    });
    answerPage([jane]);
    const running = { session_id: 'r1', patient_id: jane.id, paused: false };
    fake.answer('cmd_get_active_recording', running);
    await show(jane.id);
    expect(screen.getByText('Session recording in progress')).toBeTruthy();
    // A poll asked just before the stop, answered after it.
    const late = deferred<unknown>();
    fake.answer('cmd_get_active_recording', () => late.promise);
    await act(async () => vi.advanceTimersByTime(3000));
    fake.answer('cmd_get_active_recording', null);
    await act(async () => emitWindowEvent('session-recorded', makeSession({ id: 'r1', patient_id: jane.id, status: 'recorded' })));
    await act(settle);
    expect(screen.queryByText('Session recording in progress')).toBeNull();
    expect(button('Start New Session')).toBeTruthy();
    await act(async () => late.resolve(running));
    await act(settle);
    expect(screen.queryByText('Session recording in progress')).toBeNull();
  });

  it('shows the patient with numbered sessions, the count and the status filter', async () => {
    const sessions = [
      makeSession({ patient_id: jane.id, status: 'notes-ready', recorded_at: '2026-03-09 10:00:00Z' }),
      makeSession({ patient_id: jane.id, status: 'finalized', recorded_at: '2026-03-02 10:00:00Z', note_plan: 'Anxiety plan' }),
    ];
    answerPage([jane], sessions);
    await show(jane.id);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Jane Smith');
    expect(screen.getByText('2 total')).toBeTruthy();
    const titles = screen.getAllByText(/^Session \d$/).map((e) => e.textContent);
    expect(titles).toEqual(['Session 2', 'Session 1']);
    // With sessions the settings start closed.
    expect(button('Client settings').getAttribute('aria-expanded')).toBe('false');
    await click('Finalized');
    expect(screen.getByText('1 of 2')).toBeTruthy();
    expect(screen.getAllByText(/^Session \d$/).map((e) => e.textContent)).toEqual(['Session 1']);
    fireEvent.change(screen.getByPlaceholderText('Search transcripts and notes…'), { target: { value: 'ANX' } });
    expect(screen.queryByText('1 of 2')).toBeNull();
    expect(screen.getByText('Anx', { selector: 'mark' }).parentElement?.textContent).toBe('Plan: Anxiety plan');
  });

  it('opens the settings of a patient without sessions and offers no export', async () => {
    answerPage([jane]);
    await show(jane.id);
    expect(button('Client settings').getAttribute('aria-expanded')).toBe('true');
    expect(screen.getByText('No sessions recorded yet.')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Export CSV' })).toBeNull();
    expect(screen.queryByPlaceholderText('Search transcripts and notes…')).toBeNull();
    // The practice default names its template; the line names the one in effect.
    expect(button('Default · DAP').getAttribute('aria-pressed')).toBe('true');
    expect(screen.getByText('DAP · Data, Assessment, Plan')).toBeTruthy();
  });

  it('speaks of patients when the practice says "patient", but for the fixed settings heading', async () => {
    answerPage([jane]);
    fake.answer('cmd_get_config', ({ key }: { key: string }) => (key === 'terminology' ? 'patient' : null));
    await show(jane.id);
    expect(button('Client settings').getAttribute('aria-expanded')).toBe('true');
    expect(document.body.textContent?.replace('Client settings', '')).not.toMatch(/client/i);
  });

  it('puts a chip back and says why when its save fails; the only modality stays', async () => {
    answerPage([jane]);
    fake.answer('cmd_set_patient_auto_stop_minutes', () => {
      throw 'The database is locked.';
    });
    await show(jane.id);
    await click('CBT');
    expect(fake.argsOf('cmd_set_patient_modality')).toEqual([]);
    await click('45 min');
    expect(button('45 min').getAttribute('aria-pressed')).toBe('false');
    expect(button('Default').getAttribute('aria-pressed')).toBe('true');
    const group = screen.getByRole('group', { name: 'Auto-stop recording' });
    expect(within(group).getByRole('alert').textContent).toBe('The database is locked.');
  });

  it('says "Saved!" only for a note prompt that was stored', async () => {
    answerPage([jane]);
    let fail = true;
    fake.answer('cmd_set_patient_note_prompt', () => {
      if (fail) throw 'Disk full.';
      return null;
    });
    await show(jane.id);
    const box = screen.getByLabelText('Note prompt') as HTMLTextAreaElement;
    fireEvent.change(box, { target: { value: '  Focus on sleep  ' } });
    await click('Save');
    expect(screen.queryByRole('button', { name: 'Saved!' })).toBeNull();
    expect(screen.getByText('Disk full.')).toBeTruthy();
    expect(box.value).toBe('  Focus on sleep  ');
    fail = false;
    await click('Save');
    expect(fake.argsOf('cmd_set_patient_note_prompt').at(-1)).toEqual({ patientId: jane.id, prompt: '  Focus on sleep  ' });
    expect(button('Saved!')).toBeTruthy();
    expect(box.value).toBe('Focus on sleep');
  });

  it('proposes the name as the export file name, shows a failed export and confirms a written one', async () => {
    answerPage([jane], [makeSession({ patient_id: jane.id })]);
    let fails = true;
    fake.answer('shell_save_file_dialog', '/home/me/out.csv').answer('cmd_export_sessions_csv', () => {
      if (fails) throw 'Permission denied.';
      return null;
    });
    await show(jane.id);
    await click('Export CSV');
    expect(fake.argsOf('shell_save_file_dialog')).toEqual([
      { title: 'Export sessions as CSV', defaultPath: 'Jane-Smith-sessions.csv', filters: [{ name: 'CSV', extensions: ['csv'] }] },
    ]);
    expect(fake.argsOf('cmd_export_sessions_csv')).toEqual([
      { patientId: jane.id, filePath: '/home/me/out.csv', patientName: 'Jane Smith' },
    ]);
    expect(screen.getByRole('alert').textContent).toBe('Permission denied.');
    expect(screen.queryByText('Sessions saved as CSV.')).toBeNull();
    expect(button('Export CSV')).toBeTruthy();
    // A written file is confirmed, as the note's own exports are.
    fails = false;
    await click('Export CSV');
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByText('Sessions saved as CSV.')).toBeTruthy();
  });

  it('proposes the initials as the export file name while privacy mode is on', async () => {
    answerPage([jane], [makeSession({ patient_id: jane.id })]);
    fake.answer('cmd_get_privacy_mode', true).answer('shell_save_file_dialog', null);
    await show(jane.id);
    await click('Export CSV');
    expect(fake.argsOf('shell_save_file_dialog')[0]).toMatchObject({ defaultPath: 'J.S.-sessions.csv' });
    expect(fake.argsOf('cmd_export_sessions_csv')).toEqual([]);
  });

  it('drops a late answer for an earlier patient and clears its error', async () => {
    const bob = makePatient({ name: 'Bob Lee' });
    const late = deferred<Patient>();
    answerPage([jane, bob]);
    fake.answer('get_patient', ({ id }) => {
      if (id === jane.id) return late.promise;
      if (id === 'broken') throw 'Patient row is damaged.';
      return bob;
    });
    const view = await show('broken');
    expect(screen.getByRole('alert').textContent).toBe('Patient row is damaged.');
    view.rerender(tree(jane.id));
    await act(settle);
    view.rerender(tree(bob.id));
    await act(settle);
    await act(settle);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Bob Lee');
    late.resolve(jane);
    await act(settle);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Bob Lee');
    expect(screen.queryByText('Patient row is damaged.')).toBeNull();
  });

  it('shows the next patient afresh while an archive of the earlier one is under way, and stays there', async () => {
    const bob = makePatient({ name: 'Bob Lee' });
    const archiving = deferred<null>();
    answerPage([jane, bob]);
    fake.answer('archive_patient', () => archiving.promise);
    const archivedIds = vi.fn();
    const stop = onWindowEvent('patient-archived', archivedIds);
    const view = await show(jane.id);
    await click('Archive');
    fireEvent.click(button('Yes, archive'));
    await act(settle);
    expect(button('Archiving…')).toBeTruthy();
    view.rerender(tree(bob.id));
    await act(settle);
    await act(settle);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Bob Lee');
    expect(screen.queryByText('Yes, archive')).toBeNull();
    archiving.resolve(null);
    await act(settle);
    expect(archivedIds).not.toHaveBeenCalled();
    expect(screen.getByTestId('path').textContent).not.toBe('/patients');
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Bob Lee');
    stop();
  });

  it('shows the deletion figures and deletes', async () => {
    answerPage([jane]);
    fake
      .answer('cmd_get_patient_deletion_summary', {
        session_count: 3,
        transcript_count: 2,
        finalized_note_count: 1,
        audio_bytes: 1_500_000,
      })
      .answer('cmd_delete_patient', null);
    const deleted = vi.fn();
    const stop = onWindowEvent('patient-deleted', deleted);
    await show(jane.id);
    await click('Delete');
    expect(screen.getByText('Permanently delete this client?')).toBeTruthy();
    await click('Continue');
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByRole('heading').textContent).toBe('Permanently delete Jane Smith?');
    const rows = [...dialog.querySelectorAll('.summary-box__row')].map((row) => row.textContent);
    expect(rows).toEqual(['Sessions3', 'Transcripts2', 'Finalized notes1', 'Audio recordings2 MB']);
    await click('Yes, permanently delete');
    expect(fake.argsOf('cmd_delete_patient')).toEqual([{ id: jane.id }]);
    expect(deleted).toHaveBeenCalledWith(jane.id);
    expect(screen.getByTestId('path').textContent).toBe('/patients');
    stop();
  });

  it('archives to the list, and unarchives in place', async () => {
    const archived = makePatient({ name: 'Ann Old', archived_at: '2026-03-01 10:00:00' });
    answerPage([jane, archived]);
    fake.answer('archive_patient', null).answer('unarchive_patient', () => {
      archived.archived_at = null;
      return null;
    });
    const view = await show(jane.id);
    await click('Archive');
    await click('Yes, archive');
    expect(screen.getByTestId('path').textContent).toBe('/patients');
    view.unmount();
    await show(archived.id);
    expect(screen.queryByRole('button', { name: 'Start New Session' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Import transcript' })).toBeNull();
    await click('Unarchive');
    expect(screen.queryByText('Archived')).toBeNull();
    expect(button('Start New Session')).toBeTruthy();
  });

  it('builds a second diagnosis on the first while the first is saving, and shows a failed save', async () => {
    answerPage([jane]);
    const first = deferred<Patient>();
    const saves: unknown[] = [];
    fake.answer('cmd_set_patient_diagnoses', ({ diagnoses }) => {
      saves.push(diagnoses);
      if (saves.length === 1) return first.promise;
      if (saves.length === 2) return { ...jane, diagnoses };
      throw 'Patient not found';
    });
    await show(jane.id);
    fireEvent.click(within(screen.getByRole('region', { name: 'Diagnoses' })).getByRole('button', { name: 'Add' }));
    await act(settle);
    const add = async (query: string) => {
      const field = screen.getByPlaceholderText(/Search by code or name \(e.g. F41.1|Add another diagnosis/);
      fireEvent.change(field, { target: { value: query } });
      fireEvent.click(screen.getAllByRole('option')[0]);
      await act(settle);
    };
    await add('F41.1');
    await add('F43.10');
    expect(saves.map((list) => (list as { code: string }[]).map((d) => d.code))).toEqual([['F41.1'], ['F41.1', 'F43.10']]);
    first.resolve({ ...jane, diagnoses: [{ code: 'F41.1', label: 'Generalized anxiety disorder' }] });
    await act(settle);
    expect(screen.getByText('F43.10')).toBeTruthy();
    await add('F32.A');
    expect(screen.getByRole('alert').textContent).toBe("Couldn't save the diagnoses: Patient not found");
    expect(screen.queryByText('F32.A')).toBeNull();
  });

  it('saves typed goals as the stored list and keeps editing after a failure', async () => {
    answerPage([jane]);
    let fail = true;
    fake.answer('cmd_set_patient_treatment_goals', () => {
      if (fail) throw 'Disk full.';
      return null;
    });
    await show(jane.id);
    const goalsSection = () => screen.getByRole('region', { name: 'Treatment Goals' });
    fireEvent.click(within(goalsSection()).getByRole('button', { name: 'Add' }));
    await act(settle);
    const first = screen.getByRole('textbox', { name: 'Goal 1' });
    expect(document.activeElement).toBe(first);
    fireEvent.change(first, { target: { value: '2.5 hours of exercise   weekly' } });
    fireEvent.keyDown(first, { key: 'Enter' });
    await act(settle);
    const second = screen.getByRole('textbox', { name: 'Goal 2' });
    expect(document.activeElement).toBe(second);
    fireEvent.change(second, { target: { value: 'Sleep by 11' } });
    fireEvent.click(within(goalsSection()).getByRole('button', { name: 'Save' }));
    await act(settle);
    expect(screen.getByText("Couldn't save the goals: Disk full.")).toBeTruthy();
    expect((screen.getByRole('textbox', { name: 'Goal 2' }) as HTMLInputElement).value).toBe('Sleep by 11');
    fail = false;
    fireEvent.keyDown(screen.getByRole('textbox', { name: 'Goal 1' }), { key: 'Enter', ctrlKey: true });
    await act(settle);
    expect(fake.argsOf('cmd_set_patient_treatment_goals').at(-1)).toEqual({
      patientId: jane.id,
      goals: '- 2.5 hours of exercise weekly\n- Sleep by 11',
    });
    expect(within(goalsSection()).getAllByRole('listitem').map((li) => li.textContent)).toEqual([
      '2.5 hours of exercise weekly',
      'Sleep by 11',
    ]);
  });

  it('counts the goals text from 801 characters, amber past 1,000, and still saves', async () => {
    answerPage([jane]);
    fake.answer('cmd_set_patient_treatment_goals', null);
    await show(jane.id);
    const goalsSection = () => screen.getByRole('region', { name: 'Treatment Goals' });
    fireEvent.click(within(goalsSection()).getByRole('button', { name: 'Add' }));
    await act(settle);
    const goal = screen.getByRole('textbox', { name: 'Goal 1' });
    // "- " and the goal: 2 + 798 = 800 characters, not yet counted.
    fireEvent.change(goal, { target: { value: 'a'.repeat(798) } });
    expect(within(goalsSection()).queryByText(/\/1000$/)).toBeNull();
    fireEvent.change(goal, { target: { value: 'a'.repeat(799) } });
    expect(within(goalsSection()).getByText('801/1000').className).not.toContain('warning-text');
    fireEvent.change(goal, { target: { value: 'é'.repeat(999) } });
    expect(within(goalsSection()).getByText('1001/1000').className).toContain('warning-text');
    fireEvent.click(within(goalsSection()).getByRole('button', { name: 'Save' }));
    await act(settle);
    expect(fake.argsOf('cmd_set_patient_treatment_goals')).toHaveLength(1);
  });

  it('imports a transcript chosen in the open dialog and lists it highlighted', async () => {
    const sessions: Session[] = [];
    answerPage([jane], sessions);
    const imported = makeSession({ patient_id: jane.id, status: 'transcribed', source: 'imported-transcript' });
    fake.answer('shell_open_file_dialog', ['/home/me/visit.txt']).answer('cmd_import_transcript', () => {
      sessions.push(imported);
      return imported;
    });
    await show(jane.id);
    await click('Import transcript');
    expect(fake.argsOf('shell_open_file_dialog')[0]).toEqual({
      filters: [{ name: 'Transcript', extensions: ['txt', 'md', 'vtt', 'srt', 'rtf'] }],
    });
    expect(fake.argsOf('cmd_import_transcript')).toEqual([{ patientId: jane.id, filePath: '/home/me/visit.txt' }]);
    const row = document.querySelector(`[data-session-id="${imported.id}"]`)!;
    expect(row.className).toContain('session-card--highlighted');
    expect(row.textContent).toContain('Imported');
  });

  it("keeps an import panel's file grant while a failed import waits for a retry and gives it up when the panel closes", async () => {
    const panels = [
      { open: 'Import recording', file: '/home/me/visit.m4a', command: 'cmd_import_recording' },
      { open: 'Import note', file: '/home/me/old note.pdf', command: 'cmd_import_ehr_note' },
    ];
    for (const panel of panels) {
      for (const close of ['Cancel', 'leaving the page'] as const) {
        fake.reset();
        answerPage([jane]);
        fake
          .answer('shell_open_file_dialog', [panel.file])
          .answer('cmd_preview_note_import', null)
          .answer('cmd_release_dialog_grants', null)
          .answer(panel.command, () => {
            throw 'The file could not be read.';
          });
        const view = await show(jane.id);
        await click(panel.open);
        await click('Import');
        await click('Import');
        const label = `${panel.command} closed by ${close}`;
        expect(fake.argsOf(panel.command), label).toHaveLength(2);
        expect(screen.getByText('The file could not be read.'), label).toBeTruthy();
        expect(fake.argsOf('cmd_release_dialog_grants'), label).toEqual([]);
        if (close === 'Cancel') await click('Cancel');
        view.unmount();
        expect(fake.argsOf('cmd_release_dialog_grants'), label).toEqual([{ paths: [panel.file] }]);
      }
    }
  });

  it('clears a session override with null, so the practice default applies', async () => {
    const session = makeSession({ patient_id: jane.id, status: 'notes-ready', cpt_code: '90834', duration_sec: 3000, started_at: null, ended_at: null });
    answerPage([jane], [session]);
    fake.answer('cmd_set_session_cpt', ({ code }) => ({ ...session, cpt_code: code, updated_at: '2026-03-06 10:00:00Z' }));
    await show(jane.id);
    await click('Manage session data');
    expect(screen.queryByText(/is typically/)).toBeNull();
    await click(/^90834/);
    fireEvent.click(screen.getByRole('option', { name: 'Use the default for this session type' }));
    await act(settle);
    expect(fake.argsOf('cmd_set_session_cpt')).toEqual([{ sessionId: session.id, code: null }]);
    expect(screen.getByText('90837 is typically 53+ minutes; this session is 50 min')).toBeTruthy();
  });
});

describe('the pieces of the sessions area', () => {
  it.each([
    ['the name, each run of blanks a dash', 'Mary  Ann\tLee', false, 'Mary-Ann-Lee-sessions.csv'],
    ['blanks around the name left out', '  mary ann  ', false, 'mary-ann-sessions.csv'],
    ['a path separator made a dash', 'Ann O/Brien', false, 'Ann-O-Brien-sessions.csv'],
    ['initials while privacy mode is on', '  mary  ann  lee ', true, 'M.A.L.-sessions.csv'],
  ])('names the export by %s', (_, name, masked, file) => {
    expect(csvFileName(name, masked)).toBe(file);
  });

  it('turns a local date and start time into UTC, and refuses a start without a date', () => {
    expect(importStart('2026-03-05', '14:30')).toBe(new Date(2026, 2, 5, 14, 30).toISOString());
    expect(importStart('', '14:30')).toBeNull();
  });
});
