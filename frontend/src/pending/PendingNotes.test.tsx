import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { PrivacyProvider } from '../providers/privacy';
import { RecordingProvider } from '../providers/sessionPanel';
import { TerminologyProvider } from '../providers/terminology';
import { MemoryRouter } from '../router/router';
import { settle, installFakeBridge } from '../test/fakeBridge';
import { makeSession } from '../test/fixtures';
import { PendingNotesCard, PendingNotesScreen, pendingDuration } from './PendingNotes';

const fake = installFakeBridge();

function tree(children: React.ReactNode) {
  fake.answer('cmd_get_config', null).answer('cmd_get_privacy_mode', false);
  return render(
    <TerminologyProvider>
      <PrivacyProvider>
        <RecordingProvider>
          <MemoryRouter>{children}</MemoryRouter>
        </RecordingProvider>
      </PrivacyProvider>
    </TerminologyProvider>,
  );
}

const entry = (id: string, queue_status: 'running' | 'queued' | null, duration_sec: number | null = 3000) => ({
  session: makeSession({ id, patient_id: 'p1', status: 'transcribed', duration_sec }),
  patient: { id: 'p1', name: 'Ada Lovelace', note_prompt: null },
  queue_status,
});

describe('PendingNotesCard', () => {
  it('hides below two notes and follows the count on queue events', async () => {
    let count = 1;
    fake.answer('cmd_count_pending_notes', () => count);
    tree(<PendingNotesCard />);
    await act(settle);
    expect(screen.queryByText(/notes to write/)).toBeNull();
    count = 2;
    fake.emit('notes-cancelled', { session_id: 'x' });
    await act(settle);
    expect(screen.getByText('2 notes to write')).toBeTruthy();
  });

  it('says why Start failed, with a fall-back when the failure has no text', async () => {
    fake.answer('cmd_count_pending_notes', 3).answer('cmd_enqueue_all_pending_notes', () => Promise.reject(''));
    tree(<PendingNotesCard />);
    await act(settle);
    fireEvent.click(screen.getByRole('button', { name: 'Start' }));
    await act(settle);
    expect(screen.getByRole('alert').textContent).toBe("Couldn't start — open View to see why.");
  });
});

describe('PendingNotesScreen', () => {
  it('lists sessions with their queue state and generates one without opening it', async () => {
    fake
      .answer('cmd_list_pending_sessions', [entry('a', 'running'), entry('b', 'queued'), entry('c', null, null)])
      .answer('cmd_generate_notes', null)
      .answer('cmd_mark_note_reviewed', null);
    tree(<PendingNotesScreen />);
    await act(settle);
    expect(screen.getByText('3 sessions have a transcript but no generated note yet.')).toBeTruthy();
    expect(screen.getByText('Queued')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Generate' }));
    await act(settle);
    expect(fake.argsOf('cmd_generate_notes')).toEqual([{ sessionId: 'c', prePrompt: null, replaceAll: false, reformat: false }]);
    expect(fake.argsOf('cmd_mark_note_reviewed')).toEqual([]);
  });

  it('keeps Loading… with the error when the first load fails', async () => {
    fake.answer('cmd_list_pending_sessions', () => Promise.reject('Database is locked'));
    tree(<PendingNotesScreen />);
    await act(settle);
    expect(screen.getByText('Loading…')).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toBe('Database is locked');
  });

  it('says so when all is caught up', async () => {
    fake.answer('cmd_list_pending_sessions', []);
    tree(<PendingNotesScreen />);
    await act(settle);
    expect(screen.getByText("You're all caught up — no clients have unwritten notes.")).toBeTruthy();
    expect(screen.getByText('No pending notes. Record a session to get started.')).toBeTruthy();
  });

  it.each([
    [59, '0 min'],
    [3000, '50 min'],
    [3600, '1h 0m'],
    [5430, '1h 30m'],
  ])('a duration of %i s reads %s', (seconds, text) => {
    expect(pendingDuration(seconds)).toBe(text);
  });
});
