// The sections a generation left empty, named in the note view. The relay that hears them lives
// for the whole page and the fake bridge loses its listener between tests, so the view's cases
// run in one test, in a file of their own.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { beforeEach, describe, expect, it } from 'vitest';
import type { Session } from '../api/records';
import { startNotesKeptRelay } from '../events/notesKeptRelay';
import { PrivacyProvider } from '../providers/privacy';
import { TerminologyProvider } from '../providers/terminology';
import { MemoryRouter } from '../router/router';
import { settle, installFakeBridge } from '../test/fakeBridge';
import { makePatient, makeSession } from '../test/fixtures';
import { NoteEditor } from './NoteEditor';
import { emptyFieldsText } from './NoteNotices';

const fake = installFakeBridge();

beforeEach(() => {
  fake
    .answer('cmd_get_config', null)
    .answer('cmd_get_cpt_defaults', { individual: '90837', couples: '90847', group: '90853' })
    .answer('cmd_save_notes', (args) => makeSession({ id: String(args.sessionId), patient_id: 'p1', status: 'notes-ready' }));
});

function dapNote(id: string, fields: Partial<Session> = {}): Session {
  return makeSession({
    id,
    patient_id: 'p1',
    status: 'notes-ready',
    note_format: 'dap',
    note_subjective: 'Reports poor sleep.',
    note_objective: '',
    note_assessment: '',
    note_plan: 'Meet weekly.',
    session_summary: '- sleep',
    transcript: 'Therapist: Hi\nClient: Hello',
    ...fields,
  });
}

// The host keeps the record the view hands back, as the session panel does.
function Host({ first }: { first: Session }) {
  const [session, setSession] = useState(first);
  return (
    <NoteEditor
      session={session}
      patient={makePatient({ id: 'p1', name: 'Ada Lovelace' })}
      onUpdated={setSession}
      onGeneratingChanged={() => undefined}
      onPatientUpdated={() => undefined}
    />
  );
}

function show(session: Session) {
  render(
    <TerminologyProvider>
      <PrivacyProvider>
        <MemoryRouter>
          <Host first={session} />
        </MemoryRouter>
      </PrivacyProvider>
    </TerminologyProvider>,
  );
}

const notice = () => document.querySelector('.note-notice[role="status"]')?.textContent ?? null;

describe('the sections a generation left empty', () => {
  it('are named in one sentence, the last after "and"', () => {
    expect(emptyFieldsText(['Plan'])).toBe('The AI could not write Plan from this session, so it was left empty for you to write.');
    expect(emptyFieldsText(['Data', 'Assessment', 'Plan'])).toBe(
      'The AI could not write Data, Assessment and Plan from this session, so they were left empty for you to write.',
    );
  });

  it('are named by their labels when the view opens after the note arrived, and when its own generation ends, until written', async () => {
    fake.answer('cmd_generate_notes', null);
    // As on the session panel: its following starts the relay, the note arrives, then the view opens.
    await startNotesKeptRelay();
    const note = dapNote('e1');
    fake.emit('notes-done', { session: note, kept: [], empty_fields: ['assessment', 'objective'] });
    show(note);
    await act(settle);
    // The template's order and labels (DAP has no objective section on screen).
    expect(notice()).toBe('The AI could not write Assessment from this session, so it was left empty for you to write.');
    fireEvent.change(screen.getByRole('textbox', { name: 'Assessment' }), { target: { value: 'Sleep improving.' } });
    expect(notice()).toBeNull();
    cleanup();

    // The view's own generation: the note it brings names what was left empty, and the next one
    // that left nothing empty says nothing.
    show(dapNote('e2', { status: 'transcribed', note_subjective: null, note_plan: null }));
    await act(settle);
    fireEvent.click(screen.getByRole('button', { name: 'Generate Notes' }));
    await act(settle);
    const written = dapNote('e2', { note_subjective: '', note_assessment: '' });
    await act(async () => fake.emit('notes-done', { session: written, kept: [], empty_fields: ['data', 'assessment'] }));
    await act(settle);
    expect(notice()).toBe('The AI could not write Data and Assessment from this session, so they were left empty for you to write.');
    fireEvent.click(screen.getByRole('button', { name: 'Regenerate note' }));
    await act(settle);
    await act(settle);
    expect(fake.argsOf('cmd_generate_notes')).toHaveLength(2);
    expect(notice()).toBeNull();
    const full = dapNote('e2', { note_assessment: 'Stable.' });
    await act(async () => fake.emit('notes-done', { session: full, kept: [], empty_fields: [] }));
    await act(settle);
    expect(screen.getByRole('textbox', { name: 'Assessment' })).toBeTruthy();
    expect(notice()).toBeNull();
  });
});
