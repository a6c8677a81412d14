// How sessions are recorded and which on-device models serve them: the input device and the
// far end of telehealth sessions, the default auto-stop, the speech models, the therapist's
// voice profile and the speaker-separation model.

import { useCallback, useEffect, useRef, useState } from 'react';
import { invokeCommand } from '../api/client';
import { failureText } from '../api/failure';
import { formatBytes, formatClock } from '../api/format';
import { modelsApi } from '../api/groups';
import type { AudioDevice, EnrollmentStatus, WhisperModelEntry } from '../api/records';
import { useBackendEvent } from '../events/hooks';
import { SPEAKER_BYTES } from '../onboarding/setup';
import { useTerminology } from '../providers/terminology';
import { formatLongDate, parseTimestamp } from '../ui/dates';
import { ChoiceList, Section, Switch, SwitchRow, type Choice } from './Section';
import { AUTO_STOP_CHOICES, autoStopMinutes, downloadPercent, ENROLLMENT_MIN_SECONDS, enrollmentCanSave } from './rules';

const DEVICE_REFRESH_MS = 5000;
const SYSTEM_DEFAULT = '\u0000system-default';

export function AudioInputSettings() {
  const [devices, setDevices] = useState<AudioDevice[]>([]);
  const [chosen, setChosen] = useState<string | null>(null);
  const [capture, setCapture] = useState(true);
  const [loaded, setLoaded] = useState(false);
  const [listOpen, setListOpen] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [captureError, setCaptureError] = useState<string | null>(null);
  const [captureBusy, setCaptureBusy] = useState(false);

  useEffect(() => {
    let current = true;
    Promise.all([
      invokeCommand('cmd_list_audio_devices'),
      invokeCommand('cmd_get_audio_device'),
      invokeCommand('cmd_get_capture_system_audio_on_telehealth'),
    ]).then(
      ([list, device, flag]) => {
        if (!current) return;
        setDevices(list);
        setChosen(device ?? null);
        setCapture(flag);
        setLoaded(true);
      },
      () => undefined,
    );
    // A device plugged in or out while the section is shown appears without reopening it.
    const refresh = () => {
      Promise.all([invokeCommand('cmd_list_audio_devices'), invokeCommand('cmd_get_audio_device')]).then(
        ([list, device]) => {
          if (!current) return;
          setDevices(list);
          setChosen(device ?? null);
        },
        () => undefined,
      );
    };
    const timer = window.setInterval(refresh, DEVICE_REFRESH_MS);
    window.addEventListener('focus', refresh);
    return () => {
      current = false;
      window.clearInterval(timer);
      window.removeEventListener('focus', refresh);
    };
  }, []);

  const defaultDevice = devices.find((device) => device.is_default);
  const inUse = loaded ? (chosen ?? defaultDevice?.name ?? 'System default') : '…';

  const choose = async (value: string) => {
    const name = value === SYSTEM_DEFAULT ? null : value;
    try {
      await invokeCommand('cmd_set_audio_device', { name });
      setChosen(name);
      setError(null);
    } catch (failure) {
      setError(failureText(failure));
    }
  };

  const toggleCapture = async () => {
    const next = !capture;
    setCaptureError(null);
    setCaptureBusy(true);
    try {
      await invokeCommand('cmd_set_capture_system_audio_on_telehealth', { enabled: next });
      setCapture(next);
    } catch (failure) {
      setCaptureError(failureText(failure));
    } finally {
      setCaptureBusy(false);
    }
  };

  const choices: Choice<string>[] = [
    { value: SYSTEM_DEFAULT, label: 'System Default', description: defaultDevice?.name ?? '' },
    ...devices.map((device) => ({
      value: device.name,
      label: device.name,
      description: device.is_default ? 'System default' : '',
    })),
  ];

  return (
    <Section
      title="Audio Input"
      text="Choose which microphone or audio device to record from."
      error={error}
      after={
        <div className="settings-card">
          <SwitchRow
            title="Capture system audio on telehealth sessions"
            text={
              <>
                When you select <strong>Telehealth</strong> before recording, Tessarine will also capture the audio coming
                out of your computer (your client&apos;s voice on a video call) and mix it into the recording. Turn this off
                if you&apos;ve already set up a virtual audio driver yourself.
              </>
            }
          >
            <Switch
              checked={capture}
              label="Toggle system audio capture for telehealth"
              disabled={!loaded || captureBusy}
              onToggle={() => void toggleCapture()}
            />
          </SwitchRow>
          {captureError && (
            <p className="settings-row small error-text" role="alert">
              {captureError}
            </p>
          )}
        </div>
      }
    >
      {!listOpen ? (
        <SwitchRow title={<span data-testid="audio-device-in-use">{inUse}</span>}>
          <button type="button" className="button button--secondary button--small" onClick={() => setListOpen(true)}>
            Change device
          </button>
        </SwitchRow>
      ) : devices.length === 0 ? (
        <p className="settings-row small muted">No audio input devices found.</p>
      ) : (
        <ChoiceList label="Audio input device" choices={choices} stored={chosen ?? SYSTEM_DEFAULT} onChoose={(v) => void choose(v)} />
      )}
    </Section>
  );
}

export function AutoStopSettings() {
  const { fill } = useTerminology();
  const [minutes, setMinutes] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let current = true;
    invokeCommand('cmd_get_config', { key: 'auto_stop_minutes' }).then(
      (stored) => current && setMinutes(autoStopMinutes(stored)),
      () => current && setMinutes(0),
    );
    return () => {
      current = false;
    };
  }, []);

  const choose = async (next: number) => {
    const before = minutes;
    setMinutes(next);
    try {
      await invokeCommand('cmd_set_config', { key: 'auto_stop_minutes', value: String(next) });
      setError(null);
    } catch (failure) {
      // The pill goes back to what is stored, so the screen never claims an auto-stop that is not set.
      setMinutes(before);
      setError(failureText(failure));
    }
  };

  return (
    <Section
      title="Auto-stop recording"
      text={fill('Stop recordings automatically after the chosen duration. Each client can override this on their {term} page.')}
      error={error}
      narrow
    >
      <div className="settings-row pill-row" role="radiogroup" aria-label="Auto-stop after">
        {AUTO_STOP_CHOICES.map(([value, label]) => (
          <button
            key={value}
            type="button"
            role="radio"
            aria-checked={minutes === value}
            className={minutes === value ? 'pill is-selected' : 'pill'}
            disabled={minutes === null}
            onClick={() => void choose(value)}
          >
            {label}
          </button>
        ))}
      </div>
    </Section>
  );
}

type DownloadProgress = { filename: string; downloaded: number; total: number };

export function WhisperModelRow({
  entry,
  downloading,
  progress,
  onDownload,
  onUse,
  onDelete,
}: {
  entry: WhisperModelEntry;
  downloading: boolean;
  progress: DownloadProgress | null;
  onDownload(): void;
  onUse(): void;
  onDelete(): void;
}) {
  const percent = progress ? downloadPercent(progress.downloaded, progress.total) : 0;
  return (
    <div className="settings-row settings-row--split" data-model={entry.name}>
      <div className="model-row">
        <span className={entry.active ? 'model-row__mark is-active' : 'model-row__mark'} aria-hidden="true" />
        <div>
          <p className="choice-row__label">
            {entry.name.charAt(0).toUpperCase() + entry.name.slice(1)} <span className="small muted">{formatBytes(entry.size_bytes)}</span>{' '}
            {entry.active && <span className="tag tag--small tag--sage">Active</span>}
          </p>
          <p className="small muted">{entry.description}</p>
          {downloading &&
            (progress ? (
              <div className="model-row__progress">
                <div className="progress" style={{ width: '12rem' }}>
                  <div className="progress__fill" style={{ width: `${percent}%` }} />
                </div>
                <p className="small muted mono">
                  {formatBytes(progress.downloaded)} / {formatBytes(progress.total)} · {percent}%
                </p>
              </div>
            ) : (
              <p className="small muted">Connecting…</p>
            ))}
        </div>
      </div>
      <div className="inline-actions">
        {!entry.installed && !downloading && (
          <button type="button" className="button button--secondary button--small" onClick={onDownload}>
            Download
          </button>
        )}
        {downloading && <span className="small muted">Downloading…</span>}
        {entry.installed && !entry.active && (
          <button type="button" className="button button--secondary button--small" onClick={onUse}>
            Use
          </button>
        )}
        {entry.installed && (
          <button type="button" className="link-button link-button--danger small" onClick={onDelete}>
            Delete
          </button>
        )}
      </div>
    </div>
  );
}

export function TranscriptionModelSettings() {
  const [catalog, setCatalog] = useState<WhisperModelEntry[] | null>(null);
  const [downloading, setDownloading] = useState<string | null>(null);
  const [progress, setProgress] = useState<DownloadProgress | null>(null);
  const [error, setError] = useState<string | null>(null);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    modelsApi.catalog().then(
      (entries) => live.current && setCatalog(entries),
      (failure) => live.current && setError(failureText(failure)),
    );
    return () => {
      live.current = false;
    };
  }, []);

  useBackendEvent('whisper-download-progress', (event) => setProgress(event.payload));

  const download = async (name: string) => {
    setDownloading(name);
    setProgress(null);
    setError(null);
    try {
      const installed = await modelsApi.download(name);
      // The back end makes a fresh download the active model.
      if (live.current) {
        setCatalog((entries) =>
          (entries ?? []).map((entry) => (entry.name === name ? installed : { ...entry, active: false })),
        );
      }
    } catch (failure) {
      if (live.current) setError(failureText(failure));
    } finally {
      if (live.current) {
        setDownloading(null);
        setProgress(null);
      }
    }
  };

  const use = async (entry: WhisperModelEntry) => {
    if (!entry.installed_path) return;
    try {
      await modelsApi.setActiveWhisper(entry.installed_path);
      setCatalog((entries) => (entries ?? []).map((e) => ({ ...e, active: e.name === entry.name })));
      setError(null);
    } catch (failure) {
      setError(failureText(failure));
    }
  };

  const remove = async (entry: WhisperModelEntry) => {
    if (!entry.installed_path) return;
    try {
      await modelsApi.deleteWhisper(entry.installed_path);
      setCatalog((entries) =>
        (entries ?? []).map((e) =>
          e.name === entry.name ? { ...e, installed: false, installed_path: null, active: false } : e,
        ),
      );
      setError(null);
    } catch (failure) {
      setError(failureText(failure));
    }
  };

  return (
    <Section
      title="Transcription"
      text="Transcription models run on-device. Larger models are more accurate but slower."
      error={error}
    >
      {catalog === null ? (
        <p className="settings-row small muted">Loading…</p>
      ) : (
        catalog.map((entry) => (
          <WhisperModelRow
            key={entry.name}
            entry={entry}
            downloading={downloading === entry.name}
            progress={downloading === entry.name ? progress : null}
            onDownload={() => void download(entry.name)}
            onUse={() => void use(entry)}
            onDelete={() => void remove(entry)}
          />
        ))
      )}
    </Section>
  );
}

const ENROLLMENT_SCRIPT =
  "Hi — this is a quick voice setup so Tessarine can recognize me during sessions. I'll just talk for a little while in my normal voice, the way I'd speak with a client. Today's a fairly ordinary day — a few sessions back to back, and I'm looking forward to a quiet coffee in between. I'm not trying to sound formal or careful; I just want it to sound like me, relaxed and natural, the way I really talk.";
const ENROLLMENT_FREE_PROMPT =
  "Talk naturally for about 25–30 seconds, as if describing your day to a colleague — what you did this morning, what's on your schedule, and what you're looking forward to. Use your normal session voice; there are no right answers.";

/** The card shown while the therapist's voice is being captured. */
export function EnrollmentRecording({
  seconds,
  level,
  mode,
  onMode,
  onSave,
  onCancel,
}: {
  seconds: number;
  level: number;
  mode: 'script' | 'free';
  onMode(mode: 'script' | 'free'): void;
  onSave(): void;
  onCancel(): void;
}) {
  const canSave = enrollmentCanSave(seconds);
  return (
    <div className="settings-row enrollment">
      <div className="settings-row--split enrollment__head">
        <p className="choice-row__label">
          {mode === 'script' ? 'Read this aloud in your natural voice' : 'Talk naturally — about 25–30 seconds'}
        </p>
        <span className="mono accent enrollment__timer">{formatClock(seconds)}</span>
      </div>
      <div className="switch" role="group" aria-label="Enrollment mode">
        {(['script', 'free'] as const).map((m) => (
          <button
            key={m}
            type="button"
            className={m === mode ? 'switch__option is-selected' : 'switch__option'}
            aria-pressed={m === mode}
            onClick={() => onMode(m)}
          >
            {m === 'script' ? 'Read a script' : 'Speak freely'}
          </button>
        ))}
      </div>
      {mode === 'script' ? (
        <p className="enrollment__script">{ENROLLMENT_SCRIPT}</p>
      ) : (
        <p className="enrollment__prompt small">{ENROLLMENT_FREE_PROMPT}</p>
      )}
      <div className="enrollment__level" aria-hidden="true">
        <div className="enrollment__level-fill" style={{ width: `${Math.min(100, Math.max(0, Math.round(level * 100)))}%` }} />
      </div>
      <div className="settings-row--split">
        <div className="inline-actions">
          <button type="button" className="button button--primary button--small" disabled={!canSave} onClick={onSave}>
            Stop &amp; Save
          </button>
          <button type="button" className="button button--secondary button--small" onClick={onCancel}>
            Cancel
          </button>
        </div>
        {!canSave && <span className="small muted">Keep speaking… {ENROLLMENT_MIN_SECONDS - seconds}s</span>}
      </div>
      <p className="small muted enrollment__note">
        Use the mic and room you actually use for sessions, about an arm&apos;s length away. Speak continuously in your normal
        voice — a quiet room is best, but a little background is fine. Re-record this if you later switch to a different mic
        or room.
      </p>
    </div>
  );
}

export function VoiceEnrollmentSettings() {
  const { fill } = useTerminology();
  const [status, setStatus] = useState<EnrollmentStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [downloading, setDownloading] = useState(false);
  const [recording, setRecording] = useState(false);
  const [seconds, setSeconds] = useState(0);
  const [level, setLevel] = useState(0);
  const [mode, setMode] = useState<'script' | 'free'>('script');
  const live = useRef(true);
  const capturing = useRef(false);

  const readStatus = useCallback(async () => {
    const next = await invokeCommand('cmd_get_enrollment_status');
    if (live.current) setStatus(next);
  }, []);

  useEffect(() => {
    live.current = true;
    readStatus().catch((failure) => live.current && setError(failureText(failure)));
    return () => {
      live.current = false;
      // A capture left running would keep the microphone open and refuse the next start.
      if (capturing.current) {
        capturing.current = false;
        invokeCommand('cmd_cancel_enrollment_recording').catch(() => undefined);
      }
    };
  }, [readStatus]);

  useEffect(() => {
    if (!recording) return;
    const timer = window.setInterval(() => setSeconds((s) => s + 1), 1000);
    return () => window.clearInterval(timer);
  }, [recording]);

  useBackendEvent('enrollment-level', (event) => {
    if (capturing.current) setLevel(event.payload);
  });

  const leaveRecording = () => {
    capturing.current = false;
    setRecording(false);
    setSeconds(0);
    setLevel(0);
  };

  const start = async () => {
    setError(null);
    try {
      await invokeCommand('cmd_start_enrollment_recording');
      capturing.current = true;
      if (!live.current) {
        // The section went away while the start was under way.
        capturing.current = false;
        invokeCommand('cmd_cancel_enrollment_recording').catch(() => undefined);
        return;
      }
      setSeconds(0);
      setLevel(0);
      setRecording(true);
    } catch (failure) {
      setError(failureText(failure));
    }
  };

  const save = async () => {
    capturing.current = false;
    try {
      const next = await invokeCommand('cmd_stop_and_save_enrollment');
      if (live.current) setStatus(next);
    } catch (failure) {
      if (live.current) setError(failureText(failure));
    } finally {
      if (live.current) leaveRecording();
    }
  };

  const cancel = () => {
    capturing.current = false;
    invokeCommand('cmd_cancel_enrollment_recording').catch(() => undefined);
    leaveRecording();
  };

  const downloadModels = async () => {
    setDownloading(true);
    setError(null);
    try {
      await invokeCommand('cmd_download_sherpa_models');
      await readStatus();
    } catch (failure) {
      if (live.current) setError(failureText(failure));
    } finally {
      if (live.current) setDownloading(false);
    }
  };

  const clear = async () => {
    setError(null);
    try {
      await invokeCommand('cmd_clear_enrollment');
      await readStatus();
    } catch (failure) {
      setError(failureText(failure));
    }
  };

  let body;
  if (status === null) {
    body = <p className="settings-row small muted">Loading…</p>;
  } else if (recording) {
    body = (
      <EnrollmentRecording
        seconds={seconds}
        level={level}
        mode={mode}
        onMode={setMode}
        onSave={() => void save()}
        onCancel={cancel}
      />
    );
  } else if (!status.models_ready) {
    body = (
      <SwitchRow
        title="Speaker identification models"
        text={fill('Download ~32 MB of on-device models to enable therapist / {term} voice attribution.')}
      >
        <button type="button" className="button button--secondary button--small" disabled={downloading} onClick={() => void downloadModels()}>
          {downloading ? 'Downloading…' : 'Download'}
        </button>
      </SwitchRow>
    );
  } else if (!status.enrolled) {
    body = (
      <SwitchRow title="No voice profile enrolled" text="Record 30+ seconds of your voice to identify yourself in session transcripts.">
        <button type="button" className="button button--primary button--small" onClick={() => void start()}>
          Enroll
        </button>
      </SwitchRow>
    );
  } else {
    const created = parseTimestamp(status.created_at);
    body = (
      <SwitchRow
        title={
          <>
            <span className="status-dot status-dot--sage" aria-hidden="true" /> Enrolled as {status.label || 'Therapist'}
          </>
        }
        text={created ? `Enrolled ${formatLongDate(created)}` : undefined}
      >
        <div className="inline-actions">
          <button type="button" className="button button--secondary button--small" onClick={() => void start()}>
            Re-enroll
          </button>
          <button type="button" className="link-button link-button--danger small" onClick={() => void clear()}>
            Clear
          </button>
        </div>
      </SwitchRow>
    );
  }

  return (
    <Section
      title="Voice Enrollment"
      text="Enroll your voice so Tessarine can identify you as the therapist in transcripts. Your voice profile is stored locally and never leaves your device."
      error={error}
    >
      {body}
    </Section>
  );
}

export function SpeakerSeparationSettings() {
  // null while checking. `standard`: the speaker models every platform has, which are all that
  // label speakers where the high-accuracy model is not offered; the onboarding installs them.
  const [state, setState] = useState<{ supported: boolean; ready: boolean; standard: boolean } | null>(null);
  const [downloading, setDownloading] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let current = true;
    const asked = (name: 'cmd_speakrs_supported' | 'cmd_speakrs_models_ready') =>
      invokeCommand(name).then(
        (answer) => answer === true,
        () => false,
      );
    const standard = invokeCommand('cmd_sherpa_models_status').then(
      (answer) => answer?.ready === true,
      () => false,
    );
    void Promise.all([asked('cmd_speakrs_supported'), asked('cmd_speakrs_models_ready'), standard]).then(
      ([supported, ready, standardReady]) => {
        if (current) setState({ supported, ready, standard: standardReady });
      },
    );
    return () => {
      current = false;
    };
  }, []);

  const download = async () => {
    setError(null);
    setDownloading(true);
    try {
      await invokeCommand('cmd_download_sherpa_models');
      if (state?.supported === false) {
        setState({ supported: false, ready: false, standard: true });
        return;
      }
      await invokeCommand('cmd_download_speakrs_models');
      setState({ supported: true, ready: true, standard: true });
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      setDownloading(false);
    }
  };

  // Where the high-accuracy model is not offered, the section speaks of the models that do the
  // work here, as the onboarding does, so that the two never contradict each other.
  const standardOnly = state?.supported === false;
  const ready = standardOnly ? state.standard : state?.ready === true;
  let line = 'Checking…';
  if (state && ready) line = 'Installed and active for new sessions.';
  else if (state) line = 'Not downloaded — speaker labels use the lower-accuracy fallback.';

  return (
    <Section
      title={standardOnly ? 'Speaker separation' : 'High-accuracy speaker separation'}
      text={
        standardOnly
          ? `Labels who said what — Therapist vs. client(s) — on individual sessions as well as couples, all on your device. About ${formatBytes(SPEAKER_BYTES)}.`
          : 'Labels who said what — Therapist vs. client(s) — far more accurately than the built-in method, on individual sessions as well as couples. Runs automatically once installed, all on your device. About 370 MB.'
      }
      error={error}
    >
      <SwitchRow title="Speaker-separation model" text={line}>
        {state && ready ? (
          <span className="tag tag--small tag--green">Ready ✓</span>
        ) : (
          <button
            type="button"
            className="button button--secondary button--small"
            disabled={state === null || downloading}
            onClick={() => void download()}
          >
            {downloading ? 'Downloading…' : `Download (${standardOnly ? formatBytes(SPEAKER_BYTES) : '370 MB'})`}
          </button>
        )}
      </SwitchRow>
      {downloading && (
        <div className="settings-row">
          <div className="progress progress--sweeping">
            <div className="progress__fill" />
          </div>
          <p className="small muted">Preparing download…</p>
        </div>
      )}
    </Section>
  );
}
