// The download page of the on-device setup: the chosen parts are fetched one after another, each
// row showing its state, and a failure stops the chain at that row until "Retry" resumes there or
// "Skip for now" passes the part over (it can be set up later in Settings) and the chain goes on.

import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { failureText } from '../api/failure';
import { formatBytes } from '../api/format';
import { invokeCommand } from '../api/client';
import { modelsApi } from '../api/groups';
import type { NotesModel } from '../api/records';
import { Subscriptions } from '../events/backend';
import { AlertIcon, ClockIcon, DashIcon, SpinnerIcon, TickIcon } from '../ui/icons';
import {
  progressLine,
  progressPercent,
  sampleSpeed,
  SPEECH_MODEL_BYTES,
  TIER_BYTES,
  type Progress,
  type Sample,
  type SpeakerChoice,
  type Speed,
  type SpeechModel,
} from './deviceSetup';
import { DeviceSetupHeader } from './DeviceSetupHeader';

export type ItemState = 'waiting' | 'downloading' | 'ready' | 'error' | 'skipped' | 'unavailable';
export type ItemKey = 'whisper' | 'notes' | 'speakers';

interface Item {
  state: ItemState;
  error: string | null;
}

export const SPEECH_LABELS: Record<SpeechModel, string> = {
  'large-v3-turbo': 'More accurate',
  small: 'Faster, smaller',
};
export const TIER_LABELS: Record<NotesModel, string> = { pro: 'Pro', lite: 'Standard' };

const TITLES: Record<ItemKey, string> = {
  whisper: 'Transcription',
  notes: 'Note generation',
  speakers: 'Speaker separation',
};
const READY_TITLE = 'Your device is ready';
const SKIP_HINT = 'Retry, or skip it for now and set it up later in Settings.';
const READY_SUBTITLE = 'Everything runs on this computer. Nothing you record ever leaves it.';

export interface ModelDownloadProps {
  speechModel: SpeechModel | null;
  tier: NotesModel | null;
  notesUnavailable: boolean;
  /** Note generation was passed over because its status could not be read. */
  notesSkipped?: boolean;
  speakerChoice: SpeakerChoice | null;
  speakerBytes: number;
  notEnoughSpace: boolean;
  /** Re-reads the free space; offered while there is not enough of it. */
  onCheckSpace?(): void;
  onDone(): void;
}

function entryStates(props: ModelDownloadProps): Record<ItemKey, ItemState> {
  return {
    whisper: props.speechModel ? 'waiting' : 'ready',
    notes: props.notesUnavailable
      ? 'unavailable'
      : props.tier
        ? 'waiting'
        : props.notesSkipped
          ? 'skipped'
          : 'ready',
    speakers: props.speakerChoice === 'add' ? 'waiting' : props.speakerChoice === 'skip' ? 'skipped' : 'ready',
  };
}

const KEYS: ItemKey[] = ['whisper', 'notes', 'speakers'];

export function isFinished(items: Record<ItemKey, { state: ItemState }>): boolean {
  return (
    ['ready', 'skipped'].includes(items.whisper.state) &&
    ['ready', 'unavailable', 'skipped'].includes(items.notes.state) &&
    ['ready', 'skipped'].includes(items.speakers.state)
  );
}

export function ModelDownloadStep(props: ModelDownloadProps) {
  const [entry] = useState(() => entryStates(props));
  const [items, setItems] = useState<Record<ItemKey, Item>>(() => ({
    whisper: { state: entry.whisper, error: null },
    notes: { state: entry.notes, error: null },
    speakers: { state: entry.speakers, error: null },
  }));
  const itemsRef = useRef(items);
  const [progress, setProgress] = useState<Progress | null>(null);
  const [speed, setSpeed] = useState<Speed | null>(null);
  const sample = useRef<Sample | null>(null);
  const [retries, setRetries] = useState(0);
  const running = useRef(false);
  const live = useRef<Subscriptions | null>(null);
  const mounted = useRef(true);

  const setItem = useCallback((key: ItemKey, item: Item) => {
    if (!mounted.current) return;
    itemsRef.current = { ...itemsRef.current, [key]: item };
    setItems(itemsRef.current);
  }, []);

  const clearProgress = useCallback(() => {
    sample.current = null;
    if (!mounted.current) return;
    setProgress(null);
    setSpeed(null);
  }, []);

  const feed = useCallback((next: Progress) => {
    if (!mounted.current) return;
    setProgress(next);
    const fed = sampleSpeed(sample.current, Date.now(), next.downloaded, next.total);
    sample.current = fed.sample;
    if (fed.speed) setSpeed(fed.speed);
  }, []);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      live.current?.close();
    };
  }, []);

  const { speechModel, tier, speakerChoice, notEnoughSpace } = props;

  useEffect(() => {
    if (running.current || notEnoughSpace) return;
    running.current = true;

    // One download: its row goes to "downloading", then "ready" or "error"; false stops the chain.
    const step = async (
      key: ItemKey,
      listen: (subscriptions: Subscriptions) => void,
      run: () => Promise<unknown>,
    ): Promise<boolean> => {
      if (!['waiting', 'error'].includes(itemsRef.current[key].state)) return true;
      setItem(key, { state: 'downloading', error: null });
      clearProgress();
      const subscriptions = new Subscriptions();
      live.current = subscriptions;
      listen(subscriptions);
      try {
        await subscriptions.ready();
        await run();
        setItem(key, { state: 'ready', error: null });
        return true;
      } catch (failure) {
        setItem(key, { state: 'error', error: failureText(failure) });
        return false;
      } finally {
        subscriptions.close();
        live.current = null;
      }
    };

    void (async () => {
      try {
        if (speechModel) {
          const ok = await step(
            'whisper',
            (s) =>
              s.listen('whisper-download-progress', ({ payload }) =>
                feed({ downloaded: Number(payload?.downloaded) || 0, total: Number(payload?.total) || 0 }),
              ),
            () => modelsApi.download(speechModel),
          );
          if (!ok) return;
        }
        if (tier) {
          const ok = await step(
            'notes',
            (s) =>
              s.listen('llama-setup-progress', ({ payload }) => {
                const label =
                  payload?.step === 'download-server'
                    ? 'Downloading runtime'
                    : payload?.step === 'verify-model'
                      ? 'Verifying model'
                      : undefined;
                feed({ downloaded: Number(payload?.downloaded) || 0, total: Number(payload?.total) || 0, label });
              }),
            async () => {
              await modelsApi.setNotesModelOverride(tier);
              await modelsApi.downloadLlamaModel(tier);
            },
          );
          if (!ok) return;
        }
        if (speakerChoice === 'add') {
          await step('speakers', () => undefined, () => invokeCommand('cmd_download_sherpa_models'));
        }
      } finally {
        running.current = false;
        clearProgress();
      }
    })();
  }, [retries, notEnoughSpace, speechModel, tier, speakerChoice, setItem, clearProgress, feed]);

  const anyDownloading = KEYS.some((key) => items[key].state === 'downloading');
  const finished = isFinished(items);
  const waitingAtEntry = KEYS.filter((key) => entry[key] === 'waiting').length;
  const base: Record<ItemKey, string> = {
    whisper: speechModel ? `${SPEECH_LABELS[speechModel]} · ${formatBytes(SPEECH_MODEL_BYTES[speechModel])}` : 'Installed',
    notes: props.notesUnavailable
      ? 'Unavailable on this device'
      : tier
        ? `${TIER_LABELS[tier]} · ${formatBytes(TIER_BYTES[tier])}`
        : props.notesSkipped
          ? 'Skipped'
          : 'Installed',
    speakers: speakerChoice === 'add' ? formatBytes(props.speakerBytes) : speakerChoice === 'skip' ? 'Skipped' : 'Installed',
  };
  const meta = (key: ItemKey): string => {
    const { state, error } = items[key];
    switch (state) {
      case 'downloading':
        return `${base[key]} · Downloading`;
      case 'waiting':
        return `${base[key]} · Waiting`;
      case 'error':
        return error || 'Download failed';
      case 'ready':
        return entry[key] === 'ready' ? base[key] : `${base[key]} · Ready`;
      case 'skipped':
        // A part skipped after a failed download says so rather than showing its size.
        return 'Skipped';
      default:
        return base[key];
    }
  };
  const shown = KEYS.filter((key) => items[key].state !== 'ready' || entry[key] !== 'ready');
  const subtitle = finished
    ? READY_SUBTITLE
    : waitingAtEntry === 1
      ? 'One download. You can leave this screen open and come back.'
      : `${waitingAtEntry} downloads, one after another. You can leave this screen open and come back.`;
  const transcriptionAndNotesDone =
    ['ready', 'skipped'].includes(items.whisper.state) &&
    ['ready', 'unavailable', 'skipped'].includes(items.notes.state);

  return (
    <section className="device-setup" aria-labelledby="device-setup-title">
      <DeviceSetupHeader title={finished ? READY_TITLE : 'Setting up your device'} subtitle={subtitle} />
      <ul className="device-setup__rows">
        {shown.map((key) => (
          <DeviceSetupItemRow
            key={key}
            state={items[key].state}
            title={TITLES[key]}
            meta={meta(key)}
            actions={
              items[key].state === 'error' ? (
                <>
                  <button
                    type="button"
                    className="button button--secondary button--small"
                    disabled={anyDownloading}
                    onClick={() => {
                      setItem(key, { state: 'skipped', error: null });
                      // The parts after it were waiting on this one: they start now.
                      setRetries((n) => n + 1);
                    }}
                  >
                    Skip for now
                  </button>
                  <button
                    type="button"
                    className="button button--primary button--small"
                    disabled={anyDownloading}
                    onClick={() => setRetries((n) => n + 1)}
                  >
                    Retry
                  </button>
                </>
              ) : null
            }
          >
            {items[key].state === 'error' && (
              <p className="device-setup-row__hint small">{SKIP_HINT}</p>
            )}
            {items[key].state === 'downloading' && (
              <div className="device-setup__progress">
                <div
                  className="device-setup__bar"
                  role="progressbar"
                  aria-label={TITLES[key]}
                  aria-valuemin={0}
                  aria-valuemax={100}
                  aria-valuenow={progressPercent(progress)}
                >
                  <div className="device-setup__bar-fill" style={{ width: `${progressPercent(progress)}%` }} />
                </div>
                <p className="small muted tabular">{progressLine(progress, speed)}</p>
              </div>
            )}
          </DeviceSetupItemRow>
        ))}
      </ul>
      {notEnoughSpace && (
        <div className="device-setup__error" role="alert">
          <p>Not enough free disk space to start. Free some space, then check again.</p>
          {props.onCheckSpace && (
            <button type="button" className="button button--secondary button--small" onClick={props.onCheckSpace}>
              Check again
            </button>
          )}
        </div>
      )}
      <button
        type="button"
        className="button button--primary button--wide"
        disabled={!finished}
        onClick={props.onDone}
      >
        Continue
      </button>
      <p className="small muted device-setup__footnote">
        {finished
          ? 'Change any of these later in Settings'
          : transcriptionAndNotesDone
            ? 'Finish or skip speaker separation to continue'
            : 'Continue becomes available once the required downloads finish'}
      </p>
    </section>
  );
}

const ROW_ICONS: Record<ItemState, ReactNode> = {
  ready: <TickIcon />,
  downloading: <SpinnerIcon />,
  error: <AlertIcon />,
  waiting: <ClockIcon />,
  skipped: <DashIcon />,
  unavailable: <DashIcon />,
};

export function DeviceSetupItemRow({
  state,
  title,
  meta,
  actions,
  children,
}: {
  state: ItemState;
  title: string;
  meta: string;
  actions?: ReactNode;
  children?: ReactNode;
}) {
  return (
    <li className={`device-setup-row device-setup-row--${state}`} data-state={state}>
      <span className="device-setup-row__icon">{ROW_ICONS[state]}</span>
      <div className="device-setup-row__text">
        <p className="device-setup-row__title">{title}</p>
        <p className="device-setup-row__meta small">{meta}</p>
        {children}
      </div>
      {actions && <div className="device-setup-row__actions">{actions}</div>}
    </li>
  );
}
