// The rules of the settings page that do not depend on the screen.

import { EXPORT_HEADER_FIELDS, type ExportHeaderField } from '../api/exportHeader';
import { AUTO_STOP_CHOICES as PATIENT_AUTO_STOP_CHOICES, modalityKeys, toggledModality } from '../patients/PatientSettings';
import type { BleedReport } from '../api/records';

export { modalityKeys, toggledModality };

/** The ticked header fields of a stored value: all five unless it is a JSON list. */
export function storedHeaderFields(stored: string | null | undefined): ExportHeaderField[] {
  if (!stored) return [...EXPORT_HEADER_FIELDS];
  let parsed: unknown;
  try {
    parsed = JSON.parse(stored);
  } catch {
    return [...EXPORT_HEADER_FIELDS];
  }
  if (!Array.isArray(parsed)) return [...EXPORT_HEADER_FIELDS];
  return parsed.filter((item): item is ExportHeaderField =>
    typeof item === 'string' && (EXPORT_HEADER_FIELDS as readonly string[]).includes(item),
  );
}

/** An unticked field leaves the list; a ticked one joins at its end. */
export function toggledHeaderFields(fields: readonly ExportHeaderField[], field: ExportHeaderField): ExportHeaderField[] {
  return fields.includes(field) ? fields.filter((f) => f !== field) : [...fields, field];
}

export const DENSITY_DEFAULT = 'brief';
export const QUOTES_DEFAULT = 'some';

/** A stored choice, or the default when nothing (or something unknown) is stored. */
export function storedChoice<V extends string>(stored: string | null | undefined, values: readonly V[], fallback: V): V {
  return values.includes(stored as V) ? (stored as V) : fallback;
}

export type SettingsTab = 'profile' | 'notes' | 'recording' | 'privacy' | 'account' | 'developer';
export const SETTINGS_TABS: readonly SettingsTab[] = ['profile', 'notes', 'recording', 'privacy', 'account', 'developer'];

/** The tab a navigation asked for ({tab: "notes"}), or null. */
export function requestedTab(state: unknown): SettingsTab | null {
  const tab = typeof state === 'object' && state !== null ? (state as { tab?: unknown }).tab : undefined;
  return SETTINGS_TABS.includes(tab as SettingsTab) ? (tab as SettingsTab) : null;
}

/** The tab the page opens on: the one asked for, else the profile. */
export function tabFromState(state: unknown): SettingsTab {
  return requestedTab(state) ?? 'profile';
}

/** The practice-wide auto-stop choices: a patient's own list without its "Default". */
export const AUTO_STOP_CHOICES = PATIENT_AUTO_STOP_CHOICES.filter(
  (choice): choice is readonly [number, string] => choice[0] !== null,
);

/** The stored auto-stop minutes: a whole number; anything missing, negative or not a number is off. */
export function autoStopMinutes(stored: string | null | undefined): number {
  const text = (stored ?? '').trim();
  if (!/^-?\d+$/.test(text)) return 0;
  const minutes = Number(text);
  return minutes < 0 ? 0 : minutes;
}

/** A download's share in whole per cent; nothing is known of a total of 0. */
export function downloadPercent(downloaded: number, total: number): number {
  return total > 0 ? Math.round((downloaded / total) * 100) : 0;
}

/** Speech that enrollment needs before it can be saved. */
export const ENROLLMENT_MIN_SECONDS = 25;

export function enrollmentCanSave(secondsSpoken: number): boolean {
  return secondsSpoken >= ENROLLMENT_MIN_SECONDS;
}

/** The amber warning under the model choice, or null: Pro chosen on less memory than it wants. */
export function proMemoryWarning(status: { override: string; total_ram_gb: number; pro_recommended_gb: number }): string | null {
  if (status.override !== 'pro' || !(status.total_ram_gb < status.pro_recommended_gb)) return null;
  return `Your device has ${status.total_ram_gb.toFixed(0)} GB of RAM. The Pro model may run out of memory.`;
}

/** "+0.00%" for no drift; a negative drift brings its own minus. */
export function clockDriftText(pct: number | null | undefined): string {
  if (pct == null || !Number.isFinite(pct)) return 'not measurable';
  return `${pct >= 0 ? '+' : ''}${pct.toFixed(2)}%`;
}

export type BleedReportFields = Omit<BleedReport, 'sample_rate'>;

/** The echo report as the therapist may paste it to support: numbers only. */
export function bleedReportText(report: BleedReportFields, term: string): string {
  return [
    `Audio diagnostic (no ${term} data — safe to share):`,
    `  duration: ${report.duration_sec.toFixed(0)}s`,
    `  mic level: ${report.mic_level_dbfs.toFixed(1)} dBFS`,
    `  client level: ${report.loop_level_dbfs.toFixed(1)} dBFS`,
    `  both-active: ${report.both_active_pct.toFixed(0)}%`,
    `  bleed: ${(100 * Math.abs(report.bleed_correlation)).toFixed(0)}% @ ${report.bleed_lag_ms.toFixed(0)}ms (AEC advance ${report.aec_advance_ms.toFixed(0)}ms)`,
    `  clock drift: ${clockDriftText(report.clock_drift_pct)}`,
    `  ${report.verdict}`,
  ].join('\n');
}

const STORED_UTC = /^(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2}:\d{2})$/;

/** A stored UTC time ("2026-04-05 19:07:00") in local time as "4/5/2026, 3:07 PM"; other text unchanged. */
export function networkAccessTime(text: string): string {
  const match = STORED_UTC.exec(text);
  const time = match ? Date.parse(`${match[1]}T${match[2]}Z`) : Number.NaN;
  if (Number.isNaN(time)) return text;
  return new Date(time).toLocaleString('en-US', {
    month: 'numeric',
    day: 'numeric',
    year: 'numeric',
    hour: 'numeric',
    minute: '2-digit',
  });
}
