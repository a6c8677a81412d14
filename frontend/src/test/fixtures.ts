// Records shaped as the back end answers them, and a fake bridge set up for a whole start.

import type { EulaStatus, OnboardingStatus, Patient, Session } from '../api/records';
import type { FakeBridge } from './fakeBridgeCore';

let nextId = 1;

/** A patient as `list_patients` answers it: all nineteen keys, nulls where nothing is stored. */
export function makePatient(fields: Partial<Patient> & { name: string }): Patient {
  const { name, ...rest } = fields;
  const id = fields.id ?? `00000000-0000-4000-8000-${String(nextId++).padStart(12, '0')}`;
  return {
    id,
    name,
    dob: null,
    notes: null,
    created_at: '2026-03-04 09:15:02',
    updated_at: '2026-03-04 09:15:02',
    archived_at: null,
    case_overview: null,
    modality: 'integrative',
    pronouns: null,
    note_format: null,
    default_session_setting: null,
    diagnoses: [],
    auto_stop_minutes: null,
    note_prompt: null,
    export_header_fields: null,
    treatment_goals: null,
    pending_note_count: 0,
    unreviewed_note_count: 0,
    ...rest,
  } as Patient;
}

export const ONBOARDED: OnboardingStatus = {
  completed: true,
  has_whisper_model: true,
  llama_ready: false,
  has_llama_model: true,
};

export const EULA_ACCEPTED: EulaStatus = {
  current_version: '1.0',
  accepted_version: '1.0',
  accepted_at: '2026-03-04T09:15:02.123456700+00:00',
  needs_acceptance: false,
};

export const EULA_NEEDED: EulaStatus = {
  current_version: '1.0',
  accepted_version: null,
  accepted_at: null,
  needs_acceptance: true,
};

export const EULA_TEXT =
  '# Tessarine End User License Agreement\r\n\r\n' +
  'Please read this agreement **carefully**.\r\n\r\n' +
  '### 1. Your data stays on your device\r\n\r\n' +
  'Recordings, transcripts and notes are kept encrypted on this computer.\r\n';

export interface StartOptions {
  onboarding?: OnboardingStatus;
  dbError?: string | null;
  needsModelUpdate?: boolean;
  eula?: EulaStatus;
  lockEnabled?: boolean;
  patients?: Patient[];
  config?: Record<string, string>;
  privacyMode?: boolean;
}

/**
 * Answers every command of a start that reaches the main layout: onboarding done, no database
 * error, no model update, the agreement accepted, the lock off, and the given patients.
 */
export function answerStart(fake: FakeBridge, options: StartOptions = {}): FakeBridge {
  const patients = options.patients ?? [];
  const config = options.config ?? {};
  let privacy = options.privacyMode ?? false;
  return fake
    .answer('cmd_get_onboarding_status', options.onboarding ?? ONBOARDED)
    .answer('cmd_get_db_setup_error', options.dbError ?? null)
    .answer('cmd_needs_model_update', options.needsModelUpdate ?? false)
    .answer('cmd_get_eula_status', options.eula ?? EULA_ACCEPTED)
    .answer('cmd_get_eula_text', EULA_TEXT)
    .answer('cmd_accept_eula', EULA_ACCEPTED)
    .answer('cmd_get_app_lock_enabled', options.lockEnabled ?? false)
    .answer('cmd_check_auth_availability', true)
    .answer('cmd_authenticate', null)
    .answer('cmd_get_config', ({ key }) => config[key as string] ?? null)
    .answer('cmd_set_config', null)
    .answer('cmd_get_privacy_mode', () => privacy)
    .answer('cmd_set_privacy_mode', ({ enabled }) => {
      privacy = enabled === true;
      return null;
    })
    .answer('list_patients', ({ includeArchived }) =>
      patients.filter((patient) => includeArchived || !patient.archived_at),
    )
    .answer('get_patient', ({ id }) => patients.find((patient) => patient.id === id) ?? null);
}

/** A promise settled from outside, for answers that arrive when a test says so. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

let nextSessionId = 1;

/** A session as `list_sessions` answers it, recorded on the given day unless told otherwise. */
export function makeSession(fields: Partial<Session> & { patient_id: string }): Session {
  const id = fields.id ?? `10000000-0000-4000-8000-${String(nextSessionId++).padStart(12, '0')}`;
  return {
    id,
    status: 'finalized',
    source: 'recorded',
    recorded_at: '2026-03-05 14:30:00Z',
    created_at: '2026-03-05 14:30:00Z',
    updated_at: '2026-03-05 15:30:00Z',
    started_at: '2026-03-05 14:30:00Z',
    ended_at: '2026-03-05 15:20:00Z',
    duration_sec: 3000,
    audio_path: null,
    audio_layout: null,
    transcript: null,
    transcript_turns: null,
    session_type: 'individual',
    session_setting: 'in-person',
    office_id: null,
    cpt_code: null,
    diagnosis_code: null,
    diagnosis_label: null,
    note_format: null,
    note_subjective: null,
    note_objective: null,
    note_assessment: null,
    note_plan: null,
    session_summary: null,
    note_field_meta: null,
    note_reviewed_at: null,
    note_unreviewed: false,
    far_end_lost_at_sec: null,
    ...fields,
  };
}
