// The input device sessions record from, and whether telehealth sessions also take the far end's
// audio from the computer's output.

import { useEffect, useState } from 'react';
import { invokeCommand } from '../../api/client';
import { failureText } from '../../api/failure';
import type { AudioDevice } from '../../api/records';
import { ChoiceList, Section, Switch, SwitchRow, type Choice } from '../Section';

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
