import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Patient, Session } from '../api/records';
import { onWindowEvent } from '../events/window';
import { PrivacyProvider } from '../providers/privacy';
import { RecordingProvider, useRecording, type Recording, type RecordingLifecycle } from '../providers/sessionPanel';
import { TerminologyProvider } from '../providers/terminology';
import { MemoryRouter } from '../router/router';
import { settle, installFakeBridge } from '../test/fakeBridge';
import { deferred, makePatient, makeSession } from '../test/fixtures';
import { generationClock, RecordingPanel, RecordingStatusBadge } from './RecordingPanel';
import { useSecondsSince } from '../notes/GenerationProgress';
import { useGeneratingSince } from './StatusStrip';

const fake = installFakeBridge();

let panel: Recording;
function Handle() {
  panel = useRecording();
  return null;
}

const riley = makePatient({ name: 'Riley Example' });
const SESSION_ID = '20000000-0000-4000-8000-000000000001';

interface Rig {
  elapsed: number;
  patient: Patient;
  config: Record<string, string | null>;
  sessions: Session[];
  stopFails: number;
  callApps: boolean;
}

function answerRig(overrides: Partial<Rig> = {}): Rig {
  const rig: Rig = { elapsed: 0, patient: riley, config: {}, sessions: [], stopFails: 0, callApps: false, ...overrides };
  fake
    .answer('cmd_get_config', ({ key }) => rig.config[key as string] ?? null)
    .answer('cmd_get_privacy_mode', false)
    .answer('cmd_get_cpt_defaults', { individual: '90837', couples: '90847', group: '90853' })
    .answer('get_patient', ({ id }) => (id === rig.patient.id ? rig.patient : null))
    .answer('list_sessions', () => rig.sessions)
    .answer('cmd_detect_running_call_apps', () => ({ apps: [], micInUseElsewhere: rig.callApps }))
    .answer('cmd_recording_will_pause_note_gen', false)
    .answer('cmd_set_patient_default_session_setting', null)
    .answer('cmd_mark_note_reviewed', ({ sessionId }) => makeSession({ id: sessionId as string, patient_id: riley.id }))
    .answer('cmd_start_recording', { session_id: SESSION_ID, patient_id: riley.id, loopback: 'not-telehealth' })
    .answer('cmd_get_recording_elapsed', () => rig.elapsed)
    .answer('cmd_pause_recording', null)
    .answer('cmd_resume_recording', null)
    .answer('cmd_stop_recording', () => {
      if (rig.stopFails > 0) {
        rig.stopFails -= 1;
        throw 'The recorder is busy.';
      }
      return { session: makeSession({ id: SESSION_ID, patient_id: riley.id, status: 'recorded', transcript: null }) };
    });
  return rig;
}

async function show() {
  render(
    <TerminologyProvider>
      <PrivacyProvider>
        <RecordingProvider>
          <MemoryRouter initialPath="/patients">
            <Handle />
            <RecordingPanel />
          </MemoryRouter>
        </RecordingProvider>
      </PrivacyProvider>
    </TerminologyProvider>,
  );
  await act(settle);
}

async function flush() {
  for (let i = 0; i < 4; i += 1) await act(settle);
}

async function click(name: string | RegExp) {
  fireEvent.click(screen.getByRole('button', { name }));
  await flush();
}

function lifecycle() {
  return document.querySelector('[data-lifecycle]')?.getAttribute('data-lifecycle');
}

async function openAndRecord() {
  await act(async () => panel.openPanel(riley.id, riley.name, ''));
  await flush();
  await click(/Record$/);
}

/** One tick of the elapsed poll with the back end answering `seconds`. */
async function tickAt(rig: Rig, seconds: number) {
  rig.elapsed = seconds;
  await act(async () => {
    vi.advanceTimersByTime(1000);
  });
  await flush();
}

describe('the recording panel', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout'] });
  });
  afterEach(() => vi.useRealTimers());

  it('records, pauses, resumes and stops, then follows the transcript to its end', async () => {
    answerRig();
    await show();
    const recorded: Session[] = [];
    const off = onWindowEvent('session-recorded', (s) => recorded.push(s));
    await openAndRecord();
    expect(lifecycle()).toBe('recording');
    expect(fake.argsOf('cmd_start_recording')).toEqual([
      { patientId: riley.id, sessionType: 'individual', numSpeakers: 2, sessionSetting: 'in-person', cptCode: '90837' },
    ]);
    expect(fake.argsOf('cmd_set_patient_default_session_setting')).toEqual([{ patientId: riley.id, setting: 'in-person' }]);
    expect(screen.getByText('First transcript chunk arrives after ~60s…')).toBeTruthy();

    const rig = answerRig({ elapsed: 0 });
    await tickAt(rig, 65);
    expect(screen.getByText('01:05')).toBeTruthy();
    await act(async () => fake.emit('recording-level', { level: 0.1 }));
    expect(document.querySelector('.level-meter')?.getAttribute('data-lit')).toBe('8');

    await act(async () => fake.emit('transcription-segment', { session_id: SESSION_ID, text: 'How was your week?' }));
    await act(async () => fake.emit('transcription-segment', { session_id: 'another', text: 'Not ours.' }));
    expect(screen.getByText('Live Transcript')).toBeTruthy();
    expect(screen.getByText('How was your week?')).toBeTruthy();
    expect(screen.queryByText('Not ours.')).toBeNull();

    await click('Pause');
    expect(lifecycle()).toBe('paused');
    expect(screen.getByRole('button', { name: 'Resume' })).toBeTruthy();
    await click('Resume');
    expect(lifecycle()).toBe('recording');

    await click('Stop');
    expect(lifecycle()).toBe('transcribing');
    expect(recorded.map((s) => s.id)).toEqual([SESSION_ID]);
    expect(screen.getByText('Starting…')).toBeTruthy();
    await act(async () => fake.emit('transcription-progress', { session_id: SESSION_ID, percent: 42 }));
    expect(screen.getByText('42%')).toBeTruthy();

    // The poll ends with the stop.
    const polls = fake.argsOf('cmd_get_recording_elapsed').length;
    await tickAt(rig, 70);
    expect(fake.argsOf('cmd_get_recording_elapsed').length).toBe(polls);

    const done = makeSession({ id: SESSION_ID, patient_id: riley.id, status: 'transcribed', transcript: 'Therapist: How was your week?' });
    await act(async () => fake.emit('transcription-done', { session: done }));
    await flush();
    expect(lifecycle()).toBe('transcribed');
    expect(panel.session?.id).toBe(SESSION_ID);
    expect(screen.getByText('Therapist: How was your week?')).toBeTruthy();
    // The following has ended; the panel's listener for the session it shows remains.
    expect(fake.listenerCount('transcription-done')).toBe(1);
    off();
  });

  it('warns at 28:00 of a 30-minute limit, "+5" moves the stop to 35:00, and a failed stop is retried', async () => {
    const rig = answerRig({ config: { auto_stop_minutes: '30' }, stopFails: 1 });
    await show();
    await openAndRecord();
    await tickAt(rig, 1679);
    expect(screen.queryByRole('dialog')).toBeNull();
    await tickAt(rig, 1680);
    expect(screen.getByRole('dialog').textContent).toContain('Recording ends in 2 minutes');
    await click('+5 min');
    expect(screen.queryByRole('dialog')).toBeNull();
    await tickAt(rig, 1800);
    expect(fake.argsOf('cmd_stop_recording')).toEqual([]);
    await tickAt(rig, 1980);
    expect(screen.getByRole('dialog')).toBeTruthy();
    await click('Dismiss');
    await tickAt(rig, 2000);
    expect(screen.queryByRole('dialog')).toBeNull();
    await tickAt(rig, 2100);
    // The first stop fails; the next tick tries again and succeeds.
    expect(fake.argsOf('cmd_stop_recording').length).toBe(1);
    expect(lifecycle()).toBe('recording');
    await tickAt(rig, 2101);
    expect(fake.argsOf('cmd_stop_recording').length).toBe(2);
    expect(lifecycle()).toBe('transcribing');
  });

  it('a limit under three minutes stops without a warning; a patient with 0 minutes has none', async () => {
    const rig = answerRig({ patient: { ...riley, auto_stop_minutes: 2 }, config: { auto_stop_minutes: '50' } });
    await show();
    await openAndRecord();
    await tickAt(rig, 60);
    await tickAt(rig, 119);
    expect(screen.queryByRole('dialog')).toBeNull();
    await tickAt(rig, 120);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(fake.argsOf('cmd_stop_recording').length).toBe(1);
  });

  it('a patient whose auto-stop is 0 is never stopped by the clock', async () => {
    const rig = answerRig({ patient: { ...riley, auto_stop_minutes: 0 }, config: { auto_stop_minutes: '1' } });
    await show();
    await openAndRecord();
    await tickAt(rig, 10_000);
    expect(fake.argsOf('cmd_stop_recording')).toEqual([]);
  });

  it('a refinement after the note was asked for brings the refined transcript back as "transcribed"', async () => {
    answerRig();
    await show();
    await openAndRecord();
    await click('Stop');
    const first = makeSession({ id: SESSION_ID, patient_id: riley.id, status: 'transcribed', audio_layout: 'split', transcript: 'first pass' });
    await act(async () => fake.emit('transcription-done', { session: first }));
    await flush();
    expect(lifecycle()).toBe('transcribed');
    await act(async () => panel.setLifecycle('generating'));
    const updated: Session[] = [];
    const off = onWindowEvent('session-updated', (s) => updated.push(s));
    const refined = { ...first, transcript: 'refined pass', updated_at: '2026-03-05 16:00:00Z' };
    await act(async () => fake.emit('transcription-done', { session: refined }));
    await flush();
    expect(lifecycle()).toBe('transcribed');
    expect(panel.session?.transcript).toBe('refined pass');
    expect(updated.map((s) => s.transcript)).toEqual(['refined pass']);
    // The recording's own following has ended; what is left is the panel's listener for the
    // session it shows.
    expect(fake.listenerCount('transcription-done')).toBe(1);
    off();
  });

  it('a Re-transcribe of a session opened from a list shows its progress in the strip and its new transcript', async () => {
    answerRig();
    const opened = makeSession({
      id: 's-old',
      patient_id: riley.id,
      status: 'transcribed',
      audio_layout: 'split',
      audio_path: 'recordings/s-old.m4a',
      transcript: 'Doubled doubled words',
    });
    fake
      .answer('cmd_note_gen_state', null)
      .answer('get_session', opened)
      .answer('cmd_retranscribe_split_session', null);
    await show();
    await act(async () => panel.openSession(opened, riley.id, riley.name));
    await flush();
    expect(lifecycle()).toBe('transcribed');
    expect(screen.getByText('Doubled doubled words')).toBeTruthy();
    await click('Re-transcribe');
    expect(fake.argsOf('cmd_retranscribe_split_session')).toEqual([{ sessionId: 's-old' }]);
    await act(async () => fake.emit('refinement-status', { session_id: 's-old', state: 'started', updated: false }));
    const strip = () => document.querySelector('.status-strip')?.textContent;
    expect(strip()).toBe('Transcribed Refining transcript…');
    expect(screen.getByRole('button', { name: 'Re-transcribing…' })).toHaveProperty('disabled', true);
    // Another session's events change nothing here.
    await act(async () => fake.emit('transcription-done', { session: { ...opened, id: 'other', transcript: 'Not ours' } }));
    await act(async () => fake.emit('transcription-done', { session: { ...opened, transcript: 'Clean words' } }));
    await act(async () => fake.emit('refinement-status', { session_id: 's-old', state: 'finished', updated: true }));
    await flush();
    expect(screen.getByText('Clean words')).toBeTruthy();
    expect(screen.queryByText('Not ours')).toBeNull();
    expect(panel.session?.transcript).toBe('Clean words');
    expect(strip()).toBe('TranscribedTranscript refined ✓');
    await act(async () => {
      vi.advanceTimersByTime(5000);
    });
    expect(strip()).toBe('Transcribed');
  });

  it("after Stop says what the transcription is doing, from the back end's progress", async () => {
    answerRig();
    await show();
    await openAndRecord();
    await click('Stop');
    expect(lifecycle()).toBe('transcribing');
    const line = () => document.querySelector('.transcribing-view [role="status"]')?.textContent;
    expect(screen.getByText('Starting…')).toBeTruthy();
    expect(line()).toBe('Transcribing the part of the recording the live transcript has not reached yet…');
    await act(async () => fake.emit('transcription-progress', { session_id: SESSION_ID, percent: 40, chunks_left: 3 }));
    expect(screen.getByText('40%')).toBeTruthy();
    expect(line()).toBe('Transcribing the rest of the recording — 3 parts left');
    await act(async () => fake.emit('transcription-progress', { session_id: 'another', percent: 90, chunks_left: 1 }));
    expect(line()).toBe('Transcribing the rest of the recording — 3 parts left');
    // Within the last long part the percent moves while the count stands.
    await act(async () => fake.emit('transcription-progress', { session_id: SESSION_ID, percent: 70, chunks_left: 1 }));
    await act(async () => fake.emit('transcription-progress', { session_id: SESSION_ID, percent: 84, chunks_left: 1 }));
    expect(screen.getByText('84%')).toBeTruthy();
    expect(line()).toBe('Transcribing the rest of the recording — 1 part left');
    await act(async () => fake.emit('transcription-progress', { session_id: SESSION_ID, percent: 100, chunks_left: 0 }));
    expect(line()).toBe('Putting the transcript together…');
    // The speakers' stage starts its own bar from nothing, and the labelling's percent moves it.
    await act(async () => fake.emit('transcription-status', { session_id: SESSION_ID, message: 'Identifying speakers…' }));
    expect(line()).toBe('Identifying speakers…');
    expect(screen.getByText('Starting…')).toBeTruthy();
    for (const percent of [12, 57]) {
      await act(async () => fake.emit('transcription-progress', { session_id: SESSION_ID, percent }));
      expect(screen.getByText(`${percent}%`)).toBeTruthy();
      expect(line()).toBe('Identifying speakers…');
    }
  });

  it('the live text stands in for a transcript the stored session lacks, for that session only', async () => {
    answerRig();
    fake.answer('cmd_note_gen_state', null);
    await show();
    await openAndRecord();
    await act(async () => fake.emit('transcription-segment', { session_id: SESSION_ID, text: 'How was your week?' }));
    await click('Stop');
    const done = makeSession({ id: SESSION_ID, patient_id: riley.id, status: 'transcribed', transcript: null });
    fake.answer('get_session', done);
    await act(async () => fake.emit('transcription-done', { session: done }));
    await flush();
    expect(lifecycle()).toBe('transcribed');
    expect(screen.getByText('How was your week?')).toBeTruthy();
    const other = makeSession({ id: 's-other', patient_id: riley.id, status: 'transcribed', transcript: null });
    fake.answer('get_session', other);
    await act(async () => panel.openSession(other, riley.id, riley.name));
    await flush();
    expect(screen.queryByText('How was your week?')).toBeNull();
  });

  it('a failed refinement after the first transcript returns to the set-up form with its text', async () => {
    answerRig();
    await show();
    await openAndRecord();
    await click('Stop');
    const first = makeSession({ id: SESSION_ID, patient_id: riley.id, status: 'transcribed', audio_layout: 'split', transcript: 'first pass' });
    await act(async () => fake.emit('transcription-done', { session: first }));
    await flush();
    await act(async () =>
      fake.emit('transcription-error', { session_id: SESSION_ID, error: 'The speech engine stopped.', session_discarded: false }),
    );
    await flush();
    expect(lifecycle()).toBe('ready');
    expect(screen.getByRole('alert').textContent).toContain('The speech engine stopped.');
  });

  it('a transcription failure returns to the set-up form with its text; a discarded session leaves quietly', async () => {
    answerRig();
    await show();
    await openAndRecord();
    await click('Stop');
    await act(async () =>
      fake.emit('transcription-error', { session_id: SESSION_ID, error: 'No audio device was found.', session_discarded: false }),
    );
    await flush();
    expect(lifecycle()).toBe('ready');
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toContain('No audio device was found.');
    expect(alert.textContent).toContain('Open audio settings →');

    const deleted: string[] = [];
    const off = onWindowEvent('session-deleted', ({ session_id }) => deleted.push(session_id));
    await click(/Record$/);
    await click('Stop');
    await act(async () => fake.emit('transcription-error', { session_id: SESSION_ID, error: 'Too short.', session_discarded: true }));
    await flush();
    expect(lifecycle()).toBe('ready');
    expect(deleted).toEqual([SESSION_ID]);
    expect(screen.queryByRole('alert')).toBeNull();
    off();
  });

  it('a failed start keeps the form and shows why', async () => {
    answerRig();
    fake.answer('cmd_start_recording', () => {
      throw 'Microphone permission was denied.';
    });
    await show();
    await openAndRecord();
    expect(lifecycle()).toBe('ready');
    expect(screen.getByRole('alert').textContent).toContain('Microphone permission was denied.');
  });

  it('backdating left at the current time is refused before anything is recorded', async () => {
    answerRig();
    await show();
    await act(async () => panel.openPanel(riley.id, riley.name, ''));
    await flush();
    fireEvent.click(screen.getByLabelText('Dictating an earlier session'));
    await click(/Record$/);
    expect(screen.getByText('Session end time must be after the start time.')).toBeTruthy();
    expect(fake.argsOf('cmd_start_recording')).toEqual([]);
    fireEvent.change(screen.getByLabelText('Session start time'), { target: { value: '09:00' } });
    fireEvent.change(screen.getByLabelText('Session end time'), { target: { value: '09:50' } });
    await click(/Record$/);
    const [sent] = fake.argsOf('cmd_start_recording');
    expect(typeof sent.startedAt).toBe('string');
    expect(Date.parse(sent.endedAt as string) - Date.parse(sent.startedAt as string)).toBe(50 * 60_000);
  });

  it('asks before pausing a note that is being written', async () => {
    answerRig();
    fake.answer('cmd_recording_will_pause_note_gen', true);
    await show();
    await openAndRecord();
    expect(screen.getByRole('dialog').textContent).toContain('Pause note generation?');
    expect(fake.argsOf('cmd_start_recording')).toEqual([]);
    await click('Start recording');
    expect(fake.argsOf('cmd_start_recording').length).toBe(1);
    expect(lifecycle()).toBe('recording');
  });

  it('draws the far-end row by the capture status in telehealth', async () => {
    answerRig({ patient: { ...riley, default_session_setting: 'telehealth' } });
    fake.answer('cmd_start_recording', { session_id: SESSION_ID, patient_id: riley.id, loopback: 'setting-off' });
    await show();
    await openAndRecord();
    expect(fake.argsOf('cmd_detect_running_call_apps')).toEqual([]);
    expect(document.body.textContent).toContain('Call audio capture is off');
    expect(document.body.textContent).toContain('Enable "Capture system audio" in Settings → Recording.');
    await act(async () => fake.emit('mic-quiet-warning', {}));
    expect(screen.getByText('Your microphone is barely picking anything up.')).toBeTruthy();
  });

  it('closes in ready and review; during a job it hides and keeps the job, and its session card shows it again', async () => {
    answerRig();
    await show();
    await act(async () => panel.openPanel(riley.id, riley.name, ''));
    await flush();
    expect(screen.getByRole('button', { name: 'Close panel' })).toBeTruthy();
    for (const state of ['recording', 'paused', 'transcribing', 'transcribed', 'queued', 'generating'] as const) {
      await act(async () => panel.setLifecycle(state));
      expect(screen.queryByRole('button', { name: 'Close panel' })).toBeNull();
      expect(screen.getByRole('button', { name: 'Hide panel' })).toBeTruthy();
    }
    await act(async () => panel.setLifecycle('review'));
    expect(screen.getByRole('button', { name: 'Close panel' })).toBeTruthy();

    const recorded = makeSession({ id: SESSION_ID, patient_id: riley.id, status: 'recorded', transcript: null });
    await act(async () => panel.openSession(recorded, riley.id, riley.name));
    await act(async () => fake.emit('transcription-progress', { session_id: SESSION_ID, percent: 40, chunks_left: 3 }));
    await click('Hide panel');
    expect(screen.queryByRole('complementary', { name: 'Session panel' })).toBeNull();
    expect(panel).toMatchObject({ panelOpen: false, lifecycle: 'transcribing' });
    // The card still carries the status it had when the list was read.
    await act(async () => panel.openSession(recorded, riley.id, riley.name));
    expect(lifecycle()).toBe('transcribing');
    expect(screen.getByText('40%')).toBeTruthy();
    const done = makeSession({ id: SESSION_ID, patient_id: riley.id, status: 'transcribed', transcript: 'all of it' });
    await act(async () => fake.emit('transcription-done', { session: done }));
    await flush();
    expect(lifecycle()).toBe('transcribed');
  });

  it('the quiet-microphone banner goes when the meter lights again, and says nothing while paused', async () => {
    answerRig();
    await show();
    await openAndRecord();
    const banner = () => screen.queryByText('Your microphone is barely picking anything up.');
    await act(async () => fake.emit('mic-quiet-warning', { level: 0 }));
    expect(banner()).toBeTruthy();
    await act(async () => fake.emit('recording-level', { level: 0.0001 }));
    expect(banner()).toBeTruthy();
    await click('Pause');
    await flush();
    expect(lifecycle()).toBe('paused');
    expect(banner()).toBeNull();
    await click('Resume');
    await flush();
    expect(banner()).toBeTruthy();
    await act(async () => fake.emit('recording-level', { level: 0.05 }));
    expect(banner()).toBeNull();
  });

  it('while recording, another session can be shown; the transcript then brings the panel back', async () => {
    const rig = answerRig({ config: { auto_stop_minutes: '5' } });
    await show();
    await openAndRecord();
    const other = makeSession({ patient_id: riley.id, status: 'finalized', transcript: 'old transcript' });
    await act(async () => panel.openSession(other, riley.id, riley.name));
    await flush();
    expect(lifecycle()).toBe('review');
    // Auto-stop still stops the recording that runs in the background.
    await tickAt(rig, 300);
    expect(fake.argsOf('cmd_stop_recording').length).toBe(1);
    const done = makeSession({ id: SESSION_ID, patient_id: riley.id, status: 'transcribed', transcript: 'new transcript' });
    await act(async () => fake.emit('transcription-done', { session: done }));
    await flush();
    expect(lifecycle()).toBe('transcribed');
    expect(panel.session?.id).toBe(SESSION_ID);
  });
});

describe('the set-up form', () => {
  it.each([
    ['the patient default', { default_session_setting: 'telehealth' as const }, [], false, 'telehealth', false],
    ['the last session', {}, [makeSession({ patient_id: riley.id, session_setting: 'telehealth' })], false, 'telehealth', false],
    ['a call program holding the microphone', {}, [], true, 'telehealth', true],
    ['nothing known', {}, [], false, 'in-person', false],
  ])('takes its setting from %s', async (_what, patient, sessions, callApps, setting, note) => {
    answerRig({ patient: { ...riley, ...patient }, sessions, callApps });
    await show();
    await act(async () => panel.openPanel(riley.id, riley.name, ''));
    await flush();
    const telehealth = screen.getByRole('button', { name: 'Telehealth' });
    expect(telehealth.getAttribute('aria-pressed')).toBe(String(setting === 'telehealth'));
    expect(!!screen.queryByText("Another app is using your microphone — defaulted to Telehealth in case it's a browser-based session (Doxy, Google Meet, etc.).")).toBe(note);
  });

  it('a second press of Record while the first start is under way starts nothing more', async () => {
    answerRig();
    const asked = deferred<boolean>();
    fake.answer('cmd_recording_will_pause_note_gen', () => asked.promise);
    await show();
    await act(async () => panel.openPanel(riley.id, riley.name, ''));
    await flush();
    fireEvent.click(screen.getByRole('button', { name: /Record$/ }));
    fireEvent.click(screen.getByRole('button', { name: /Record$/ }));
    asked.resolve(false);
    await flush();
    expect(fake.argsOf('cmd_recording_will_pause_note_gen')).toHaveLength(1);
    expect(fake.argsOf('cmd_start_recording')).toHaveLength(1);
    expect(lifecycle()).toBe('recording');
  });

  it('keeps the setting when the patient cannot be read', async () => {
    answerRig();
    fake.answer('get_patient', () => {
      throw 'The database is locked.';
    });
    await show();
    await act(async () => panel.openPanel(riley.id, riley.name, ''));
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Telehealth' }));
    await act(async () => panel.closePanel());
    await act(async () => panel.openPanel(riley.id, riley.name, ''));
    await flush();
    expect(screen.getByRole('button', { name: 'Telehealth' }).getAttribute('aria-pressed')).toBe('true');
    expect(fake.argsOf('cmd_detect_running_call_apps')).toEqual([]);
  });
});

describe('the status strip', () => {
  it('counts the note being written up in minutes and zero-padded seconds', () => {
    render(<RecordingStatusBadge lifecycle="generating" generatingSince={Date.now() - 65_000} />);
    expect(document.querySelector('.status-strip')?.textContent).toBe('Generating notes…1:05');
  });

  it.each([
    [0, '0:00'],
    [7, '0:07'],
    [750, '12:30'],
    [3725, '62:05'],
  ])('%i s read %s', (seconds, text) => {
    expect(generationClock(seconds)).toBe(text);
  });

  it('a second note counts from its own start in its very first frame', () => {
    vi.useFakeTimers();
    try {
      // The clock each render would draw, taken in the render itself: an effect that corrects
      // it afterwards comes a frame too late.
      const drawn: string[] = [];
      function Strip({ lifecycle }: { lifecycle: RecordingLifecycle }) {
        const since = useGeneratingSince(lifecycle);
        const seconds = useSecondsSince(since, lifecycle === 'generating');
        if (lifecycle === 'generating') drawn.push(generationClock(seconds));
        return null;
      }
      const view = render(<Strip lifecycle="generating" />);
      act(() => vi.advanceTimersByTime(375_000));
      view.rerender(<Strip lifecycle="review" />);
      act(() => vi.advanceTimersByTime(60_000));
      drawn.length = 0;
      view.rerender(<Strip lifecycle="generating" />);
      expect(drawn[0]).toBe('0:00');
    } finally {
      vi.useRealTimers();
    }
  });

  it('shows the refinement only while transcribed', () => {
    render(<RecordingStatusBadge lifecycle="review" refinement="active" />);
    expect(document.querySelector('.status-strip')?.textContent).toBe('Review');
  });

  it('says "Finalized" for a finalized note, as the note does, and "Review" for a draft', () => {
    const { rerender } = render(<RecordingStatusBadge lifecycle="review" finalized />);
    expect(document.querySelector('.status-strip')?.textContent).toBe('Finalized');
    rerender(<RecordingStatusBadge lifecycle="review" finalized={false} />);
    expect(document.querySelector('.status-strip')?.textContent).toBe('Review');
  });
});
