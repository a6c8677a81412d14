import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { Session } from '../api/records';
import { onWindowEvent } from '../events/window';
import { settle, installFakeBridge } from '../test/fakeBridge';
import { usePrivacy } from './privacy';
import { RecordingProvider, useRecording, type Recording } from './sessionPanel';
import { fillText, termsOf, TerminologyProvider, useTerminology } from './terminology';

const fake = installFakeBridge();

describe('the terminology', () => {
  it('fills every form of the word and named values, leaving unknown placeholders', () => {
    const text = "{term} {Term} {terms} {Terms} {term's} {Term's} {client} {n} {other}";
    expect(fillText(text, termsOf('patient'), { n: 3 })).toBe(
      "patient Patient patients Patients patient's Patient's patient 3 {other}",
    );
  });

  it('a value ending in a full stop ends the sentence once', () => {
    const cases: Array<[string, string, string]> = [
      ['Remembered for {name}.', 'S.L.', 'Remembered for S.L.'],
      ['Remembered for {name}.', 'Sam Lee', 'Remembered for Sam Lee.'],
      ['Under {name}. Pick another.', 'S.L.', 'Under S.L. Pick another.'],
      // Only a full stop right after the value is the sentence's.
      ['{name} and more.', 'S.L.', 'S.L. and more.'],
    ];
    for (const [text, name, filled] of cases) expect(fillText(text, termsOf('client'), { name })).toBe(filled);
  });

  function Word() {
    const { term, setTerm } = useTerminology();
    return (
      <button onClick={() => setTerm(term === 'client' ? 'patient' : 'client').catch(() => undefined)}>
        {term}
      </button>
    );
  }

  it.each([
    ['patient', 'patient'],
    ['client', 'client'],
    ['Patient', 'client'],
    [null, 'client'],
  ])('reads the stored word %j as %j', async (stored, shown) => {
    fake.answer('cmd_get_config', stored);
    render(
      <TerminologyProvider>
        <Word />
      </TerminologyProvider>,
    );
    await act(settle);
    expect(screen.getByRole('button').textContent).toBe(shown);
    expect(fake.argsOf('cmd_get_config')[0]).toEqual({ key: 'terminology' });
  });

  it('stores a new word before using it, and keeps the old one when storing fails', async () => {
    let fail = true;
    fake.answer('cmd_get_config', null).answer('cmd_set_config', () => {
      if (fail) throw 'Database error: database is locked';
      return null;
    });
    render(
      <TerminologyProvider>
        <Word />
      </TerminologyProvider>,
    );
    await act(settle);
    fireEvent.click(screen.getByRole('button'));
    await act(settle);
    expect(screen.getByRole('button').textContent).toBe('client');
    fail = false;
    fireEvent.click(screen.getByRole('button'));
    await act(settle);
    expect(screen.getByRole('button').textContent).toBe('patient');
    expect(fake.argsOf('cmd_set_config').at(-1)).toEqual({ key: 'terminology', value: 'patient' });
  });
});

describe('reading shared state outside its provider', () => {
  it.each([
    ['terminology', () => useTerminology(), 'useTerminology must be used within TerminologyProvider'],
    ['privacy', () => usePrivacy(), 'usePrivacy must be used within PrivacyProvider'],
    ['recording', () => useRecording(), 'useRecording must be used within RecordingProvider'],
  ])('%s stops the screen with its message', (_, read, message) => {
    function Reader() {
      read();
      return null;
    }
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    expect(() => render(<Reader />)).toThrow(message);
  });
});

describe('the session panel state', () => {
  const session = (fields: Partial<Session>) =>
    ({
      id: 's1',
      patient_id: 'p1',
      status: 'notes-ready',
      updated_at: '2026-03-04 09:00:00',
      note_reviewed_at: null,
      ...fields,
    }) as Session;

  function withPanel() {
    const panel: { current?: Recording } = {};
    function Probe() {
      panel.current = useRecording();
      return null;
    }
    render(
      <RecordingProvider>
        <Probe />
      </RecordingProvider>,
    );
    return panel as { current: Recording };
  }

  it.each([
    ['recorded', 'transcribing', 0],
    ['transcribed', 'transcribed', 1],
    ['notes-ready', 'review', 1],
    ['finalized', 'review', 1],
  ] as const)('opens a %s session as %s and marks it reviewed %d times', async (status, lifecycle, marks) => {
    fake.answer('cmd_mark_note_reviewed', ({ sessionId }) => session({ id: sessionId as string, status }));
    const panel = withPanel();
    act(() => panel.current.openSession(session({ status }), 'p1', 'Jane Smith', 'Be brief.'));
    await act(settle);
    expect(panel.current).toMatchObject({
      panelOpen: true,
      lifecycle,
      patientId: 'p1',
      patientName: 'Jane Smith',
      sessionInstructions: 'Be brief.',
    });
    expect(fake.argsOf('cmd_mark_note_reviewed')).toHaveLength(marks);
  });

  it('takes the reviewed record when it is newer and tells the other views', async () => {
    const reviewed = session({ note_reviewed_at: '2026-03-04 10:00:00', updated_at: '2026-03-04 10:00:00' });
    fake.answer('cmd_mark_note_reviewed', reviewed);
    const heard = vi.fn();
    const stop = onWindowEvent('session-updated', heard);
    const panel = withPanel();
    act(() => panel.current.openSession(session({}), 'p1', 'Jane Smith'));
    await act(settle);
    expect(panel.current.session).toEqual(reviewed);
    expect(heard).toHaveBeenCalledWith(reviewed);
    stop();
  });

  it('only shows the panel for the session it is recording, and closes to nothing', async () => {
    const panel = withPanel();
    const running = session({ status: 'recording' });
    act(() => panel.current.restoreRecording(running, 'Jane Smith', '', true));
    act(() => panel.current.closePanel());
    act(() => panel.current.restoreRecording(running, 'Jane Smith', '', false));
    act(() => panel.current.openSession({ ...running, status: 'recorded' }, 'p1', 'Jane Smith'));
    expect(panel.current.lifecycle).toBe('recording');
    act(() => panel.current.closePanel());
    expect(panel.current).toMatchObject({ panelOpen: false, lifecycle: null, session: null, patientId: null });
    await act(settle);
    expect(fake.argsOf('cmd_mark_note_reviewed')).toHaveLength(0);
  });
});
