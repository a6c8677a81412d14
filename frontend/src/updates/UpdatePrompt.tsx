// The offer of a newer Tessarine: the checks that find it, the prompt or the banner that shows
// it, and the install that replaces the application and relaunches it.

import { useCallback, useEffect, useRef, useState } from 'react';
import { invokeCommand } from '../api/client';
import { confirmDialog, restartProcess, type Update } from '../api/framework';
import { useNetwork } from '../layout/network';
import { useRecording } from '../providers/sessionPanel';
import { parseReleaseBody } from './releaseNotes';
import { UPDATE_TEXT, fillText } from './texts';
import { findUpdate, runUpdateCheck } from './updateCheck';
import './updates.css';

export const CHECK_INTERVAL_MS = 3600 * 1000;
const DISMISS_KEY = 'update-modal-dismissed:';
const PROMPT_BULLETS = 5;

export function dismissalCount(version: string): number {
  try {
    const count = Number.parseInt(window.localStorage.getItem(DISMISS_KEY + version) ?? '', 10);
    return Number.isFinite(count) && count > 0 ? count : 0;
  } catch {
    return 0;
  }
}

function countDismissal(version: string): void {
  try {
    window.localStorage.setItem(DISMISS_KEY + version, String(dismissalCount(version) + 1));
  } catch {
    // The offer only returns sooner.
  }
}

/**
 * What an install would cut short: a recording, a transcription or the note queue. Reads that
 * fail count as idle, so a broken read never blocks an update.
 */
export async function workInProgress(): Promise<string[]> {
  const [snapshot, notes] = await Promise.all([
    invokeCommand('cmd_get_activity_snapshot').catch(() => null),
    invokeCommand('cmd_recording_will_pause_note_gen').catch(() => false),
  ]);
  const work: string[] = [];
  if (snapshot?.recording) work.push(UPDATE_TEXT.busyRecording);
  if ((snapshot?.transcribing.length ?? 0) > 0) work.push(UPDATE_TEXT.busyTranscription);
  if (notes === true) work.push(UPDATE_TEXT.busyNotes);
  return work;
}

export function UpdatePrompt() {
  const network = useNetwork();
  const { panelOpen } = useRecording();
  const [update, setUpdate] = useState<Update | null>(null);
  const [installing, setInstalling] = useState(false);
  const [failed, setFailed] = useState(false);
  const [dismissed, setDismissed] = useState(false);
  const { setFetchLabel, oneTimeCheckPending, clearOneTimeCheck } = network;
  const live = useRef(true);

  const check = useCallback(
    (manual: boolean) => {
      runUpdateCheck(manual, {
        setFetchLabel: (label) => live.current && setFetchLabel(label),
        found: (found) => live.current && setUpdate(found),
      }).catch(() => undefined);
    },
    [setFetchLabel],
  );

  useEffect(() => {
    live.current = true;
    check(false);
    const timer = window.setInterval(() => check(false), CHECK_INTERVAL_MS);
    return () => {
      live.current = false;
      window.clearInterval(timer);
    };
  }, [check]);

  useEffect(() => {
    if (!oneTimeCheckPending) return;
    clearOneTimeCheck();
    check(true);
  }, [oneTimeCheckPending, clearOneTimeCheck, check]);

  // One install at a time: a second press while the first still asks about running work or
  // downloads would start a second install.
  const inFlight = useRef(false);
  const install = useCallback(async () => {
    if (!update || inFlight.current) return;
    inFlight.current = true;
    try {
      const work = await workInProgress();
      if (work.length > 0) {
        const go = await confirmDialog(fillText(UPDATE_TEXT.busyMessage, { work: work.join(', ') }), {
          title: UPDATE_TEXT.busyTitle,
          kind: 'warning',
          okLabel: UPDATE_TEXT.busyInstall,
          cancelLabel: UPDATE_TEXT.busyWait,
        }).catch(() => false);
        if (!go) return;
      }
      setInstalling(true);
      setFailed(false);
      try {
        const fresh = await findUpdate();
        if (fresh && fresh.version !== update.version) {
          setUpdate(fresh);
          setInstalling(false);
          return;
        }
        await update.downloadAndInstall();
        await restartProcess();
      } catch {
        setInstalling(false);
        setFailed(true);
      }
    } finally {
      inFlight.current = false;
    }
  }, [update]);

  const later = useCallback(() => {
    if (update) countDismissal(update.version);
    setDismissed(true);
  }, [update]);

  if (!update) return null;
  const asPrompt = !dismissed && !panelOpen && dismissalCount(update.version) < 2;

  if (!asPrompt) {
    return (
      <div className="update-banner" role="status">
        {failed ? (
          <span>{UPDATE_TEXT.failed}</span>
        ) : (
          <>
            <span>{fillText(UPDATE_TEXT.banner, { version: update.version })}</span>
            <button type="button" className="update-banner__button" disabled={installing} onClick={install}>
              {installing ? UPDATE_TEXT.installingShort : UPDATE_TEXT.installRestart}
            </button>
          </>
        )}
      </div>
    );
  }

  const notes = parseReleaseBody(update.body);
  const shown = notes.highlights.slice(0, PROMPT_BULLETS);
  const hidden = notes.highlights.length - shown.length;
  return (
    <div className="update-layer">
      <div className="update-prompt" role="dialog" aria-modal="true" aria-labelledby="update-prompt-heading">
        <p className="update-prompt__eyebrow">{UPDATE_TEXT.eyebrow}</p>
        <h2 id="update-prompt-heading" className="update-prompt__heading">
          {fillText(UPDATE_TEXT.heading, { version: update.version })}
        </h2>
        <p className="muted small">{UPDATE_TEXT.duration}</p>
        {notes.title !== null || notes.highlights.length > 0 ? (
          <div className="update-prompt__notes">
            {notes.title !== null && <p className="update-prompt__title">{notes.title}</p>}
            {shown.length > 0 && (
              <ul>
                {shown.map((line, i) => (
                  <li key={i}>{line}</li>
                ))}
              </ul>
            )}
            {hidden > 0 && <p className="muted small">{fillText(UPDATE_TEXT.more, { n: hidden })}</p>}
          </div>
        ) : null}
        <button type="button" className="button button--primary update-prompt__install" disabled={installing} onClick={install}>
          {installing ? UPDATE_TEXT.installing : UPDATE_TEXT.updateNow}
        </button>
        {!installing && (
          <button type="button" className="link-button" onClick={later}>
            {UPDATE_TEXT.later}
          </button>
        )}
        <p className="muted small">
          {failed ? UPDATE_TEXT.failed : installing ? UPDATE_TEXT.dontQuit : UPDATE_TEXT.footer}
        </p>
      </div>
    </div>
  );
}
