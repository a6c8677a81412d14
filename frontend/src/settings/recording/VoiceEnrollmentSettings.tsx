// The therapist's voice profile: the speaker models it needs, enrolling, re-enrolling and clearing.

import { useCallback, useEffect, useRef, useState } from 'react';
import { invokeCommand } from '../../api/client';
import { failureText } from '../../api/failure';
import type { EnrollmentStatus } from '../../api/records';
import { useBackendEvent } from '../../events/hooks';
import { useTerminology } from '../../providers/terminology';
import { formatLongDate, parseTimestamp } from '../../ui/dates';
import { Section, SwitchRow } from '../Section';
import { EnrollmentRecording } from './EnrollmentRecording';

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
