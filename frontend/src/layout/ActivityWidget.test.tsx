import { act, fireEvent, render, screen } from '@testing-library/react';
import { useEffect } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ActivitySnapshot } from '../api/records';
import { RecordingProvider, useRecording, type Recording } from '../providers/recording';
import { settle, useFakeBridge } from '../test/fakeBridge';
import { makePatient, makeSession } from '../test/fixtures';
import { ActivityWidget, pillClock } from './ActivityWidget';

const fake = useFakeBridge();

const patient = makePatient({ id: 'p1', name: 'Ana Ruiz', note_prompt: 'focus on sleep' });
const session = makeSession({ id: 's1', patient_id: 'p1', status: 'recording' });

let panel: Recording;
function Panel() {
  const recording = useRecording();
  useEffect(() => {
    panel = recording;
  });
  return null;
}

function answer(snapshot: ActivitySnapshot, elapsed = 100) {
  fake
    .answer('cmd_get_activity_snapshot', () => snapshot)
    .answer('cmd_get_recording_elapsed', elapsed)
    .answer('get_patient', patient)
    .answer('cmd_mark_note_reviewed', () => {
      throw 'not needed';
    });
}

async function advance(ms: number) {
  await act(async () => {
    vi.advanceTimersByTime(ms);
    await settle();
  });
}

function show() {
  render(
    <RecordingProvider>
      <Panel />
      <ActivityWidget />
    </RecordingProvider>,
  );
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('the activity pill', () => {
  it('takes in a background recording on the second poll and runs its clock between polls', async () => {
    answer({ recording: { session, paused: false }, transcribing: [] }, 62);
    show();
    await advance(1500);
    expect(screen.queryByRole('status')).toBeNull();
    await advance(1500);
    expect(screen.getByRole('status').textContent).toContain('Recording · 1:02');
    // Polls come every 1.5 s and each re-reads the elapsed time; between them the pill counts.
    fake.answer('cmd_get_recording_elapsed', 1000);
    await advance(1000);
    expect(screen.getByRole('status').textContent).toContain('Recording · 1:03');
    await advance(500);
    expect(screen.getByRole('status').textContent).toContain('Recording · 16:40');
  });

  it('holds the clock still while the recording is paused', async () => {
    answer({ recording: { session, paused: true }, transcribing: [] }, 75 * 60 + 3);
    show();
    await advance(3000);
    expect(screen.getByRole('status').textContent).toContain('Paused · 75:03');
    fake.answer('cmd_get_recording_elapsed', () => new Promise(() => undefined));
    await advance(1000);
    await advance(1000);
    expect(screen.getByRole('status').textContent).toContain('Paused · 75:03');
  });

  it('never shows the recording the panel itself shows, and takes it in at once when the panel lets go', async () => {
    answer({ recording: { session, paused: false }, transcribing: [] });
    show();
    act(() => panel.restoreRecording(session, 'Ana Ruiz', '', false));
    await advance(4500);
    expect(screen.queryByRole('status')).toBeNull();
    act(() => panel.closePanel());
    await act(settle);
    expect(screen.getByRole('status').textContent).toContain('Recording');
    fireEvent.click(screen.getByRole('button', { name: 'Return to session' }));
    await act(settle);
    expect(panel.lifecycle).toBe('recording');
    expect(panel.sessionInstructions).toBe('focus on sleep');
  });

  it('counts other sessions transcribing and shows the highest known percentage', async () => {
    answer({ recording: null, transcribing: ['a', 'b'] });
    show();
    await advance(1500);
    await act(async () => {
      fake.emit('transcription-progress', { session_id: 'a', percent: 40 });
      fake.emit('transcription-progress', { session_id: 'b', percent: 70 });
    });
    expect(screen.getByRole('status').textContent).toContain('Transcribing · 2 sessions');
    fireEvent.click(screen.getByRole('button', { name: 'Show all activity' }));
    expect(screen.getByText('2 sessions · 70%')).toBeTruthy();
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('70');
  });

  it('stops a background recording into the panel and tells the window it was recorded', async () => {
    answer({ recording: { session, paused: false }, transcribing: [] });
    const stopped = { ...session, status: 'recorded' as const };
    fake.answer('cmd_stop_recording', { session: stopped });
    const heard = vi.fn();
    window.addEventListener('session-recorded', heard);
    show();
    await advance(3000);
    fireEvent.click(screen.getByRole('button', { name: 'Stop' }));
    await act(settle);
    window.removeEventListener('session-recorded', heard);
    expect(fake.argsOf('cmd_stop_recording')).toHaveLength(1);
    expect(panel.lifecycle).toBe('transcribing');
    expect(panel.session?.id).toBe('s1');
    expect(panel.patientName).toBe('Ana Ruiz');
    expect(heard).toHaveBeenCalledTimes(1);
  });

  it('leaves out the transcription of the session the panel shows as transcribing, which shows it itself', async () => {
    const recorded = makeSession({ id: 'r1', patient_id: 'p1', status: 'recorded' });
    answer({ recording: null, transcribing: ['r1'] });
    show();
    act(() => panel.openSession(recorded, 'p1', 'Ana Ruiz'));
    expect(panel.lifecycle).toBe('transcribing');
    await advance(1500);
    expect(screen.queryByRole('status')).toBeNull();

    answer({ recording: null, transcribing: ['r1', 'other'] });
    await advance(1500);
    expect(screen.getByRole('status').textContent).toBe('Transcribing▾');
    act(() => panel.closePanel());
    expect(screen.getByRole('status').textContent).toContain('Transcribing · 2 sessions');
  });

  it.each([
    ['transcribed', 'refined after its first transcript'],
    ['notes-ready', 're-transcribed under its note'],
  ] as const)('lists the transcription of a %s session open in the panel (%s)', async (status, _case) => {
    const shown = makeSession({ id: 'r1', patient_id: 'p1', status });
    answer({ recording: null, transcribing: ['r1'] });
    show();
    act(() => panel.openSession(shown, 'p1', 'Ana Ruiz'));
    expect(panel.lifecycle).not.toBe('transcribing');
    await advance(1500);
    expect(screen.getByRole('status').textContent).toContain('Transcribing');
  });

  it('collapses the expanded pill on Escape', async () => {
    answer({ recording: { session, paused: false }, transcribing: ['other'] });
    show();
    await advance(3000);
    fireEvent.click(screen.getByRole('button', { name: 'Show all activity' }));
    expect(screen.getByText('Session in progress')).toBeTruthy();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByText('Session in progress')).toBeNull();
    expect(screen.getByRole('button', { name: 'Show all activity' }).textContent).toBe('+1 ▾');
  });

  it.each([
    [0, '0:00'],
    [63, '1:03'],
    [75 * 60 + 3, '75:03'],
  ])('reads %d s as %s', (seconds, text) => {
    expect(pillClock(seconds)).toBe(text);
  });
});
