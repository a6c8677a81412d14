// What the new-session form starts from: the patient's last session (for the recap) and the
// setting, taken from the patient's stored default, else the last session's setting, else a guess
// from whether a call program holds the microphone.

import { invokeCommand } from '../api/client';
import type { Session, SessionSetting } from '../api/records';

export interface NewSessionStart {
  lastSession: Session | null;
  /** Undefined leaves the setting as it was (the patient could not be read). */
  setting?: SessionSetting;
  micInUse: boolean;
}

async function firstSession(patientId: string): Promise<Session | null> {
  try {
    return (await invokeCommand('list_sessions', { patientId }))[0] ?? null;
  } catch {
    return null;
  }
}

async function chosenSetting(patientId: string): Promise<Pick<NewSessionStart, 'setting' | 'micInUse'>> {
  let patient;
  try {
    patient = await invokeCommand('get_patient', { id: patientId });
  } catch {
    return { micInUse: false };
  }
  if (patient?.default_session_setting) return { setting: patient.default_session_setting, micInUse: false };
  const last = await firstSession(patientId);
  if (last?.session_setting) return { setting: last.session_setting, micInUse: false };
  let inUse = false;
  try {
    inUse = (await invokeCommand('cmd_detect_running_call_apps')).micInUseElsewhere === true;
  } catch {
    // A failed check counts as a microphone that nobody else uses.
  }
  return inUse ? { setting: 'telehealth', micInUse: true } : { setting: 'in-person', micInUse: false };
}

export async function prepareNewSession(patientId: string): Promise<NewSessionStart> {
  const [lastSession, setting] = await Promise.all([firstSession(patientId), chosenSetting(patientId)]);
  return { lastSession, ...setting };
}
