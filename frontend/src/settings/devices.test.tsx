import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { BleedReport, NotesModelStatus, WhisperModelEntry } from '../api/records';
import { PrivacyProvider } from '../providers/privacy';
import { TerminologyProvider } from '../providers/terminology';
import { MemoryRouter, Routes } from '../router/router';
import { installFakeBridge } from '../test/fakeBridge';
import { deferred } from '../test/fixtures';
import { NotesModelSettings, NotesTierHintBanner, llamaSetupProgressLine } from './NotesModelSettings';
import { EnrollmentRecording, VoiceEnrollmentSettings } from './RecordingSettings';
import {
  autoStopMinutes,
  bleedReportText,
  clockDriftText,
  networkAccessTime,
  proMemoryWarning,
  tabFromState,
} from './rules';
import { SettingsScreen } from './SettingsScreen';
import { flush, section, showTab } from '../test/settingsPage';

const fake = installFakeBridge();

function activeRows(name: string) {
  return section(name)
    .queryAllByRole('radio')
    .filter((r) => r.getAttribute('aria-checked') === 'true')
    .map((r) => r.querySelector('.choice-row__label')?.textContent);
}

afterEach(() => vi.useRealTimers());

const REPORT: BleedReport = {
  duration_sec: 1799.6,
  sample_rate: 16000,
  mic_level_dbfs: -23.46,
  loop_level_dbfs: -31.05,
  both_active_pct: 12.5,
  bleed_correlation: -0.4149,
  bleed_lag_ms: 41.7,
  aec_advance_ms: 20.2,
  clock_drift_pct: 0,
  verdict: 'Mild bleed — echo cancellation is handling it.',
};

describe('the rules of the recording and privacy tabs', () => {
  it.each([
    [{ tab: 'notes' }, 'notes'],
    [{ tab: 'privacy' }, 'privacy'],
    [{ tab: 'billing' }, 'profile'],
    [{ tab: 3 }, 'profile'],
    ['notes', 'profile'],
    [null, 'profile'],
  ])('the navigation state %j opens the tab %s', (state, tab) => {
    expect(tabFromState(state)).toBe(tab);
  });

  it.each([
    [0, '+0.00%'],
    [-0, '+0.00%'],
    [0.0049, '+0.00%'],
    [1.234, '+1.23%'],
    [-0.5, '-0.50%'],
    [null, 'not measurable'],
  ])('a clock drift of %j reads %s', (pct, text) => {
    expect(clockDriftText(pct)).toBe(text);
  });

  it('writes the echo report line by line, the correlation as a magnitude', () => {
    expect(bleedReportText(REPORT, 'patient')).toBe(
      [
        'Audio diagnostic (no patient data — safe to share):',
        '  duration: 1800s',
        '  mic level: -23.5 dBFS',
        '  client level: -31.1 dBFS',
        '  both-active: 13%',
        '  bleed: 41% @ 42ms (AEC advance 20ms)',
        '  clock drift: +0.00%',
        '  Mild bleed — echo cancellation is handling it.',
      ].join('\n'),
    );
    expect(bleedReportText({ ...REPORT, clock_drift_pct: null }, 'client')).toContain('\n  clock drift: not measurable\n');
  });

  it.each([
    ['pro', 7.8, 8, 'Your device has 8 GB of RAM. The Pro model may run out of memory.'],
    ['pro', 8, 8, null],
    ['pro', 15.6, 16, 'Your device has 16 GB of RAM. The Pro model may run out of memory.'],
    ['auto', 4, 16, null],
    ['lite', 4, 16, null],
  ])('override %s with %d GB against %d GB warns %j', (override, ram, recommended, warning) => {
    expect(proMemoryWarning({ override, total_ram_gb: ram, pro_recommended_gb: recommended })).toBe(warning);
  });

  it.each([
    [null, 0],
    ['', 0],
    ['abc', 0],
    ['-30', 0],
    ['4.5', 0],
    [' 45 ', 45],
    ['40', 40],
  ])('a stored auto-stop of %j is %d minutes', (stored, minutes) => {
    expect(autoStopMinutes(stored)).toBe(minutes);
  });

  it('shows a stored UTC time in local time, and text that is no time unchanged', () => {
    expect(networkAccessTime('2026-04-05 19:07:00')).toMatch(/^4\/[56]\/2026, \d{1,2}:07 [AP]M$/);
    for (const text of ['yesterday', '2026-04-05T19:07:00Z', '2026-13-45 99:99:99', '']) {
      expect(networkAccessTime(text)).toBe(text);
    }
  });
});

describe('voice enrollment', () => {
  it.each([
    [0, true, 'Keep speaking… 25s'],
    [24, true, 'Keep speaking… 1s'],
    [25, false, null],
    [31, false, null],
  ])('at %d s "Stop & Save" disabled=%s', (seconds, disabled, hint) => {
    render(
      <EnrollmentRecording seconds={seconds} level={0.5} mode="script" onMode={() => undefined} onSave={() => undefined} onCancel={() => undefined} />,
    );
    expect((screen.getByRole('button', { name: 'Stop & Save' }) as HTMLButtonElement).disabled).toBe(disabled);
    if (hint) expect(screen.getByText(hint)).toBeTruthy();
    else expect(screen.queryByText(/Keep speaking/)).toBeNull();
  });

  function answerEnrollment() {
    fake
      .answer('cmd_get_enrollment_status', { enrolled: false, label: null, created_at: null, models_ready: true })
      .answer('cmd_start_enrollment_recording', null)
      .answer('cmd_cancel_enrollment_recording', null)
      .answer('cmd_stop_and_save_enrollment', { enrolled: true, label: null, created_at: '2026-03-04 12:00:00', models_ready: true });
  }

  it('counts the seconds spoken, shows the level, and saves from 25 s', async () => {
    vi.useFakeTimers();
    answerEnrollment();
    render(
      <TerminologyProvider>
        <VoiceEnrollmentSettings />
      </TerminologyProvider>,
    );
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Enroll' }));
    await flush();
    act(() => fake.emit('enrollment-level', 1.7));
    expect((document.querySelector('.enrollment__level-fill') as HTMLElement).style.width).toBe('100%');
    await act(async () => vi.advanceTimersByTime(24_000));
    expect(screen.getByText('00:24')).toBeTruthy();
    // Switching the mode keeps the recording and its count.
    fireEvent.click(screen.getByRole('button', { name: 'Speak freely' }));
    expect(screen.getByText('Talk naturally — about 25–30 seconds')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Stop & Save' }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => vi.advanceTimersByTime(1000));
    fireEvent.click(screen.getByRole('button', { name: 'Stop & Save' }));
    await flush();
    expect(screen.getByText('Enrolled as Therapist')).toBeTruthy();
    expect(screen.getByText(/^Enrolled March [345], 2026$/)).toBeTruthy();
    expect(fake.argsOf('cmd_start_enrollment_recording')).toHaveLength(1);
    expect(fake.argsOf('cmd_cancel_enrollment_recording')).toHaveLength(0);
  });

  it('cancels the capture when the section is left while recording, and only then', async () => {
    answerEnrollment();
    const first = render(<TerminologyProvider><VoiceEnrollmentSettings /></TerminologyProvider>);
    await flush();
    first.unmount();
    expect(fake.argsOf('cmd_cancel_enrollment_recording')).toHaveLength(0);

    const second = render(<TerminologyProvider><VoiceEnrollmentSettings /></TerminologyProvider>);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Enroll' }));
    await flush();
    expect(screen.getByRole('button', { name: 'Stop & Save' })).toBeTruthy();
    second.unmount();
    expect(fake.argsOf('cmd_cancel_enrollment_recording')).toHaveLength(1);
  });

  it('shows the back end\'s sentence when the start is refused and stays out of recording', async () => {
    answerEnrollment();
    fake.answer('cmd_start_enrollment_recording', () => {
      throw 'No microphone found';
    });
    render(<TerminologyProvider><VoiceEnrollmentSettings /></TerminologyProvider>);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Enroll' }));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('No microphone found');
    expect(screen.queryByRole('button', { name: 'Stop & Save' })).toBeNull();
  });
});

describe('the recording tab', () => {
  function answerRecording(stored: Record<string, string | null> = {}) {
    fake
      .answer('cmd_list_audio_devices', [
        { name: 'Built-in Microphone', is_default: true },
        { name: 'USB Headset', is_default: false },
      ])
      .answer('cmd_get_audio_device', () => stored.audio_device ?? null)
      .answer('cmd_set_audio_device', ({ name }) => {
        stored.audio_device = name as string | null;
        return null;
      })
      .answer('cmd_get_capture_system_audio_on_telehealth', true)
      .answer('cmd_get_config', ({ key }) => stored[key as string] ?? null)
      .answer('cmd_set_config', () => {
        throw 'The database is locked.';
      })
      .answer('cmd_whisper_catalog', () => CATALOG)
      .answer('cmd_get_enrollment_status', { enrolled: false, label: null, created_at: null, models_ready: false })
      .answer('cmd_speakrs_supported', false)
      .answer('cmd_speakrs_models_ready', false);
    return stored;
  }

  const CATALOG: WhisperModelEntry[] = [
    { name: 'small', filename: 'ggml-small.bin', size_bytes: 466_000_000, description: 'Fastest', installed: true, installed_path: '/m/small', active: true },
    { name: 'large-v3', filename: 'ggml-large-v3.bin', size_bytes: 3_100_000_000, description: 'Maximum', installed: false, installed_path: null, active: false },
  ];

  it.each([
    [false, 'Labels who said what — Therapist vs. client(s) — on individual sessions as well as couples'],
    [
      true,
      'Labels who said what — Therapist vs. client(s) — far more accurately than the built-in method, on individual sessions as well as couples. Runs automatically once installed, all on your device. About 370 MB.',
    ],
  ])(
    'keeps the fixed "client" of the telehealth, auto-stop and speaker-separation lines when the practice says "patient" (high-accuracy offered: %s)',
    async (supported, separation) => {
      answerRecording({ terminology: 'patient' });
      fake.answer('cmd_speakrs_supported', supported);
      await showTab('recording');
      expect(section('Audio Input').getByText(/your client's voice on a video call/)).toBeTruthy();
      expect(
        screen.getByText('Stop recordings automatically after the chosen duration. Each client can override this on their patient page.'),
      ).toBeTruthy();
      expect(screen.getByText((text) => text.startsWith(separation))).toBeTruthy();
    },
  );

  it('shows the default device until one is chosen, and keeps the chosen one marked', async () => {
    const stored = answerRecording();
    await showTab('recording');
    expect(screen.getByTestId('audio-device-in-use').textContent).toBe('Built-in Microphone');
    fireEvent.click(screen.getByRole('button', { name: 'Change device' }));
    expect(activeRows('Audio Input')).toEqual(['System Default']);
    fireEvent.click(section('Audio Input').getByRole('radio', { name: /^USB Headset/ }));
    await flush();
    expect(stored.audio_device).toBe('USB Headset');
    expect(activeRows('Audio Input')).toEqual(['USB Headset']);
    fireEvent.click(section('Audio Input').getByRole('radio', { name: /^System Default/ }));
    await flush();
    expect(fake.argsOf('cmd_set_audio_device').at(-1)).toEqual({ name: null });
    expect(activeRows('Audio Input')).toEqual(['System Default']);
  });

  it('rereads the devices when the window gains focus and every five seconds, until the section goes', async () => {
    vi.useFakeTimers();
    answerRecording();
    const view = await showTab('recording');
    fireEvent.click(screen.getByRole('button', { name: 'Change device' }));
    fake.answer('cmd_list_audio_devices', [
      { name: 'Built-in Microphone', is_default: true },
      { name: 'USB Headset', is_default: false },
      { name: 'Dock Microphone', is_default: false },
    ]);
    act(() => {
      window.dispatchEvent(new Event('focus'));
    });
    await flush();
    expect(section('Audio Input').getByRole('radio', { name: /^Dock Microphone/ })).toBeTruthy();
    const reads = fake.argsOf('cmd_list_audio_devices').length;
    await act(async () => vi.advanceTimersByTime(5000));
    expect(fake.argsOf('cmd_list_audio_devices')).toHaveLength(reads + 1);
    view.unmount();
    await act(async () => vi.advanceTimersByTime(15000));
    window.dispatchEvent(new Event('focus'));
    expect(fake.argsOf('cmd_list_audio_devices')).toHaveLength(reads + 1);
  });

  it.each([
    ['40', []],
    ['abc', ['Off']],
    ['90', ['90 min']],
  ])('a stored auto-stop of %j highlights %j; a failed store puts the pill back', async (value, highlighted) => {
    answerRecording({ auto_stop_minutes: value });
    await showTab('recording');
    const pills = () =>
      section('Auto-stop recording')
        .getAllByRole('radio')
        .filter((p) => p.getAttribute('aria-checked') === 'true')
        .map((p) => p.textContent);
    expect(pills()).toEqual(highlighted);
    fireEvent.click(section('Auto-stop recording').getByRole('radio', { name: '2 hr' }));
    expect(pills()).toEqual(['2 hr']);
    await flush();
    expect(pills()).toEqual(highlighted);
    expect(section('Auto-stop recording').getByRole('alert').textContent).toBe('The database is locked.');
  });

  it('a downloaded speech model becomes the only active one; a deleted one is no longer active', async () => {
    answerRecording();
    const download = deferred<WhisperModelEntry>();
    fake
      .answer('cmd_download_whisper_model', () => download.promise)
      .answer('cmd_delete_whisper_model', null);
    await showTab('recording');
    const row = (name: string) => within(document.querySelector(`[data-model="${name}"]`) as HTMLElement);
    fireEvent.click(row('large-v3').getByRole('button', { name: 'Download' }));
    await flush();
    expect(row('large-v3').getByText('Connecting…')).toBeTruthy();
    act(() => fake.emit('whisper-download-progress', { filename: 'ggml-large-v3.bin', downloaded: 1_550_000_000, total: 3_100_000_000 }));
    expect(row('large-v3').getByText('1.6 GB / 3.1 GB · 50%')).toBeTruthy();
    await act(async () => download.resolve({ ...CATALOG[1], installed: true, installed_path: '/m/large', active: true }));
    await flush();
    expect(screen.getAllByText('Active')).toHaveLength(1);
    expect(row('large-v3').getByText('Active')).toBeTruthy();
    fireEvent.click(row('large-v3').getByRole('button', { name: 'Delete' }));
    await flush();
    expect(fake.argsOf('cmd_delete_whisper_model')).toEqual([{ path: '/m/large' }]);
    expect(screen.queryAllByText('Active')).toHaveLength(0);
    expect(row('large-v3').getByRole('button', { name: 'Download' })).toBeTruthy();
  });

  it('where high-accuracy separation is not offered, speaks of the standard models as the onboarding does', async () => {
    answerRecording();
    let standard = false;
    fake
      .answer('cmd_sherpa_models_status', () => ({ segmentation_ready: standard, embedding_ready: standard, ready: standard }))
      .answer('cmd_download_sherpa_models', () => {
        standard = true;
        return null;
      });
    await showTab('recording');
    const separation = section('Speaker separation');
    expect(separation.getByText(/About 30 MB\./)).toBeTruthy();
    expect(separation.getByText('Not downloaded — speaker labels use the lower-accuracy fallback.')).toBeTruthy();
    fireEvent.click(separation.getByRole('button', { name: 'Download (30 MB)' }));
    await flush();
    expect(fake.argsOf('cmd_download_speakrs_models')).toEqual([]);
    expect(separation.getByText('Installed and active for new sessions.')).toBeTruthy();
    expect(separation.getByText('Ready ✓')).toBeTruthy();
    expect(document.body.textContent).not.toContain('370 MB');
  });
});

describe('the notes model and its banner', () => {
  const STATUS: NotesModelStatus = {
    active: 'lite',
    override: 'pro',
    total_ram_gb: 7.8,
    ram_floor_gb: 6,
    gpu_class: 'none',
    pro_recommended_gb: 8,
    faster_tier_hint: true,
    pro_downloaded: false,
    lite_downloaded: true,
  };

  it('with no tier that fits shows only the memory message', async () => {
    fake
      .answer('cmd_get_notes_model_status', { ...STATUS, active: null, total_ram_gb: 3.9 })
      .answer('cmd_llama_model_status', { model_downloaded: true, server_downloaded: true, pro_downloaded: false, lite_downloaded: true, pro_path: '', lite_path: '' });
    render(<NotesModelSettings />);
    await flush();
    const model = section('Note Generation AI Model');
    expect(model.getByText('Not enough memory for note generation')).toBeTruthy();
    expect(model.getByText(/This device has 4 GB of RAM\. Tessarine needs at least 6 GB/)).toBeTruthy();
    expect(model.queryByRole('combobox')).toBeNull();
    expect(model.queryByRole('button')).toBeNull();
  });

  it('the faster-tier box reads as written and its dismissal is stored', async () => {
    fake
      .answer('cmd_get_notes_model_status', STATUS)
      .answer('cmd_llama_model_status', { model_downloaded: true, server_downloaded: true, pro_downloaded: false, lite_downloaded: true, pro_path: '', lite_path: '' })
      .answer('cmd_set_config', null);
    render(<NotesModelSettings />);
    await flush();
    const box = screen.getByTestId('notes-tier-box');
    expect(box.textContent).toContain(
      'This PC has no dedicated graphics card, so notes may generate faster with the Standard model. Switch in the model setting below.',
    );
    fireEvent.click(within(box).getByRole('button', { name: 'Dismiss' }));
    await flush();
    expect(screen.queryByTestId('notes-tier-box')).toBeNull();
    expect(fake.argsOf('cmd_set_config')).toContainEqual({ key: 'notes_tier_hint_dismissed', value: '1' });
  });

  it.each([
    [null, 'Starting…'],
    [{ step: 'download-server', downloaded: 5_000_000, total: 20_000_000 }, 'Downloading AI engine… 5 MB / 20 MB'],
    [{ step: 'download-model', downloaded: 2_500_000_000, total: 0 }, 'Downloading model… 2.5 GB'],
    [{ step: 'verify-model', downloaded: 0, total: 0 }, 'Verifying model…'],
    [{ step: 'warming-up', downloaded: 0, total: 0 }, 'warming-up'],
  ])('the setup progress %j reads %s', (progress, line) => {
    expect(llamaSetupProgressLine(progress)).toBe(line);
  });

  it('downloads the missing tier with its progress, then rereads; Pro on too little memory warns', async () => {
    const files = { model_downloaded: false, server_downloaded: true, pro_downloaded: false, lite_downloaded: false, pro_path: '', lite_path: '' };
    let status = { ...STATUS, faster_tier_hint: false, lite_downloaded: false };
    const download = deferred<null>();
    fake
      .answer('cmd_get_notes_model_status', () => status)
      .answer('cmd_llama_model_status', () => files)
      .answer('cmd_download_llama_model', () => download.promise)
      .answer('cmd_set_notes_model_override', null);
    render(<NotesModelSettings />);
    await flush();
    const model = section('Note Generation AI Model');
    expect(model.getByText('Your device has 8 GB of RAM. The Pro model may run out of memory.')).toBeTruthy();
    expect(model.getByText('You set this in Settings. Not yet downloaded.')).toBeTruthy();
    fireEvent.click(model.getByRole('button', { name: 'Download now' }));
    await flush();
    expect(fake.argsOf('cmd_download_llama_model')).toEqual([{}]);
    expect(model.getByText('Starting…')).toBeTruthy();
    act(() => fake.emit('llama-setup-progress', { step: 'download-model', downloaded: 1_000_000_000, total: 4_000_000_000 }));
    expect(model.getByText('Downloading model… 1.0 GB / 4.0 GB')).toBeTruthy();
    expect((document.querySelector('.progress__fill') as HTMLElement).style.width).toBe('25%');
    status = { ...status, lite_downloaded: true };
    files.lite_downloaded = true;
    await act(async () => download.resolve(null));
    await flush();
    expect(model.queryByRole('button', { name: 'Download now' })).toBeNull();
    expect(model.getByText('Standard: downloaded · Pro: not downloaded')).toBeTruthy();
    fireEvent.change(model.getByRole('combobox'), { target: { value: 'lite' } });
    await flush();
    expect(fake.argsOf('cmd_set_notes_model_override')).toEqual([{ overrideVal: 'lite' }]);
  });

  it('reads "Checking…" again while the status is reread after a download', async () => {
    const files = { model_downloaded: false, server_downloaded: true, pro_downloaded: false, lite_downloaded: false, pro_path: '', lite_path: '' };
    const reread = deferred<NotesModelStatus>();
    let reads = 0;
    fake
      .answer('cmd_get_notes_model_status', () => (++reads === 1 ? { ...STATUS, lite_downloaded: false } : reread.promise))
      .answer('cmd_llama_model_status', () => files)
      .answer('cmd_download_llama_model', null);
    render(<NotesModelSettings />);
    await flush();
    const model = section('Note Generation AI Model');
    fireEvent.click(model.getByRole('button', { name: 'Download now' }));
    await flush();
    expect(reads).toBe(2);
    expect(model.getByText('Checking…')).toBeTruthy();
    expect(model.queryByRole('combobox')).toBeNull();
    await act(async () => reread.resolve({ ...STATUS, lite_downloaded: true }));
    await flush();
    expect(model.queryByText('Checking…')).toBeNull();
    expect(model.queryByRole('button', { name: 'Download now' })).toBeNull();
  });

  it('"Open Settings" hides the strip, stores the dismissal and opens the notes tab, also on the page already shown', async () => {
    fake.answer('cmd_get_notes_model_status', STATUS).answer('cmd_set_config', null);
    render(
      <TerminologyProvider>
        <PrivacyProvider>
          <MemoryRouter initialPath="/settings">
            <NotesTierHintBanner />
            <Routes routes={[{ path: '/settings', render: () => <SettingsScreen /> }]} />
          </MemoryRouter>
        </PrivacyProvider>
      </TerminologyProvider>,
    );
    await flush();
    expect(screen.getByRole('button', { name: 'Profile' }).getAttribute('aria-current')).toBe('page');
    expect(
      screen.getByText(
        'This PC has no dedicated graphics card, so notes may generate faster with the Standard model. You can switch in Settings → Notes.',
      ),
    ).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Open Settings' }));
    await flush();
    expect(screen.queryByText(/You can switch in Settings → Notes\.$/)).toBeNull();
    expect(fake.argsOf('cmd_set_config')).toContainEqual({ key: 'notes_tier_hint_dismissed', value: '1' });
    expect(screen.getByRole('button', { name: 'Notes' }).getAttribute('aria-current')).toBe('page');
  });

  it('a failed status read draws no strip', async () => {
    fake.answer('cmd_get_notes_model_status', () => {
      throw 'no status';
    });
    render(
      <MemoryRouter>
        <NotesTierHintBanner />
      </MemoryRouter>,
    );
    await flush();
    expect(screen.queryByRole('status')).toBeNull();
  });
});

describe('the privacy tab', () => {
  function answerPrivacy(audio: unknown = 'delete_after_note') {
    fake
      .answer('cmd_get_audio_retention_policy', audio)
      .answer('cmd_get_transcript_retention_policy', 'delete_after_finalized')
      .answer('cmd_get_storage_usage', { recordings_bytes: 0, db_bytes: 0 })
      .answer('cmd_get_app_lock_enabled', false)
      .answer('cmd_set_app_lock_enabled', () => {
        throw 'Authentication is not available';
      })
      .answer('cmd_get_network_usage_log', [{ service_name: 'Application Updates', last_accessed_at: 'not a time' }])
      .answer('cmd_telemetry_enabled', true)
      .answer('cmd_set_telemetry_enabled', null)
      .answer('cmd_get_diagnostics_enabled', true)
      .answer('cmd_set_diagnostics_enabled', null)
      .answer('cmd_diagnose_bleed', REPORT);
  }

  it('marks no retention policy until it is read, and a failed storage read hides no policy', async () => {
    answerPrivacy();
    const audio = deferred<string>();
    fake
      .answer('cmd_get_audio_retention_policy', () => audio.promise)
      .answer('cmd_get_transcript_retention_policy', 'delete_after_30_days')
      .answer('cmd_get_storage_usage', () => {
        throw 'The recordings folder cannot be read.';
      });
    await showTab('privacy');
    expect(activeRows('Privacy & Storage')).toEqual([]);
    expect(section('Privacy & Storage').getByRole('alert').textContent).toBe('The recordings folder cannot be read.');
    await act(async () => audio.resolve('delete_after_transcription'));
    await flush();
    expect(activeRows('Privacy & Storage')).toEqual(['Delete after transcribed']);
    expect(activeRows('Transcript Retention')).toEqual(['Delete 30 days after the session']);
    // The "Default" tag stands on the default rows whatever is stored.
    expect(section('Privacy & Storage').getByRole('radio', { name: /^Delete after note is finalizedDefault/ })).toBeTruthy();
  });

  it('shows the storage used, and a failed policy write keeps the stored mark and says why', async () => {
    answerPrivacy();
    fake
      .answer('cmd_get_audio_retention_policy', 'delete_after_note')
      .answer('cmd_set_audio_retention_policy', () => {
        throw 'The database is locked.';
      })
      .answer('cmd_get_transcript_retention_policy', 'delete_after_finalized')
      .answer('cmd_get_storage_usage', { recordings_bytes: 1_234_567, db_bytes: 2_000_000_000 });
    await showTab('privacy');
    const storage = within(screen.getByLabelText('Storage used'));
    expect(storage.getByText('Audio recordings').nextSibling?.textContent).toBe('1 MB');
    expect(storage.getByText('Database').nextSibling?.textContent).toBe('2.0 GB');
    expect(storage.getByText('Total').nextSibling?.textContent).toBe('2.0 GB');
    fireEvent.click(section('Privacy & Storage').getByRole('radio', { name: /^Keep recordings forever/ }));
    await flush();
    expect(activeRows('Privacy & Storage')).toEqual(['Delete after note is finalizedDefault']);
    expect(section('Privacy & Storage').getByRole('alert').textContent).toBe('The database is locked.');
  });

  it.each([
    ['plain', "Your computer's password keyring isn't available, so the key that encrypts your sessions is kept in a private file that only your account on this computer can read.To keep the key in the password keyring instead, unlock the keyring (or ask whoever looks after this computer to set one up), then restart Tessarine."],
    ['protected', "The database key is protected by your system's keyring."],
  ])('says where a %s database key is kept', async (storage, text) => {
    answerPrivacy();
    fake.answer('cmd_get_key_storage', storage);
    await showTab('privacy');
    expect(screen.getByRole('region', { name: 'Encryption key' }).textContent).toBe(`Encryption key${text}`);
  });

  it('the app lock switch moves back silently when the store fails; the log shows text that is no time unchanged', async () => {
    answerPrivacy();
    await showTab('privacy');
    const lock = section('App lock').getByRole('switch');
    expect(lock.getAttribute('aria-checked')).toBe('false');
    fireEvent.click(lock);
    expect(lock.getAttribute('aria-checked')).toBe('true');
    await flush();
    expect(lock.getAttribute('aria-checked')).toBe('false');
    expect(section('App lock').queryByRole('alert')).toBeNull();
    expect(section('Network Access').getByText('not a time')).toBeTruthy();
  });

  it('turns usage events off, and diagnostics off and on with one relaunch note and the echo report', async () => {
    answerPrivacy();
    await showTab('privacy');
    const usage = section('Product Usage Events').getByRole('switch');
    expect(usage.getAttribute('aria-checked')).toBe('true');
    fireEvent.click(usage);
    await flush();
    expect(fake.argsOf('cmd_set_telemetry_enabled')).toEqual([{ enabled: false }]);
    expect(usage.getAttribute('aria-checked')).toBe('false');

    const logging = section('Diagnostics').getByRole('switch', { name: 'Toggle diagnostic logging' });
    fireEvent.click(logging);
    await flush();
    fireEvent.click(logging);
    await flush();
    expect(fake.argsOf('cmd_set_diagnostics_enabled')).toEqual([{ enabled: false }, { enabled: true }]);
    expect(section('Diagnostics').getAllByText('Quit and relaunch Tessarine for the change to take effect.')).toHaveLength(1);
    fireEvent.click(section('Diagnostics').getByRole('button', { name: 'Analyze last telehealth session for echo' }));
    await flush();
    expect(screen.getByTestId('bleed-report').textContent).toBe(bleedReportText(REPORT, 'client'));
  });
});

describe('links into the settings page', () => {
  it('the note view\'s retention notice opens the privacy tab', async () => {
    const { NoteEditor } = await import('../notes/NoteEditor');
    const { makePatient, makeSession } = await import('../test/fixtures');
    fake
      .answer('cmd_get_config', null)
      .answer('cmd_get_cpt_defaults', { individual: '90837', couples: '90847', group: '90853' })
      .answer('cmd_get_audio_retention_policy', 'delete_after_note')
      .answer('cmd_get_transcript_retention_policy', 'keep_forever')
      .answer('cmd_get_app_lock_enabled', false)
      .answer('cmd_get_storage_usage', { recordings_bytes: 0, db_bytes: 0 });
    const session = makeSession({
      id: 'link-1',
      patient_id: 'p1',
      status: 'notes-ready',
      note_format: 'soap',
      note_subjective: 'Reports poor sleep.',
      audio_path: '/rec.m4a',
      transcript: 'Therapist: Hi',
    });
    render(
      <TerminologyProvider>
        <PrivacyProvider>
          <MemoryRouter initialPath="/patients/p1">
            <Routes
              routes={[
                {
                  path: '/patients/:id',
                  render: () => (
                    <NoteEditor
                      session={session}
                      patient={makePatient({ id: 'p1', name: 'Ada Lovelace' })}
                      onUpdated={() => undefined}
                      onGeneratingChanged={() => undefined}
                      onPatientUpdated={() => undefined}
                    />
                  ),
                },
                { path: '/settings', render: () => <SettingsScreen /> },
              ]}
            />
          </MemoryRouter>
        </PrivacyProvider>
      </TerminologyProvider>,
    );
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Finalize' }));
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Change in Settings' }));
    await flush();
    expect(screen.getByRole('button', { name: 'Privacy & Security' }).getAttribute('aria-current')).toBe('page');
    expect(screen.getByRole('heading', { name: 'Privacy & Storage' })).toBeTruthy();
  });
});
