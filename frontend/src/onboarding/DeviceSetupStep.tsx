// The on-device setup step: finds what is missing, asks for one choice per missing part with the
// download size in view against the free space, then hands the choices to the download page.

import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { invokeCommand } from '../api/client';
import { failureText } from '../api/failure';
import { formatBytes } from '../api/format';
import { modelsApi } from '../api/groups';
import type { NotesModelStatus, NotesModel, OnboardingStatus } from '../api/records';
import { ModelDownloadStep, DeviceSetupItemRow, SPEECH_LABELS, TIER_LABELS } from './ModelDownloadStep';
import { DeviceSetupHeader } from './DeviceSetupHeader';
import {
  chosenBytes,
  mostBytes,
  nextPage,
  notEnoughSpace,
  deviceSetupOrder,
  sizeLine,
  SPEAKER_BYTES,
  SPEECH_MODEL_BYTES,
  TIER_BYTES,
  type DeviceSetupPage,
  type SpeakerChoice,
  type SpeechModel,
} from './deviceSetup';
import './deviceSetup.css';

interface Option<V extends string> {
  value: V;
  label: string;
  size?: string;
  description: string;
  badge?: string;
  warning?: string;
}

const SPEECH_OPTIONS: Option<SpeechModel>[] = [
  {
    value: 'large-v3-turbo',
    label: SPEECH_LABELS['large-v3-turbo'],
    size: formatBytes(SPEECH_MODEL_BYTES['large-v3-turbo']),
    description: 'Best at unusual names, soft speech, and overlapping voices.',
    badge: 'Recommended',
  },
  {
    value: 'small',
    label: SPEECH_LABELS.small,
    size: formatBytes(SPEECH_MODEL_BYTES.small),
    description: 'Lower accuracy. Fine for short sessions or slower machines.',
  },
];

const SPEAKER_OPTIONS: Option<SpeakerChoice>[] = [
  {
    value: 'add',
    label: 'Add speaker separation',
    size: formatBytes(SPEAKER_BYTES),
    description: 'Improves speaker matching for in-person and couples sessions.',
    badge: 'Recommended',
  },
  {
    value: 'skip',
    label: 'Skip for now',
    description:
      'Sessions still transcribe. Labels use a simpler method you can correct by hand. Add it later from Settings.',
  },
];

const TIER_DESCRIPTIONS: Record<NotesModel, string> = {
  pro: 'Our most detailed model. Longer, more nuanced notes. Needs more memory.',
  lite: 'Fast and dependable. Concise notes in your clinical voice.',
};

const OVERVIEW_ENTRIES: Partial<Record<DeviceSetupPage, [string, string]>> = {
  transcription: ['Transcription', 'Turns your recordings into text.'],
  notes: ['Note generation', "Writes the first draft of your notes. We'll suggest the right size for this computer."],
  speakers: ['Speaker separation', 'Labels who said what. Optional.'],
};

function DeviceSetupChoiceList<V extends string>({
  title,
  subtitle,
  page,
  order,
  options,
  chosen,
  onChoose,
  buttonLabel,
  buttonDisabled,
  onContinue,
  footer,
}: {
  title: string;
  subtitle: string;
  page: DeviceSetupPage;
  order: DeviceSetupPage[];
  options: Option<V>[];
  chosen: V | null;
  onChoose(value: V): void;
  buttonLabel: string;
  buttonDisabled: boolean;
  onContinue(): void;
  footer: ReactNode;
}) {
  return (
    <section className="device-setup" aria-labelledby="device-setup-title">
      <DeviceSetupHeader title={title} subtitle={subtitle} page={page} order={order} />
      <div role="radiogroup" aria-label={title} className="device-setup-choices">
        {options.map((option) => (
          <label
            key={option.value}
            className={`device-setup-choice${chosen === option.value ? ' device-setup-choice--chosen' : ''}`}
          >
            <input
              type="radio"
              name={`setup-${page}`}
              value={option.value}
              checked={chosen === option.value}
              onChange={() => onChoose(option.value)}
            />
            <span className="device-setup-choice__body">
              <span className="device-setup-choice__top">
                <span className="device-setup-choice__label">{option.label}</span>
                {option.badge && <span className="device-setup-choice__badge">{option.badge}</span>}
                {option.size && <span className="device-setup-choice__size">{option.size}</span>}
              </span>
              <span className="device-setup-choice__description small muted">{option.description}</span>
              {option.warning && <span className="device-setup-choice__warning small">{option.warning}</span>}
            </span>
          </label>
        ))}
      </div>
      <button
        type="button"
        className="button button--primary button--wide"
        disabled={buttonDisabled}
        onClick={onContinue}
      >
        {buttonLabel}
      </button>
      {footer}
    </section>
  );
}

function DownloadSizeLine({
  chosen,
  most,
  free,
  onCheckAgain,
}: {
  chosen: number;
  most: number;
  free: number | null;
  onCheckAgain(): void;
}) {
  const short = notEnoughSpace(free, chosen);
  return (
    <p className={`small device-setup__size-line${short ? ' device-setup__size-line--short' : ' muted'}`}>
      {sizeLine(chosen, most, free)}
      {short && (
        <>
          {' '}
          <button type="button" className="link-button" onClick={onCheckAgain}>
            Check again
          </button>
        </>
      )}
    </p>
  );
}

export function DeviceSetupStep({ status, onNext }: { status: OnboardingStatus; onNext(): void }) {
  const [speech, setSpeech] = useState<SpeechModel | null>(null);
  const [tier, setTier] = useState<NotesModel | null>(null);
  const [speakers, setSpeakers] = useState<SpeakerChoice | null>(null);
  const [notesStatus, setNotesStatus] = useState<NotesModelStatus | null>(null);
  const [notesError, setNotesError] = useState<string | null>(null);
  const [notesSkipped, setNotesSkipped] = useState(false);
  const [free, setFree] = useState<number | null>(null);
  const [speakersReady, setSpeakersReady] = useState<boolean | null>(null);
  const [page, setPage] = useState<DeviceSetupPage | null>(null);
  const live = useRef(true);

  const readNotesStatus = useCallback(() => {
    setNotesError(null);
    modelsApi.getNotesModelStatus().then(
      (answer) => live.current && setNotesStatus(answer),
      (failure) => live.current && setNotesError(failureText(failure)),
    );
  }, []);

  const readFreeSpace = useCallback(() => {
    modelsApi.freeDiskSpace().then(
      (bytes) => live.current && setFree(typeof bytes === 'number' ? bytes : null),
      () => live.current && setFree(null),
    );
  }, []);

  useEffect(() => {
    live.current = true;
    readNotesStatus();
    readFreeSpace();
    (async () => {
      const supported = await invokeCommand('cmd_speakrs_supported');
      if (supported) return invokeCommand('cmd_speakrs_models_ready');
      return (await invokeCommand('cmd_sherpa_models_status')).ready === true;
    })().then(
      (ready) => live.current && setSpeakersReady(ready === true),
      () => live.current && setSpeakersReady(false),
    );
    return () => {
      live.current = false;
    };
  }, [readNotesStatus, readFreeSpace]);

  const speechPresent = status.has_whisper_model;
  const notesPresent = status.has_llama_model;
  const notesUnavailable = notesStatus !== null && notesStatus.active === null;
  const notesNeeded = !notesPresent && !notesUnavailable && !notesSkipped;
  const missing = { speech: !speechPresent, notes: !notesPresent, speakers: speakersReady === false };
  const order = deviceSetupOrder(missing);
  const choices = { speech, tier, speakers };
  const chosen = chosenBytes(choices);
  const most = mostBytes({ ...missing, notes: notesNeeded });
  const short = notEnoughSpace(free, chosen);

  useEffect(() => {
    if (page !== null || speakersReady === null) return;
    if (!notesPresent && notesStatus === null && notesError === null) return;
    setPage(order[0]);
  }, [page, speakersReady, notesPresent, notesStatus, notesError, order]);

  if (page === null) {
    return (
      <section className="device-setup" aria-labelledby="device-setup-title">
        <DeviceSetupHeader title="Checking your device…" />
      </section>
    );
  }

  const forward = () => setPage(nextPage(order, page));
  const following = nextPage(order, page);
  const choiceButton = following === 'download' ? 'Start download' : 'Continue';
  const sizeFooter = <DownloadSizeLine chosen={chosen} most={most} free={free} onCheckAgain={readFreeSpace} />;
  const ram = (notesStatus?.total_ram_gb ?? 0).toFixed(0);

  switch (page) {
    case 'overview':
      return (
        <section className="device-setup" aria-labelledby="device-setup-title">
          <DeviceSetupHeader
            title="A few quick choices"
            subtitle="Tessarine does its transcription and note writing on this computer, so nothing you record ever leaves it. That takes a one-time download."
          />
          <ol className="device-setup-overview">
            {order
              .filter((entry) => OVERVIEW_ENTRIES[entry])
              .map((entry, index) => (
                <li key={entry} className="device-setup-overview__entry">
                  <span className="device-setup-overview__number">{index + 1}</span>
                  <span>
                    <span className="device-setup-overview__title">{OVERVIEW_ENTRIES[entry]![0]}</span>
                    <span className="small muted device-setup-overview__body">{OVERVIEW_ENTRIES[entry]![1]}</span>
                  </span>
                </li>
              ))}
          </ol>
          <button type="button" className="button button--primary button--wide" onClick={forward}>
            Let's go
          </button>
          <p className="small muted device-setup__centred">
            {`Up to ${formatBytes(most)} to download`}
            {free !== null && ` · ${formatBytes(free)} free`}
            <br />
            Stuck on anything? Use Chat with us in the corner and we'll walk you through it.
          </p>
        </section>
      );
    case 'transcription':
      return (
        <DeviceSetupChoiceList<SpeechModel>
          title="Transcription"
          subtitle="How should Tessarine turn recordings into text? Runs entirely on this computer."
          page={page}
          order={order}
          options={SPEECH_OPTIONS}
          chosen={speech}
          onChoose={setSpeech}
          buttonLabel={choiceButton}
          buttonDisabled={speech === null || (following === 'download' && short)}
          onContinue={forward}
          footer={sizeFooter}
        />
      );
    case 'notes': {
      if (notesStatus === null && notesError !== null) {
        // The way on when the status cannot be read: ask again, or go on without note generation
        // (it can be added later from Settings).
        return (
          <section className="device-setup" aria-labelledby="device-setup-title">
            <DeviceSetupHeader title="Note generation" page={page} order={order} />
            <p className="device-setup__error" role="alert">
              {notesError}
            </p>
            <button type="button" className="button button--primary button--wide" onClick={readNotesStatus}>
              Try again
            </button>
            <button
              type="button"
              className="button button--secondary button--wide"
              onClick={() => {
                setNotesSkipped(true);
                setTier(null);
                forward();
              }}
            >
              Skip note generation for now
            </button>
          </section>
        );
      }
      if (notesUnavailable) {
        return (
          <section className="device-setup" aria-labelledby="device-setup-title">
            <DeviceSetupHeader
              title="Note generation"
              subtitle={`This device has ${ram} GB of RAM. Note generation needs at least ${notesStatus!.ram_floor_gb} GB. You can still record and transcribe sessions here; notes are unavailable on this device.`}
              page={page}
              order={order}
            />
            <button type="button" className="button button--primary button--wide" onClick={forward}>
              Continue
            </button>
          </section>
        );
      }
      const recommended: NotesModel = notesStatus?.active ?? 'lite';
      const tiers: NotesModel[] = recommended === 'pro' ? ['pro', 'lite'] : ['lite', 'pro'];
      const lowRam =
        notesStatus !== null && notesStatus.total_ram_gb < notesStatus.pro_recommended_gb;
      return (
        <DeviceSetupChoiceList<NotesModel>
          title="Note generation"
          subtitle="We checked this computer's memory and graphics and marked the size that fits it. Both run on your device."
          page={page}
          order={order}
          options={tiers.map((value) => ({
            value,
            label: TIER_LABELS[value],
            size: formatBytes(TIER_BYTES[value]),
            description: TIER_DESCRIPTIONS[value],
            badge: value === recommended ? 'Recommended for this computer' : undefined,
            warning:
              value === 'pro' && tier === 'pro' && lowRam
                ? `This model may run out of memory on a ${ram} GB device.`
                : undefined,
          }))}
          chosen={tier}
          onChoose={setTier}
          buttonLabel={choiceButton}
          buttonDisabled={tier === null || (following === 'download' && short)}
          onContinue={forward}
          footer={sizeFooter}
        />
      );
    }
    case 'speakers':
      return (
        <DeviceSetupChoiceList<SpeakerChoice>
          title="Speaker separation"
          subtitle="Labels who said what, therapist or client. Telehealth sessions are labeled from the call audio itself; these models improve matching for in-person and couples sessions."
          page={page}
          order={order}
          options={SPEAKER_OPTIONS}
          chosen={speakers}
          onChoose={setSpeakers}
          buttonLabel={choiceButton}
          buttonDisabled={speakers === null || (following === 'download' && short)}
          onContinue={forward}
          footer={sizeFooter}
        />
      );
    case 'download':
      return (
        <ModelDownloadStep
          speechModel={speechPresent ? null : speech}
          tier={notesNeeded ? tier : null}
          notesUnavailable={notesUnavailable}
          notesSkipped={!notesPresent && notesSkipped}
          speakerChoice={speakersReady === false ? speakers : null}
          speakerBytes={SPEAKER_BYTES}
          notEnoughSpace={short}
          onCheckSpace={readFreeSpace}
          // Its own page already says what is installed; a second "ready" page would only
          // repeat it (and call a skipped part installed).
          onDone={onNext}
        />
      );
    default:
      return (
        <section className="device-setup" aria-labelledby="device-setup-title">
          <DeviceSetupHeader
            title="Your device is ready"
            subtitle="Everything runs on this computer. Nothing you record ever leaves it."
          />
          <ul className="device-setup__rows">
            <ReadyRows notesUnavailable={notesUnavailable} />
          </ul>
          <button type="button" className="button button--primary button--wide" onClick={onNext}>
            Continue
          </button>
          <p className="small muted device-setup__footnote">Change any of these later in Settings</p>
        </section>
      );
  }
}

function ReadyRows({ notesUnavailable }: { notesUnavailable: boolean }) {
  return (
    <>
      <DeviceSetupItemRow state="ready" title="Transcription" meta="Installed" />
      {notesUnavailable ? (
        <DeviceSetupItemRow state="unavailable" title="Note generation" meta="Unavailable on this device" />
      ) : (
        <DeviceSetupItemRow state="ready" title="Note generation" meta="Installed" />
      )}
      <DeviceSetupItemRow state="ready" title="Speaker separation" meta="Installed" />
    </>
  );
}
