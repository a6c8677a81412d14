// One update check: the usage headers, the updater's answer, the strip's label and messages.

import { invokeCommand } from '../api/client';
import { failureText } from '../api/failure';
import { checkForUpdate, type Update } from '../api/framework';
import { UPDATE_TEXT, fillText } from './texts';

let installId: Promise<string> | undefined;

/** Forgets the install id kept for the page (tests start each case afresh). */
export function resetTelemetryHeaders(): void {
  installId = undefined;
}

/** The usage headers of one check; none when telemetry is off. */
export async function telemetryHeaders(): Promise<Record<string, string>> {
  const enabled = await invokeCommand('cmd_telemetry_enabled').catch(() => false);
  if (enabled !== true) return {};
  installId ??= invokeCommand('cmd_get_install_id');
  let id: string;
  try {
    id = await installId;
  } catch (failure) {
    installId = undefined;
    throw failure;
  }
  const headers: Record<string, string> = { 'X-Tessarine-Install-Id': id };
  try {
    const meta = await invokeCommand('cmd_get_ping_metadata');
    headers['X-Tessarine-Platform'] = meta.platform;
    headers['X-Tessarine-Version'] = meta.app_version;
    headers['X-Tessarine-System'] = JSON.stringify(meta.system);
  } catch {
    // Only the install id goes along.
  }
  return headers;
}

export async function findUpdate(): Promise<Update | null> {
  return checkForUpdate(await telemetryHeaders());
}

export const MIN_LABEL_MS = 1500;
export const MESSAGE_MS = 4000;

export interface CheckHooks {
  setFetchLabel(label: string | null): void;
  /** Called with the result of a successful check (null: nothing newer). */
  found(update: Update | null): void;
  sleep?(ms: number): Promise<void>;
}

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Runs one check; a manual one says in the strip what it found or that it failed. */
export async function runUpdateCheck(manual: boolean, hooks: CheckHooks): Promise<void> {
  const sleep = hooks.sleep ?? wait;
  hooks.setFetchLabel(UPDATE_TEXT.checking);
  const minimum = sleep(MIN_LABEL_MS);
  let message: string | null = null;
  try {
    const update = await findUpdate();
    hooks.found(update);
    invokeCommand('cmd_record_network_access', { service: UPDATE_TEXT.service }).catch(() => undefined);
    if (manual && !update) {
      message = await invokeCommand('cmd_get_app_version').then(
        (version) => fillText(UPDATE_TEXT.upToDateVersion, { version }),
        () => UPDATE_TEXT.upToDate,
      );
    }
  } catch (failure) {
    // A build without updates says so rather than blaming the network.
    if (manual) message = failureText(failure) === UPDATE_TEXT.updatesOff ? UPDATE_TEXT.updatesOff : UPDATE_TEXT.checkFailed;
  }
  await minimum;
  if (message === null) {
    hooks.setFetchLabel(null);
    return;
  }
  hooks.setFetchLabel(message);
  await sleep(MESSAGE_MS);
  hooks.setFetchLabel(null);
}
