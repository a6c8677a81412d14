// The on-device model that writes notes, its Standard and Pro tiers, and the banner that points
// a computer without a graphics card to the faster tier.

import { useCallback, useEffect, useRef, useState } from 'react';
import { failureText } from '../api/failure';
import { formatBytes } from '../api/format';
import { modelsApi } from '../api/groups';
import type { LlamaModelStatus, NotesModelOverride, NotesModelStatus } from '../api/records';
import { dismissNotesTierHint, NOTES_TIER_HINT } from '../api/settings';
import { useBackendEvent } from '../events/hooks';
import { useNavigate } from '../router/router';
import { Section } from './Section';
import { downloadPercent, proMemoryWarning } from './rules';

type LlamaSetupProgress = { step: string; downloaded: number; total: number };

const TIER_BOX_HINT =
  'This PC has no dedicated graphics card, so notes may generate faster with the Standard model. Switch in the model setting below.';

const OVERRIDES: readonly [NotesModelOverride, string][] = [
  ['auto', "Auto — pick based on this computer's memory and graphics"],
  ['lite', 'Standard (recommended for 8 GB RAM)'],
  ['pro', 'Pro (recommended for 16 GB RAM)'],
];

/** The line over the bar while the notes model is being set up. */
export function llamaSetupProgressLine(progress: LlamaSetupProgress | null): string {
  if (!progress) return 'Starting…';
  const amount = (label: string) =>
    progress.total > 0
      ? `${label} ${formatBytes(progress.downloaded)} / ${formatBytes(progress.total)}`
      : `${label} ${formatBytes(progress.downloaded)}`;
  switch (progress.step) {
    case 'download-server':
      return amount('Downloading AI engine…');
    case 'download-model':
      return amount('Downloading model…');
    case 'verify-model':
      return 'Verifying model…';
    case 'starting':
      return 'Starting…';
    case 'ready':
      return 'Ready';
    default:
      return progress.step;
  }
}

// When the status cannot be read the card still draws, with nothing known of the device.
const UNKNOWN_STATUS: NotesModelStatus = {
  active: 'lite',
  override: 'auto',
  total_ram_gb: 0,
  ram_floor_gb: 0,
  gpu_class: '',
  pro_recommended_gb: 0,
  faster_tier_hint: false,
  pro_downloaded: false,
  lite_downloaded: false,
};

export function NotesModelSettings() {
  const [checking, setChecking] = useState(true);
  const [status, setStatus] = useState<NotesModelStatus | null>(null);
  const [files, setFiles] = useState<LlamaModelStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [downloading, setDownloading] = useState(false);
  const [progress, setProgress] = useState<LlamaSetupProgress | null>(null);
  const [hintHidden, setHintHidden] = useState(false);
  const live = useRef(true);

  const reread = useCallback(async () => {
    setChecking(true);
    try {
      const [next, nextFiles] = await Promise.all([modelsApi.getNotesModelStatus(), modelsApi.llamaModelStatus()]);
      if (!live.current) return;
      setStatus(next);
      setFiles(nextFiles);
    } catch (failure) {
      if (live.current) setError(failureText(failure));
    } finally {
      if (live.current) setChecking(false);
    }
  }, []);

  useEffect(() => {
    live.current = true;
    void reread();
    return () => {
      live.current = false;
    };
  }, [reread]);

  useBackendEvent('llama-setup-progress', (event) => {
    setProgress(event.payload);
    if (event.payload.step === 'ready') {
      setDownloading(false);
      void reread();
    }
  });

  const download = async () => {
    setError(null);
    setDownloading(true);
    try {
      await modelsApi.downloadLlamaModel();
      await reread();
    } catch (failure) {
      if (live.current) setError(failureText(failure));
    } finally {
      if (live.current) setDownloading(false);
    }
  };

  const choose = async (value: NotesModelOverride) => {
    setError(null);
    try {
      await modelsApi.setNotesModelOverride(value);
    } catch (failure) {
      setError(failureText(failure));
    }
    await reread();
  };

  const dismissHint = () => {
    setHintHidden(true);
    dismissNotesTierHint().catch(() => undefined);
  };

  const title = 'Note Generation AI Model';
  if (checking) {
    return (
      <Section title={title} text="Checking…" error={error}>
        {null}
      </Section>
    );
  }

  const shown = status ?? UNKNOWN_STATUS;
  const ram = shown.total_ram_gb.toFixed(0);
  const tierFile = shown.active === 'pro' ? shown.pro_downloaded : shown.lite_downloaded;
  const warning = proMemoryWarning(shown);

  if (status && status.active === null) {
    return (
      <Section title={title} text="Runs entirely on your device. Everything stays private — nothing is sent to any server." error={error}>
        <div className="settings-row">
          <p className="choice-row__label">
            <span className="status-dot status-dot--red" aria-hidden="true" /> Not enough memory for note generation
          </p>
          <p className="small muted">
            This device has {ram} GB of RAM. Tessarine needs at least {status.ram_floor_gb} GB to run the Note Generation AI
            Model.
          </p>
        </div>
      </Section>
    );
  }

  const percent = progress ? downloadPercent(progress.downloaded, progress.total) : 0;
  const dot = downloading ? 'status-dot status-dot--sage status-dot--pulse' : tierFile ? 'status-dot status-dot--sage' : 'status-dot status-dot--amber';
  const tierName = status === null ? '—' : shown.active === 'pro' ? `${title} — Pro` : `${title} — Standard`;

  return (
    <Section
      title={title}
      text="Runs entirely on your device. Everything stays private — nothing is sent to any server."
      error={error}
      after={
        shown.faster_tier_hint &&
        !hintHidden && (
          <div className="notice-box notice-box--cream" data-testid="notes-tier-box">
            <span>{TIER_BOX_HINT}</span>
            <button type="button" className="link-button" aria-label="Dismiss" onClick={dismissHint}>
              ✕
            </button>
          </div>
        )
      }
    >
      <div className="settings-row">
        <p className="choice-row__label">
          <span className={dot} aria-hidden="true" /> {tierName}
        </p>
        <p className="small muted">
          {shown.override === 'auto' ? `Auto-selected based on your device's ${ram} GB of RAM.` : 'You set this in Settings.'}
          {!tierFile && !downloading && ' Not yet downloaded.'}
        </p>
        {downloading && (
          <div className="model-row__progress">
            <p className="small muted mono">{llamaSetupProgressLine(progress)}</p>
            <div className={progress && progress.total > 0 ? 'progress' : 'progress progress--sweeping'}>
              <div className="progress__fill" style={progress && progress.total > 0 ? { width: `${percent}%` } : undefined} />
            </div>
          </div>
        )}
        {!downloading && !tierFile && (
          <button type="button" className="button button--primary button--small" onClick={() => void download()}>
            Download now
          </button>
        )}
      </div>
      <label className="settings-row settings-field">
        <span className="small">Model choice</span>
        <select
          className="select-input"
          value={shown.override}
          onChange={(event) => void choose(event.target.value as NotesModelOverride)}
        >
          {OVERRIDES.map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
        {warning && <span className="notice-box notice-box--amber small">{warning}</span>}
        <span className="small muted">Takes effect on the next note you generate.</span>
      </label>
      <p className="settings-row small muted">
        Standard: {files?.lite_downloaded ? 'downloaded' : 'not downloaded'} · Pro:{' '}
        {files?.pro_downloaded ? 'downloaded' : 'not downloaded'}
      </p>
      {shown.total_ram_gb > 0 && shown.total_ram_gb < 16 && (
        <div className="settings-row">
          <button type="button" className="button button--secondary button--small" disabled title="Coming soon">
            Test on sample transcript (coming soon)
          </button>
          <p className="small muted">Preview the Standard model&apos;s output on a sample transcript before switching.</p>
        </div>
      )}
    </Section>
  );
}

/** The strip across the top of the main window that points to the faster tier. */
export function NotesTierHintBanner() {
  const [shown, setShown] = useState(false);
  const navigate = useNavigate();

  useEffect(() => {
    let current = true;
    modelsApi.getNotesModelStatus().then(
      (status) => current && setShown(status.faster_tier_hint === true),
      () => current && setShown(false),
    );
    return () => {
      current = false;
    };
  }, []);

  if (!shown) return null;
  const hide = () => {
    setShown(false);
    dismissNotesTierHint().catch(() => undefined);
  };
  return (
    <div className="tier-hint-banner small" role="status">
      <span>{NOTES_TIER_HINT}</span>
      <button
        type="button"
        className="link-button tier-hint-banner__open"
        onClick={() => {
          hide();
          navigate('/settings', { state: { tab: 'notes' } });
        }}
      >
        Open Settings
      </button>
      <button type="button" className="link-button" aria-label="Dismiss" onClick={hide}>
        ✕
      </button>
    </div>
  );
}
