// The pieces of the sessions area's imports and export: the export's file name, an imported
// recording's start, and the file grant an import panel holds.

import { useEffect } from 'react';
import { initials } from '../api/format';
import { sessionsApi } from '../api/groups';
import { localDateTimeIso } from '../ui/dates';

/**
 * The proposed file name of the CSV export: the patient's name with each run of white space (and
 * any path separator) as "-". While privacy mode is on the save dialog shows the initials
 * instead, since the dialog draws the name on screen like any other view.
 */
export function csvFileName(name: string, masked: boolean): string {
  const base = masked ? initials(name) : name.trim().replace(/[\s/\\]+/gu, '-');
  return `${base || 'Session'}-sessions.csv`;
}

/** The start of an imported recording as an ISO 8601 UTC text, from a local date and time. */
export function importStart(date: string, time: string): string | null {
  return localDateTimeIso(date, time);
}

/**
 * Gives the back end's grant of `path` up when the panel holding it closes: when the path goes
 * (cancel, a success, another file chosen) or the page goes. A path the import already spent is
 * dropped without effect.
 */
export function useHeldDialogGrant(path: string | undefined) {
  useEffect(() => {
    if (!path) return;
    return () => void sessionsApi.releaseDialogGrants([path]);
  }, [path]);
}
