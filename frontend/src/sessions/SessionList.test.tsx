import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Session } from '../api/records';
import { PrivacyProvider } from '../providers/privacy';
import { RecordingProvider, useRecording, type Recording } from '../providers/sessionPanel';
import { TerminologyProvider } from '../providers/terminology';
import { settle, installFakeBridge } from '../test/fakeBridge';
import { makePatient, makeSession } from '../test/fixtures';
import { SessionList } from './SessionList';
import { SPEAKER_STEPS } from './TranscriptionStatus';

const fake = installFakeBridge();
const jane = makePatient({ name: 'Jane Smith' });

let panel: Recording;
function Handle() {
  panel = useRecording();
  return null;
}

function answerRows() {
  fake
    .answer('cmd_get_config', null)
    .answer('cmd_get_privacy_mode', false)
    .answer('cmd_get_cpt_defaults', { individual: '90837', couples: '90847', group: '90853' })
    .answer('cmd_list_offices', [])
    .answer('cmd_mark_note_reviewed', ({ sessionId }) => makeSession({ id: sessionId as string, patient_id: jane.id }));
}

async function showList(sessions: Session[], changed = vi.fn(), deleted = vi.fn()) {
  render(
    <TerminologyProvider>
      <PrivacyProvider>
        <RecordingProvider>
          <Handle />
          <SessionList
            sessions={sessions}
            patient={jane}
            numbers={new Map()}
            onSessionChanged={changed}
            onSessionDeleted={deleted}
          />
        </RecordingProvider>
      </PrivacyProvider>
    </TerminologyProvider>,
  );
  for (let i = 0; i < 3; i += 1) await act(settle);
  return { changed, deleted };
}

async function click(name: string | RegExp, within_: HTMLElement = document.body) {
  fireEvent.click(within(within_).getByRole('button', { name }));
  for (let i = 0; i < 3; i += 1) await act(settle);
}

describe('a recorded session whose transcription already runs', () => {
  it.each([
    ['the back end lists it as running', true, false],
    ['its progress arrives', false, true],
  ])('reads "Transcribing…", not "Transcribe", when %s', async (_what, listed, progress) => {
    answerRows();
    const session = makeSession({ patient_id: jane.id, status: 'recorded', transcript: null });
    fake.answer('cmd_get_activity_snapshot', { recording: null, transcribing: listed ? [session.id] : [] });
    await showList([session]);
    if (progress) {
      expect(screen.getByRole('button', { name: 'Transcribe' })).toBeTruthy();
      await act(async () => fake.emit('transcription-progress', { session_id: session.id, percent: 30, chunks_left: 2 }));
    }
    expect(screen.queryByRole('button', { name: 'Transcribe' })).toBeNull();
    expect(screen.getByText('Transcribing…')).toBeTruthy();
  });

  it('reads "Transcribing…" as soon as the session panel follows its transcription, before any word of the back end', async () => {
    answerRows();
    const session = makeSession({ patient_id: jane.id, status: 'recorded', transcript: null });
    const other = makeSession({ patient_id: jane.id, status: 'recorded', transcript: null });
    fake.answer('cmd_get_activity_snapshot', { recording: null, transcribing: [] });
    await showList([session, other]);
    expect(screen.getAllByRole('button', { name: 'Transcribe' })).toHaveLength(2);
    // As the panel stands right after Stop: its session recorded, its lifecycle "transcribing".
    await act(async () => panel.openSession(session, jane.id, jane.name));
    expect(screen.getByText('Transcribing…')).toBeTruthy();
    expect(screen.getAllByRole('button', { name: 'Transcribe' })).toHaveLength(1);
    // The panel going on to another session leaves the row as it was.
    await act(async () => panel.closePanel());
    expect(screen.getByText('Transcribing…')).toBeTruthy();
  });
});

describe('the stored-data deletions', () => {
  it('a failed deletion says why next to the line, and the row stays', async () => {
    answerRows();
    fake.answer('cmd_delete_session', () => {
      throw 'The database is locked.';
    });
    const session = makeSession({ patient_id: jane.id, transcript: 'words', audio_path: 'a.m4a' });
    const { deleted } = await showList([session]);
    await click('Manage session data');
    await click('Delete session');
    expect(screen.getByText('Permanently delete recording, transcript, and notes?')).toBeTruthy();
    await click('Delete');
    expect(deleted).not.toHaveBeenCalled();
    expect(screen.getByRole('alert').textContent).toBe('The database is locked.');
    expect(screen.getByText('Session 1')).toBeTruthy();
    // The confirmation closed; asking again clears the old failure.
    await click('Delete session');
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('deleting a session hides its row, reports it, and closes the panel that shows it', async () => {
    answerRows();
    fake.answer('cmd_delete_session', null);
    const session = makeSession({ patient_id: jane.id, status: 'notes-ready', transcript: 'words' });
    const { deleted } = await showList([session, makeSession({ patient_id: jane.id })]);
    await act(async () => panel.openSession(session, jane.id, jane.name));
    const row = document.querySelector(`[data-session-id="${session.id}"]`) as HTMLElement;
    await click('Manage session data', row);
    await click('Delete session', row);
    await click('Delete', row);
    expect(deleted).toHaveBeenCalledWith(session.id);
    expect(document.querySelector(`[data-session-id="${session.id}"]`)).toBeNull();
    expect(panel.panelOpen).toBe(false);
  });

  it('offers "Delete audio" only with a file and "Delete transcript" only with one and not while recording', async () => {
    answerRows();
    const recording = makeSession({ patient_id: jane.id, status: 'recording', transcript: 'live', audio_path: 'a.m4a' });
    await showList([recording]);
    await click('Manage session data');
    expect(screen.getByRole('button', { name: 'Delete audio' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Delete transcript' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Delete session' })).toBeTruthy();
  });

  it.each([
    [{ transcript: 'words', audio_path: 'a.m4a' }, 'Stored data:Delete audioDelete transcriptDelete session'],
    [{ transcript: null, audio_path: null }, 'Stored data:no audio or transcriptDelete session'],
  ])('the stored-data line of %o reads %s', async (fields, line) => {
    answerRows();
    await showList([makeSession({ patient_id: jane.id, status: 'notes-ready', ...fields })]);
    await click('Manage session data');
    expect(document.querySelector('.stored-data__line')?.textContent).toBe(line);
  });

  it('deleting the transcript reports the answered session', async () => {
    answerRows();
    const session = makeSession({ patient_id: jane.id, status: 'notes-ready', transcript: 'words' });
    const answered = { ...session, transcript: null, updated_at: '2026-03-06 10:00:00Z' };
    fake.answer('cmd_delete_session_transcript', answered);
    const { changed } = await showList([session]);
    await click('Manage session data');
    await click('Delete transcript');
    await click('Delete');
    expect(changed).toHaveBeenCalledWith(answered);
    expect(screen.queryByRole('button', { name: 'Delete transcript' })).toBeNull();
  });
});

describe('the transcription state of a recorded row', () => {
  afterEach(() => vi.useRealTimers());

  it('follows the back end: queued, rotating speaker steps, live text, failure with retry, done', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout'] });
    answerRows();
    let fail = true;
    fake.answer('cmd_transcribe_session', () => {
      if (fail) throw 'No speech model is installed.';
      return null;
    });
    const session = makeSession({ patient_id: jane.id, status: 'recorded', transcript: null });
    const { changed } = await showList([session]);
    const emit = async (name: string, payload: unknown) => {
      await act(async () => fake.emit(name, payload));
    };

    await click('Transcribe');
    expect(screen.getByText('No speech model is installed.')).toBeTruthy();
    fail = false;
    await click('Retry');
    expect(screen.getByText('Transcribing…')).toBeTruthy();
    await emit('transcription-segment', { session_id: session.id, text: 'Hello' });
    await emit('transcription-segment', { session_id: session.id, text: 'there.' });
    expect(screen.getByText('Hello there.')).toBeTruthy();

    await emit('transcription-status', { session_id: session.id, message: 'Waiting for the speech engine' });
    expect(screen.getByText(/Waiting for another transcription to finish…/)).toBeTruthy();
    // A segment leaves the queued phase as it is.
    await emit('transcription-segment', { session_id: session.id, text: 'more' });
    expect(screen.getByText(/Waiting for another transcription/)).toBeTruthy();

    await emit('transcription-status', { session_id: session.id, message: 'Identifying speakers' });
    expect(screen.getByText(new RegExp(SPEAKER_STEPS[0]))).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(3500));
    expect(screen.getByText(new RegExp(SPEAKER_STEPS[1]))).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(3 * 3500));
    expect(screen.getByText(new RegExp(SPEAKER_STEPS[0]))).toBeTruthy();

    await emit('transcription-error', { session_id: session.id, error: 'The engine stopped.', session_discarded: false });
    expect(screen.getByText('The engine stopped.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Retry' })).toBeTruthy();

    const transcribed = { ...session, status: 'transcribed' as const, transcript: 'Hello there.' };
    await emit('transcription-done', { session: transcribed });
    expect(changed).toHaveBeenCalledWith(transcribed);
  });

  it('segments of an imported recording change the phase but add no live text', async () => {
    answerRows();
    const session = makeSession({ patient_id: jane.id, status: 'recorded', source: 'imported-recording' });
    await showList([session]);
    await act(async () => fake.emit('transcription-segment', { session_id: session.id, text: 'Secret words' }));
    expect(screen.getByText('Transcribing…')).toBeTruthy();
    expect(screen.queryByText('Secret words')).toBeNull();
  });
});

describe('the session time on a row', () => {
  it('checks the form before sending, then sends both instants and closes', async () => {
    answerRows();
    const session = makeSession({ patient_id: jane.id, started_at: null, ended_at: null });
    const answered = { ...session, started_at: '2026-03-05T14:00:00Z', ended_at: '2026-03-05T14:50:00Z', updated_at: '2026-03-07 00:00:00Z' };
    fake.answer('cmd_set_session_times', answered);
    const { changed } = await showList([session]);
    expect(screen.getByText(/time not documented/)).toBeTruthy();
    await click('Edit session time');
    fireEvent.change(screen.getByLabelText('Session date'), { target: { value: '2026-03-05' } });
    fireEvent.change(screen.getByLabelText('Session start time'), { target: { value: '10:00' } });
    fireEvent.change(screen.getByLabelText('Session end time'), { target: { value: '' } });
    await click('Save');
    expect(screen.getByText('Enter the date, start, and end times.')).toBeTruthy();
    expect(fake.argsOf('cmd_set_session_times')).toEqual([]);
    fireEvent.change(screen.getByLabelText('Session end time'), { target: { value: '10:50' } });
    await click('Save');
    const [sent] = fake.argsOf('cmd_set_session_times');
    expect(sent.id).toBe(session.id);
    expect(Date.parse(sent.endedAt as string) - Date.parse(sent.startedAt as string)).toBe(50 * 60_000);
    expect(changed).toHaveBeenCalledWith(answered);
    expect(screen.queryByLabelText('Session date')).toBeNull();
  });
});
