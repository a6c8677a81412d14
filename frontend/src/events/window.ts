// Window-level events: one view tells the others that it changed a record, so lists, badges and
// pages elsewhere follow. They stay inside the page and never reach the back end.

import type { Patient, Session } from '../api/records';

export interface WindowEvents {
  'session-recorded': Session;
  'session-updated': Session;
  'session-finalized': Session;
  'session-deleted': { session_id: string };
  'patient-updated': Patient;
  'patient-note-prompt-changed': { patientId: string; prompt: string };
  'patient-archived': string;
  'patient-unarchived': string;
  'patient-deleted': string;
  'profile-updated': undefined;
  'offices-updated': undefined;
  'notes-kept': Session;
}

export type WindowEventName = keyof WindowEvents;

/** Delivers the event at once to every listener of the window. */
export function emitWindowEvent<K extends WindowEventName>(
  name: K,
  ...[detail]: WindowEvents[K] extends undefined ? [] : [detail: WindowEvents[K]]
): void {
  window.dispatchEvent(new CustomEvent(name, { detail }));
}

/** Hears the window-level event until the returned function is called. */
export function onWindowEvent<K extends WindowEventName>(
  name: K,
  listener: (detail: WindowEvents[K]) => void,
): () => void {
  const wrapped = (event: Event) => listener((event as CustomEvent<WindowEvents[K]>).detail);
  window.addEventListener(name, wrapped);
  return () => window.removeEventListener(name, wrapped);
}
