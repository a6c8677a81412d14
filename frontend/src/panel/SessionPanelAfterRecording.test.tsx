import { act, fireEvent, render, screen } from '@testing-library/react';
import { useEffect } from 'react';
import { describe, expect, it } from 'vitest';
import type { Session } from '../api/records';
import { PrivacyProvider } from '../providers/privacy';
import { RecordingProvider, useRecording } from '../providers/sessionPanel';
import { TerminologyProvider } from '../providers/terminology';
import { MemoryRouter } from '../router/router';
import { settle, installFakeBridge } from '../test/fakeBridge';
import { deferred, makePatient, makeSession } from '../test/fixtures';
import { queuedTitle, SessionPanelAfterRecording } from './SessionPanelAfterRecording';
import { useGeneratingSince } from './StatusStrip';

const fake = installFakeBridge();
const patient = makePatient({ id: 'p1', name: 'Ada Lovelace' });
let serial = 0;

function transcribed(fields: Partial<Session> = {}): Session {
  serial += 1;
  return makeSession({
    id: `t${serial}`,
    patient_id: 'p1',
    status: 'transcribed',
    transcript: 'Therapist: Hello\nClient: Hi',
    transcript_turns: [
      { speaker: 'Therapist', text: 'Hello', start_cs: 0, end_cs: 100 },
      { speaker: 'Client', text: 'Hi', start_cs: 100, end_cs: 200 },
    ],
    ...fields,
  });
}

let open: (session: Session) => void = () => undefined;

// As the recording panel hosts it, keeping the time the lifecycle turned "generating".
function Host({ start }: { start: Session }) {
  const recording = useRecording();
  const since = useGeneratingSince(recording.lifecycle);
  open = (session) => recording.openSession(session, 'p1', 'Ada Lovelace');
  // The starting session is opened once, as the panel's host opens it on mount.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(() => recording.openSession(start, 'p1', 'Ada Lovelace'), []);
  if (!recording.session) return null;
  return (
    <>
      <output data-testid="life">{recording.lifecycle}</output>
      <SessionPanelAfterRecording session={recording.session} patient={patient} generatingSince={since} />
    </>
  );
}

async function show(session: Session, privacy = false) {
  fake
    .answer('cmd_get_privacy_mode', privacy)
    .answer('cmd_get_config', null)
    .answer('cmd_mark_note_reviewed', null)
    .answer('cmd_get_cpt_defaults', { individual: '90837', couples: '90847', group: '90853' });
  render(
    <TerminologyProvider>
      <PrivacyProvider>
        <RecordingProvider>
          <MemoryRouter>
            <Host start={session} />
          </MemoryRouter>
        </RecordingProvider>
      </PrivacyProvider>
    </TerminologyProvider>,
  );
  await act(settle);
  await act(settle);
}

const life = () => screen.getByTestId('life').textContent;

describe('SessionPanelAfterRecording', () => {
  // The estimates are heard once for the page, from the first note the panel follows, and the
  // fake bridge loses that listener between tests: this test runs first.
  it('shows the back end estimate of the wait beside the stage, though it comes as the note starts', async () => {
    const session = transcribed();
    fake.answer('cmd_note_gen_state', 'queued');
    await show(session);
    expect(screen.getByText('Starting note generation…')).toBeTruthy();
    // The start and the estimates in one go, before the progress view is drawn.
    await act(async () => {
      fake.emit('notes-started', { session_id: session.id });
      fake.emit('notes-estimate', { session_id: 'other', seconds: 400, prompt_tokens: 9000, answer_tokens: 600 });
      fake.emit('notes-estimate', { session_id: session.id, seconds: 70, prompt_tokens: 4600, answer_tokens: 300 });
    });
    await act(settle);
    expect(life()).toBe('generating');
    expect(document.querySelector('.generation-progress__line')?.textContent).toBe('Reading Transcript — about 70 s left');
  });

  it('follows a session found waiting in the queue through its position, stream and note', async () => {
    const session = transcribed();
    fake.answer('cmd_note_gen_state', 'queued');
    await show(session);
    expect(life()).toBe('queued');
    fake.emit('notes-position-changed', { session_id: session.id, ahead: 2 });
    await act(settle);
    expect(screen.getByText('Queued — 2 notes ahead')).toBeTruthy();
    fake.emit('notes-started', { session_id: session.id });
    await act(settle);
    expect(life()).toBe('generating');
    fake.emit('notes-token', { session_id: session.id, token: 'SUBJECTIVE: <b>sleep</b>' });
    await act(settle);
    expect(screen.getByText('SUBJECTIVE: <b>sleep</b>')).toBeTruthy();
    expect(document.querySelector('b')).toBeNull();
    expect(screen.getByText('Generating notes…')).toBeTruthy();
    const note = { ...session, status: 'notes-ready' as const, note_subjective: 'Sleeps badly.' };
    fake.emit('notes-done', { session: note, kept: [] });
    await act(settle);
    expect(life()).toBe('review');
    expect((screen.getByRole('textbox', { name: 'Subjective' }) as HTMLTextAreaElement).value).toBe('Sleeps badly.');
    expect(fake.listenerCount('notes-token')).toBe(0);
  });

  it('regenerating one section keeps the note in view and editable, until it is done', async () => {
    const note = transcribed({ status: 'notes-ready', note_subjective: 'Sleeps badly.', note_plan: 'Sleep diary.' });
    fake.answer('cmd_note_gen_state', null).answer('cmd_regenerate_note_field', null);
    await show(note);
    expect(life()).toBe('review');
    const plan = screen.getByRole('region', { name: 'Plan' });
    fireEvent.click(plan.querySelector('button[title^="Regenerate this section"]') as HTMLElement);
    await act(settle);
    await act(settle);
    expect(life()).toBe('generating');
    expect(fake.argsOf('cmd_regenerate_note_field')).toEqual([{ sessionId: note.id, fieldId: 'plan', instruction: null }]);
    // Still editable while the section is rewritten: autosave goes on, and the note that
    // arrives replaces the texts.
    expect((screen.getByRole('textbox', { name: 'Subjective' }) as HTMLTextAreaElement).value).toBe('Sleeps badly.');
    fake.emit('notes-done', { session: { ...note, note_plan: 'Sleep diary and a walk.' }, kept: [] });
    await act(settle);
    expect(life()).toBe('review');
    expect((screen.getByRole('textbox', { name: 'Plan' }) as HTMLTextAreaElement).value).toBe('Sleep diary and a walk.');
  });

  it('reloads the session when its job ended between the two questions', async () => {
    const session = transcribed();
    let asked = 0;
    fake
      .answer('cmd_note_gen_state', () => (++asked === 1 ? 'generating' : null))
      .answer('get_session', { ...session, status: 'notes-ready', note_plan: 'Plan' });
    await show(session);
    await act(settle);
    expect(life()).toBe('review');
    expect(fake.listenerCount('notes-done')).toBeLessThanOrEqual(1); // only the note view's kept relay
  });

  it('goes back to the stored state when the queue cancels the job', async () => {
    const session = transcribed();
    let job: string | null = 'generating';
    fake.answer('cmd_note_gen_state', () => job).answer('get_session', session);
    await show(session);
    expect(life()).toBe('generating');
    job = null;
    fake.emit('notes-cancelled', { session_id: session.id });
    await act(settle);
    expect(life()).toBe('transcribed');
    expect(screen.getByRole('button', { name: 'Generate note' })).toBeTruthy();
  });

  it('keeps an unsaved plain-text edit through a note started and cancelled meanwhile', async () => {
    const session = transcribed({ transcript: 'Therapist: Hello', transcript_turns: [] });
    fake.answer('cmd_note_gen_state', null).answer('get_session', session).answer('cmd_generate_notes', null);
    await show(session);
    fireEvent.click(screen.getByRole('button', { name: 'Edit' }));
    const draft = () => document.querySelector('.after-recording__plain') as HTMLTextAreaElement | null;
    fireEvent.change(draft()!, { target: { value: 'Therapist: Hello, half typed' } });
    fireEvent.click(screen.getByRole('button', { name: 'Generate note' }));
    await act(settle);
    fake.emit('notes-started', { session_id: session.id });
    await act(settle);
    expect(life()).toBe('generating');
    expect(draft()).toBeNull();
    fake.emit('notes-cancelled', { session_id: session.id });
    await act(settle);
    expect(life()).toBe('transcribed');
    expect(draft()?.value).toBe('Therapist: Hello, half typed');
  });

  it('saves the transcript before asking for the note, and shows a failed request', async () => {
    const session = transcribed();
    const order: string[] = [];
    fake
      .answer('cmd_note_gen_state', null)
      .answer('get_session', session)
      .answer('cmd_update_session_transcript_turns', ({ turns }) => {
        order.push('turns');
        return { ...session, transcript_turns: turns as Session['transcript_turns'] };
      })
      .answer('cmd_generate_notes', () => {
        order.push('generate');
        return Promise.reject('Session has no transcript');
      });
    await show(session);
    fireEvent.change(screen.getAllByRole('textbox', { name: 'Turn text' })[1], { target: { value: 'Hi there' } });
    fireEvent.change(screen.getByLabelText(/Session instructions/), { target: { value: 'Focus on sleep' } });
    fireEvent.click(screen.getByRole('button', { name: 'Generate note' }));
    await act(settle);
    await act(settle);
    expect(order).toEqual(['turns', 'generate']);
    expect(fake.argsOf('cmd_generate_notes')).toEqual([
      { sessionId: session.id, prePrompt: 'Focus on sleep', replaceAll: false, reformat: false },
    ]);
    expect(life()).toBe('review');
    expect(screen.getAllByRole('alert')[0].textContent).toBe('Session has no transcript');
  });

  it('a late turns answer for a session no longer shown leaves the shown one alone', async () => {
    const first = transcribed();
    const second = transcribed({ transcript_turns: [{ speaker: 'Client', text: 'Other', start_cs: 0, end_cs: 1 }] });
    const answer = deferred<Session>();
    fake
      .answer('cmd_note_gen_state', null)
      .answer('get_session', ({ id }) => (id === first.id ? first : second))
      .answer('cmd_update_session_transcript_turns', () => answer.promise);
    await show(first);
    fireEvent.change(screen.getAllByRole('textbox', { name: 'Turn text' })[0], { target: { value: 'Hello!' } });
    await act(async () => {
      open(second);
      await settle();
    });
    expect(fake.argsOf('cmd_update_session_transcript_turns')).toHaveLength(1); // handed over on leaving
    answer.resolve({ ...first, transcript_turns: [{ speaker: 'Therapist', text: 'Hello!' }] });
    await act(settle);
    expect(screen.getAllByRole('textbox', { name: 'Turn text' }).map((f) => (f as HTMLTextAreaElement).value)).toEqual(['Other']);
  });

  it('turns to its progress view while the note view regenerates, and back with the new note', async () => {
    const session = transcribed({ status: 'notes-ready', note_format: 'soap', note_plan: 'Old plan' });
    fake
      .answer('get_patient', patient)
      .answer('cmd_get_note_format', 'soap')
      .answer('cmd_regenerate_note_field', null);
    await show(session);
    expect(life()).toBe('review');
    fireEvent.click(screen.getAllByRole('button', { name: /Regenerate$/ })[3]);
    await act(settle);
    await act(settle);
    expect(life()).toBe('generating');
    expect(screen.getByText('Reading Transcript')).toBeTruthy();
    expect(fake.argsOf('cmd_regenerate_note_field')).toEqual([{ sessionId: session.id, fieldId: 'plan', instruction: null }]);
    fake.emit('notes-done', { session: { ...session, note_plan: 'New plan' }, kept: [] });
    await act(settle);
    expect(life()).toBe('review');
    expect((screen.getByRole('textbox', { name: 'Plan' }) as HTMLTextAreaElement).value).toBe('New plan');
  });

  it('asks to save a default prompt under the initials while privacy mode is on', async () => {
    const session = transcribed();
    fake
      .answer('cmd_note_gen_state', null)
      .answer('get_session', session)
      .answer('shell_message_dialog', 'Cancel');
    await show(session, true);
    fireEvent.change(screen.getByLabelText(/Session instructions/), { target: { value: 'Focus on sleep' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save as client default' }));
    await act(settle);
    const [asked] = fake.argsOf('shell_message_dialog');
    expect(asked.message).toContain('the note prompt for A.L.?');
    expect(asked.message).not.toContain('Lovelace');
  });

  it.each([
    [0, 'Starting note generation…'],
    [1, 'Queued — 1 note ahead'],
    [3, 'Queued — 3 notes ahead'],
  ])('a queue position of %i reads %s', (ahead, text) => {
    expect(queuedTitle(ahead)).toBe(text);
  });
});
