import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Patient, Session } from '../api/records';
import { PrivacyProvider } from '../providers/privacy';
import { TerminologyProvider } from '../providers/terminology';
import { MemoryRouter } from '../router/router';
import { settle, installFakeBridge } from '../test/fakeBridge';
import { makePatient, makeSession } from '../test/fixtures';
import { NoteEditor } from './NoteEditor';

const fake = installFakeBridge();

// Generations are kept per session for the whole page, so each test has a session of its own.
let testNumber = 0;
let sessionId = '';

beforeEach(() => {
  testNumber += 1;
  sessionId = `s${testNumber}`;
  vi.useFakeTimers();
  fake
    .answer('cmd_get_config', null)
    .answer('cmd_get_cpt_defaults', { individual: '90837', couples: '90847', group: '90853' });
});
afterEach(() => vi.useRealTimers());

function noteSession(fields: Partial<Session> = {}): Session {
  return makeSession({
    id: sessionId,
    patient_id: 'p1',
    status: 'notes-ready',
    note_format: 'soap',
    note_subjective: 'Reports poor sleep.',
    note_objective: 'Calm.',
    note_assessment: 'Stable.',
    note_plan: 'Meet weekly.',
    session_summary: '- sleep',
    transcript: 'Therapist: Hi\nClient: Hello',
    ...fields,
  });
}

function show(session: Session, patient: Patient | null = makePatient({ id: 'p1', name: 'Ada Lovelace' })) {
  const host = { updated: vi.fn(), generating: vi.fn(), patient: vi.fn() };
  const view = (s: Session) => (
    <TerminologyProvider>
      <PrivacyProvider>
      <MemoryRouter>
        <NoteEditor
          session={s}
          patient={patient}
          onUpdated={host.updated}
          onGeneratingChanged={host.generating}
          onPatientUpdated={host.patient}
        />
      </MemoryRouter>
      </PrivacyProvider>
    </TerminologyProvider>
  );
  const rendered = render(view(session));
  return { host, rerender: (s: Session) => rendered.rerender(view(s)), unmount: rendered.unmount };
}

async function flushAll() {
  await act(settle);
}

function section(label: string) {
  return screen.getByRole('textbox', { name: label }) as HTMLTextAreaElement;
}

describe('NoteEditor', () => {
  // The kept-fields relay lives for the whole page and is installed by the first editor shown;
  // the fake bridge loses its listener between tests, so this test runs first.
  it('saves fresh keystrokes before Keep my edits, keeps the sections editable while it runs and names the kept ones', async () => {
    const session = noteSession({ note_format: 'soap' });
    const calls: string[] = [];
    fake
      .answer('get_patient', makePatient({ id: 'p1', name: 'Ada Lovelace', note_format: 'soap' }))
      .answer('cmd_save_notes', () => {
        calls.push('save');
        return session;
      })
      .answer('cmd_generate_notes', () => {
        calls.push('generate');
        return null;
      });
    const { host } = show(session);
    await flushAll();
    fireEvent.change(section('Subjective'), { target: { value: 'Reports better sleep.' } });
    fireEvent.click(screen.getByRole('button', { name: 'Regenerate note' }));
    await flushAll();
    await flushAll();
    expect(calls).toEqual(['save', 'generate']);
    expect(fake.argsOf('cmd_generate_notes')[0]).toMatchObject({ replaceAll: false, reformat: false, prePrompt: null });
    expect(host.generating).toHaveBeenLastCalledWith(true);
    expect(screen.getByText('Reading Transcript')).toBeTruthy();
    // The sections stay editable while it runs, and autosave goes on.
    fireEvent.change(section('Objective'), { target: { value: 'Typed while it runs.' } });
    act(() => vi.advanceTimersByTime(800));
    await flushAll();
    expect(calls).toEqual(['save', 'generate', 'save']);
    expect(fake.argsOf('cmd_save_notes').at(-1)).toMatchObject({ objective: 'Typed while it runs.' });
    const note = { ...session, note_subjective: 'Reports better sleep.', note_plan: 'New plan <script>x</script>' };
    fake.emit('notes-done', { session: note, kept: ['subjective', 'plan', 'mystery'] });
    await flushAll();
    expect(host.generating).toHaveBeenLastCalledWith(false);
    expect(host.updated).toHaveBeenLastCalledWith(note);
    expect(section('Plan').value).toBe('New plan <script>x</script>');
    expect(section('Objective').value).toBe('Calm.'); // the arrived note replaces the texts
    expect(document.querySelector('script')).toBeNull();
    expect(screen.getByText(/Regenerated\. Kept your edits to Subjective, Plan, mystery\./)).toBeTruthy();
  });

  it('lays out a missing or unknown format as SOAP and saves it as soap', async () => {
    fake.answer('cmd_save_notes', (args) => noteSession({ note_format: 'soap', note_plan: String(args.plan) }));
    const { host } = show(noteSession({ note_format: 'mystery' }));
    await flushAll();
    expect(screen.getByRole('heading', { name: 'SOAP Note' })).toBeTruthy();
    expect(['Subjective', 'Objective', 'Assessment', 'Plan'].map((l) => section(l).value)).toHaveLength(4);
    fireEvent.change(section('Plan'), { target: { value: 'Meet weekly; sleep diary.' } });
    act(() => vi.advanceTimersByTime(800));
    await flushAll();
    expect(fake.argsOf('cmd_save_notes')).toEqual([
      {
        sessionId: expect.any(String),
        subjective: 'Reports poor sleep.',
        objective: 'Calm.',
        assessment: 'Stable.',
        plan: 'Meet weekly; sleep diary.',
        noteFormat: 'soap',
        recap: '- sleep',
        changedFields: ['plan'],
      },
    ]);
    expect(host.updated).toHaveBeenCalledTimes(1);
  });

  it('shows a failed save until its retry succeeds', async () => {
    let fail = true;
    fake.answer('cmd_save_notes', () => (fail ? Promise.reject('Database is locked') : noteSession()));
    show(noteSession());
    await flushAll();
    fireEvent.change(section('Objective'), { target: { value: 'Tired.' } });
    act(() => vi.advanceTimersByTime(800));
    await flushAll();
    expect(screen.getByRole('alert').textContent).toContain("Couldn't save: Database is locked");
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await flushAll();
    expect(screen.queryByText(/Couldn't save/)).toBeNull();
    expect(fake.argsOf('cmd_save_notes')).toHaveLength(2);
  });

  it('asks before regenerating a note whose patient now uses another format, and Cancel sends nothing', async () => {
    fake.answer('get_patient', makePatient({ id: 'p1', name: 'Ada', note_format: 'dap' })).answer('cmd_generate_notes', null);
    show(noteSession({ note_format: 'soap' }));
    await flushAll();
    fireEvent.click(screen.getByRole('button', { name: 'Regenerate options' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Replace all' }));
    await flushAll();
    const prompt = screen.getByRole('alertdialog', { name: 'Note format changed' });
    expect(prompt.textContent).toContain("This note is SOAP, but this client's notes now use DAP. Regenerate it as DAP, or keep SOAP?");
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(fake.argsOf('cmd_generate_notes')).toEqual([]);
    fireEvent.click(screen.getByRole('button', { name: 'Regenerate note' }));
    await flushAll();
    fireEvent.click(screen.getByRole('button', { name: 'Switch to DAP' }));
    await flushAll();
    expect(fake.argsOf('cmd_generate_notes')[0]).toMatchObject({ replaceAll: true, reformat: true });
  });

  it('shows a failed generation with its sentence and a Retry', async () => {
    fake.answer('cmd_generate_notes', () => Promise.reject('Transcript contains only silence'));
    const { host } = show(noteSession({ status: 'transcribed', note_subjective: null }));
    await flushAll();
    fireEvent.click(screen.getByRole('button', { name: 'Generate Notes' }));
    await flushAll();
    await flushAll();
    expect(screen.getByText('Note generation failed')).toBeTruthy();
    expect(screen.getByText('Transcript contains only silence')).toBeTruthy();
    expect(host.generating.mock.calls).toEqual([[true], [false]]);
    expect(screen.getByRole('button', { name: 'Retry' })).toBeTruthy();
  });

  describe('finalize', () => {
    const withAudio = () => noteSession({ audio_path: '/rec.m4a' });

    it('warns when the retention settings cannot be read', async () => {
      fake.answer('cmd_get_audio_retention_policy', () => Promise.reject('no')).answer('cmd_get_transcript_retention_policy', 'keep_forever');
      show(withAudio());
      await flushAll();
      fireEvent.click(screen.getByRole('button', { name: 'Finalize' }));
      await flushAll();
      expect(screen.getByText('Finalize and lock?')).toBeTruthy();
      expect(screen.getByRole('alert').textContent).toContain('may delete the recording and the transcript');
    });

    it('names what it deletes, saves pending edits first and toasts what went', async () => {
      const calls: string[] = [];
      fake
        .answer('cmd_get_audio_retention_policy', 'keep_forever')
        .answer('cmd_get_transcript_retention_policy', 'delete_after_finalized')
        .answer('cmd_save_notes', () => {
          calls.push('save');
          return withAudio();
        })
        .answer('cmd_finalize_notes', () => {
          calls.push('finalize');
          return { ...withAudio(), status: 'finalized', transcript: null };
        });
      const { host } = show(withAudio());
      await flushAll();
      fireEvent.change(section('Plan'), { target: { value: 'Last words' } });
      fireEvent.click(screen.getByRole('button', { name: 'Finalize' }));
      await flushAll();
      expect(screen.getByText('Finalize, lock, and delete the transcript?')).toBeTruthy();
      expect(screen.getByText(/Without the transcript, the AI can't regenerate this note later\./)).toBeTruthy();
      fireEvent.click(screen.getByRole('button', { name: 'Yes' }));
      await flushAll();
      await flushAll();
      expect(calls).toEqual(['save', 'finalize']);
      expect(host.updated).toHaveBeenLastCalledWith(expect.objectContaining({ status: 'finalized' }));
      expect(screen.getByText('Transcript deleted per your retention settings.')).toBeTruthy();
      act(() => vi.advanceTimersByTime(4000));
      expect(screen.queryByText('Transcript deleted per your retention settings.')).toBeNull();
    });
  });

  it('exports from its header what is on screen, saving fresh keystrokes first; an all-empty note offers no export', async () => {
    const calls: string[] = [];
    fake
      .answer('cmd_get_effective_export_header_fields', [])
      .answer('cmd_list_offices', [])
      .answer('cmd_save_notes', () => {
        calls.push('save');
        return noteSession();
      })
      .answer('shell_save_file_dialog', '/exports/note.txt')
      .answer('cmd_export_note_text', () => {
        calls.push('export');
        return null;
      });
    const { rerender } = show(noteSession());
    await flushAll();
    const header = document.querySelector('.note-editor__header') as HTMLElement;
    expect(['Copy', 'Export Text', 'Export PDF'].filter((name) => within(header).queryByRole('button', { name }))).toEqual([
      'Copy',
      'Export Text',
      'Export PDF',
    ]);
    fireEvent.change(section('Plan'), { target: { value: 'Sleep diary <b>nightly</b>.' } });
    fireEvent.click(within(header).getByRole('button', { name: 'Export Text' }));
    await flushAll();
    fireEvent.click(screen.getByRole('button', { name: 'Export text' }));
    await flushAll();
    await flushAll();
    expect(calls).toEqual(['save', 'export']);
    expect(String(fake.argsOf('cmd_export_note_text')[0].content)).toContain('PLAN:\nSleep diary <b>nightly</b>.');
    expect(screen.getByText('Note saved as text.')).toBeTruthy();

    rerender(noteSession({ id: `${sessionId}-empty`, note_subjective: '', note_objective: '', note_assessment: '', note_plan: '' }));
    await flushAll();
    expect(within(header).queryByRole('button', { name: /Copy|Export/ })).toBeNull();
  });

  it('marks an unreviewed note once for two quick focuses', async () => {
    fake.answer('cmd_mark_note_reviewed', () => new Promise(() => undefined));
    show(noteSession({ note_unreviewed: true }));
    await flushAll();
    fireEvent.focus(section('Plan'));
    fireEvent.focus(section('Subjective'));
    await flushAll();
    expect(fake.argsOf('cmd_mark_note_reviewed')).toHaveLength(1);
  });

  it('a finalized note reads only, with a dash for an empty section and no generation controls', async () => {
    show(noteSession({ status: 'finalized', note_objective: '' }));
    await flushAll();
    expect(screen.queryAllByRole('textbox', { name: 'Plan' })).toHaveLength(0);
    expect(screen.getByText('—')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Regenerate note' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Unlock' })).toBeTruthy();
  });

  it('saves pending keystrokes when it goes away', async () => {
    fake.answer('cmd_save_notes', noteSession());
    const { unmount } = show(noteSession());
    await flushAll();
    fireEvent.change(section('Assessment'), { target: { value: 'Improving.' } });
    unmount();
    await flushAll();
    expect(fake.argsOf('cmd_save_notes')[0]).toMatchObject({ assessment: 'Improving.', changedFields: ['assessment'] });
  });

  it('keystrokes not yet saved go to their own session when another is shown', async () => {
    fake.answer('cmd_save_notes', (args) => noteSession({ id: String(args.sessionId) }));
    const first = noteSession();
    const second = noteSession({ id: `${sessionId}-b`, note_plan: 'Other plan' });
    const { host, rerender } = show(first);
    await flushAll();
    fireEvent.change(section('Plan'), { target: { value: 'Typed for the first' } });
    rerender(second);
    await flushAll();
    expect(fake.argsOf('cmd_save_notes')).toEqual([
      expect.objectContaining({ sessionId: first.id, plan: 'Typed for the first', changedFields: ['plan'] }),
    ]);
    expect(section('Plan').value).toBe('Other plan');
    expect(host.updated).not.toHaveBeenCalled(); // the answer is for a session no longer shown
  });
});
