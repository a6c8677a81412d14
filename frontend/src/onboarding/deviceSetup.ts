// The arithmetic of the on-device setup: what is missing, in which order it is asked for, how
// much it downloads against the free space, and how a running download's progress reads.

import { formatBytes } from '../api/format';
import type { NotesModel } from '../api/records';

export type SpeechModel = 'large-v3-turbo' | 'small';
export type SpeakerChoice = 'add' | 'skip';
export type DeviceSetupPage = 'overview' | 'transcription' | 'notes' | 'speakers' | 'download' | 'ready';

export const SPEECH_MODEL_BYTES: Record<SpeechModel, number> = {
  'large-v3-turbo': 1_624_555_275,
  small: 466_000_000,
};
export const TIER_BYTES: Record<NotesModel, number> = {
  pro: 4_977_169_088,
  lite: 3_462_677_760,
};
export const SPEAKER_BYTES = 30_000_000;
/** Room left over after the download, so the disk is not filled to the last byte. */
export const HEADROOM_BYTES = 1_500_000_000;
export const SPEED_SAMPLE_MS = 250;

export interface Missing {
  speech: boolean;
  notes: boolean;
  /** Only true once the speaker check has answered that the models are not there. */
  speakers: boolean;
}

/** The pages in the order they are shown; with nothing missing only the closing page. */
export function deviceSetupOrder(missing: Missing): DeviceSetupPage[] {
  const choices: DeviceSetupPage[] = [];
  if (missing.speech) choices.push('transcription');
  if (missing.notes) choices.push('notes');
  if (missing.speakers) choices.push('speakers');
  return choices.length === 0 ? ['ready'] : ['overview', ...choices, 'download'];
}

/** The page after `page` in the order, or the closing page when none follows. */
export function nextPage(order: DeviceSetupPage[], page: DeviceSetupPage): DeviceSetupPage {
  const at = order.indexOf(page);
  return at >= 0 && at + 1 < order.length ? order[at + 1] : 'ready';
}

export interface Choices {
  speech: SpeechModel | null;
  tier: NotesModel | null;
  speakers: SpeakerChoice | null;
}

export function chosenBytes(choices: Choices): number {
  return (
    (choices.speech ? SPEECH_MODEL_BYTES[choices.speech] : 0) +
    (choices.tier ? TIER_BYTES[choices.tier] : 0) +
    (choices.speakers === 'add' ? SPEAKER_BYTES : 0)
  );
}

/** The largest download the missing parts could need, for the overview's line. */
export function mostBytes(missing: Missing): number {
  return (
    (missing.speech ? SPEECH_MODEL_BYTES['large-v3-turbo'] : 0) +
    (missing.notes ? TIER_BYTES.pro : 0) +
    (missing.speakers ? SPEAKER_BYTES : 0)
  );
}

/** Unread free space never blocks: the back end still refuses a download that does not fit. */
export function notEnoughSpace(free: number | null, chosen: number): boolean {
  return free !== null && free < chosen + HEADROOM_BYTES;
}

export function sizeLine(chosen: number, most: number, free: number | null): string {
  if (notEnoughSpace(free, chosen)) {
    return `Not enough space: ${formatBytes(free ?? 0)} free, about ${formatBytes(chosen + HEADROOM_BYTES)} needed.`;
  }
  const amount = chosen > 0 ? `About ${formatBytes(chosen)} to download` : `Up to ${formatBytes(most)} to download`;
  return free === null ? amount : `${amount} · ${formatBytes(free)} free`;
}

export function formatRemaining(seconds: number): string {
  if (seconds < 60) return '<1 min';
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${minutes} min`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest === 0 ? `${hours} hr` : `${hours} hr ${rest} min`;
}

export interface Sample {
  time: number;
  bytes: number;
}
export interface Speed {
  bytesPerSecond: number;
  secondsLeft: number;
}

/**
 * Feeds one progress payload to the sampler. The speed is measured over at least 250 ms, so a
 * burst of payloads close together does not read as an absurd rate.
 */
export function sampleSpeed(
  sample: Sample | null,
  time: number,
  bytes: number,
  total: number,
): { sample: Sample; speed: Speed | null } {
  if (!sample) return { sample: { time, bytes }, speed: null };
  if (time - sample.time < SPEED_SAMPLE_MS || bytes <= sample.bytes) return { sample, speed: null };
  const bytesPerSecond = (bytes - sample.bytes) / ((time - sample.time) / 1000);
  const secondsLeft = bytesPerSecond > 0 ? Math.round(Math.max(0, total - bytes) / bytesPerSecond) : 0;
  return { sample: { time, bytes }, speed: { bytesPerSecond, secondsLeft } };
}

export interface Progress {
  downloaded: number;
  total: number;
  label?: string;
}

export function progressPercent(progress: Progress | null): number {
  return progress && progress.total > 0 ? Math.round((progress.downloaded / progress.total) * 100) : 0;
}

export function progressLine(progress: Progress | null, speed: Speed | null): string {
  const percent = progressPercent(progress);
  if (progress?.label) return `${progress.label}… ${percent}%`;
  if (!progress || !(progress.total > 0)) return 'Starting download…';
  let line = `${formatBytes(progress.downloaded)} of ${formatBytes(progress.total)} · ${percent}%`;
  if (speed) {
    line += ` · ${formatBytes(Math.round(speed.bytesPerSecond))}/s`;
    if (speed.secondsLeft > 0) line += ` · about ${formatRemaining(speed.secondsLeft)} remaining`;
  }
  return line;
}
