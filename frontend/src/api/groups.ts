// The back end's commands grouped by domain, each operation one use of the command call with
// the argument keys the back end reads.

import { invokeCommand } from './client';
import type {
  AudioRetentionPolicy,
  Diagnosis,
  NotesModelOverride,
  NotesModel,
  Office,
  Session,
  SessionSetting,
  SessionType,
  TranscriptRetentionPolicy,
  TranscriptTurn,
} from './records';

export interface PatientInput {
  name: string;
  dob?: string | null;
  notes?: string | null;
  pronouns?: string | null;
}

export const patientsApi = {
  create: (input: PatientInput) =>
    invokeCommand('create_patient', {
      name: input.name,
      dob: input.dob ?? null,
      notes: input.notes ?? null,
      pronouns: input.pronouns ?? null,
    }),
  get: (id: string) => invokeCommand('get_patient', { id }),
  list: (includeArchived = false) => invokeCommand('list_patients', { includeArchived }),
  update: (id: string, input: PatientInput) =>
    invokeCommand('update_patient', {
      id,
      name: input.name,
      dob: input.dob ?? null,
      notes: input.notes ?? null,
      pronouns: input.pronouns ?? null,
    }),
  archive: (id: string) => invokeCommand('archive_patient', { id }),
  unarchive: (id: string) => invokeCommand('unarchive_patient', { id }),
  getDeletionSummary: (id: string) => invokeCommand('cmd_get_patient_deletion_summary', { id }),
  delete: (id: string) => invokeCommand('cmd_delete_patient', { id }),
  setDefaultSessionSetting: (patientId: string, setting: SessionSetting | null) =>
    invokeCommand('cmd_set_patient_default_session_setting', { patientId, setting }),
  setAutoStopMinutes: (patientId: string, minutes: number | null) =>
    invokeCommand('cmd_set_patient_auto_stop_minutes', { patientId, minutes }),
  setDiagnoses: (patientId: string, diagnoses: Diagnosis[]) =>
    invokeCommand('cmd_set_patient_diagnoses', { patientId, diagnoses }),
  setModality: (patientId: string, modality: string) =>
    invokeCommand('cmd_set_patient_modality', { patientId, modality }),
  setNotePrompt: (patientId: string, prompt: string) =>
    invokeCommand('cmd_set_patient_note_prompt', { patientId, prompt }),
  /** `goals` is the stored text: one goal per line, each after a hyphen and a blank. */
  setTreatmentGoals: (patientId: string, goals: string) =>
    invokeCommand('cmd_set_patient_treatment_goals', { patientId, goals }),
  /** A template id, or null for the practice default. */
  setNoteFormat: (patientId: string, format: string | null) =>
    invokeCommand('cmd_set_patient_note_format', { patientId, format }),
};

export interface TypedSessionInput {
  patientId: string;
  text: string;
  sessionType: SessionType;
  sessionSetting: SessionSetting;
  startedAt?: string;
  endedAt?: string;
  officeId?: string;
  cptCode: string | null;
}

export interface RecordingImportInput {
  patientId: string;
  filePath: string;
  sessionSetting: SessionSetting;
  /** The session's day, "YYYY-MM-DD". */
  recordedDate: string;
  /** ISO 8601 UTC; left out when no start time was given (the end comes from the audio). */
  startedAt?: string;
}

export const sessionsApi = {
  list: (patientId: string) => invokeCommand('list_sessions', { patientId }),
  listPending: () => invokeCommand('cmd_list_pending_sessions'),
  get: (id: string) => invokeCommand('get_session', { id }),
  deleteSession: (sessionId: string) => invokeCommand('cmd_delete_session', { sessionId }),
  createTypedSession: (input: TypedSessionInput) =>
    invokeCommand('cmd_create_typed_session', {
      patientId: input.patientId,
      text: input.text,
      sessionType: input.sessionType,
      sessionSetting: input.sessionSetting,
      startedAt: input.startedAt,
      endedAt: input.endedAt,
      officeId: input.officeId,
      cptCode: input.cptCode,
    }),
  setSessionOffice: (id: string, officeId: string | null) =>
    invokeCommand('cmd_set_session_office', { id, officeId }),
  setSessionCpt: (sessionId: string, code: string | null) =>
    invokeCommand('cmd_set_session_cpt', { sessionId, code }),
  /** Both times as ISO 8601 UTC texts. */
  setSessionTimes: (id: string, startedAt: string, endedAt: string) =>
    invokeCommand('cmd_set_session_times', { id, startedAt, endedAt }),
  markNoteReviewed: (sessionId: string) => invokeCommand('cmd_mark_note_reviewed', { sessionId }),
  transferSession: (sessionId: string, newPatientId: string) =>
    invokeCommand('cmd_transfer_session', { sessionId, newPatientId }),
  deleteAudio: (sessionId: string) => invokeCommand('cmd_delete_session_audio', { sessionId }),
  deleteTranscript: (sessionId: string) =>
    invokeCommand('cmd_delete_session_transcript', { sessionId }),
  updateTranscript: (sessionId: string, transcript: string) =>
    invokeCommand('cmd_update_session_transcript', { sessionId, transcript }),
  updateTranscriptTurns: (sessionId: string, turns: TranscriptTurn[]) =>
    invokeCommand('cmd_update_session_transcript_turns', { sessionId, turns }),
  getStorageUsage: () => invokeCommand('cmd_get_storage_usage'),
  getAudioRetentionPolicy: () => invokeCommand('cmd_get_audio_retention_policy'),
  setAudioRetentionPolicy: (policy: AudioRetentionPolicy) =>
    invokeCommand('cmd_set_audio_retention_policy', { policy }),
  getTranscriptRetentionPolicy: () => invokeCommand('cmd_get_transcript_retention_policy'),
  setTranscriptRetentionPolicy: (policy: TranscriptRetentionPolicy) =>
    invokeCommand('cmd_set_transcript_retention_policy', { policy }),
  /** `filePath` is the answer of the app's own open dialog. */
  importTranscript: (patientId: string, filePath: string) =>
    invokeCommand('cmd_import_transcript', { patientId, filePath }),
  /** The import panel that held `paths` for a retry has closed; a failure changes nothing. */
  releaseDialogGrants: (paths: string[]) =>
    invokeCommand('cmd_release_dialog_grants', { paths }).catch(() => null),
  importRecording: (input: RecordingImportInput) =>
    invokeCommand('cmd_import_recording', {
      patientId: input.patientId,
      filePath: input.filePath,
      sessionSetting: input.sessionSetting,
      recordedDate: input.recordedDate,
      startedAt: input.startedAt,
    }),
  /** `filePath` is the answer of the app's own save dialog; `patientName` the stored name. */
  exportSessionsCsv: (patientId: string, filePath: string, patientName: string) =>
    invokeCommand('cmd_export_sessions_csv', { patientId, filePath, patientName }),
  /** `patientName` is the empty text when the patient is unknown. */
  exportSessionTranscript: (sessionId: string, filePath: string, patientName = '') =>
    invokeCommand('cmd_export_session_transcript', { sessionId, filePath, patientName }),
};

export interface GenerateOptions {
  prePrompt?: string | null;
  replaceAll?: boolean;
  reformat?: boolean;
}

export interface SaveNotesInput {
  sessionId: string;
  subjective?: string | null;
  objective?: string | null;
  assessment?: string | null;
  plan?: string | null;
  noteFormat: string;
  recap: string;
  /** Template field ids whose text changed since the last save. */
  changedFields?: string[];
}

export const notesApi = {
  generate: (sessionId: string, options: GenerateOptions = {}) =>
    invokeCommand('cmd_generate_notes', {
      sessionId,
      prePrompt: options.prePrompt ?? null,
      replaceAll: options.replaceAll ?? false,
      reformat: options.reformat ?? false,
    }),
  regenerateField: (sessionId: string, fieldId: string, instruction: string | null) =>
    invokeCommand('cmd_regenerate_note_field', { sessionId, fieldId, instruction }),
  /** null without a job; "generating" while it is written; anything else while it waits. */
  noteGenState: (sessionId: string) => invokeCommand('cmd_note_gen_state', { sessionId }),
  countPending: () => invokeCommand('cmd_count_pending_notes'),
  enqueueAllPending: () => invokeCommand('cmd_enqueue_all_pending_notes'),
  cancelQueue: () => invokeCommand('cmd_cancel_note_gen_queue'),
  save: (input: SaveNotesInput) =>
    invokeCommand('cmd_save_notes', {
      sessionId: input.sessionId,
      subjective: input.subjective ?? '',
      objective: input.objective ?? '',
      assessment: input.assessment ?? '',
      plan: input.plan ?? '',
      noteFormat: input.noteFormat,
      recap: input.recap,
      changedFields: input.changedFields ?? [],
    }),
  finalize: (sessionId: string) => invokeCommand('cmd_finalize_notes', { sessionId }),
  unfinalize: (sessionId: string) => invokeCommand('cmd_unfinalize_notes', { sessionId }),
  getNoteFormat: () => invokeCommand('cmd_get_note_format'),
  setNoteFormat: (format: string) => invokeCommand('cmd_set_note_format', { format }),
  getNoteCustomInstructions: () => invokeCommand('cmd_get_note_custom_instructions'),
  setNoteCustomInstructions: (instructions: string) =>
    invokeCommand('cmd_set_note_custom_instructions', { instructions }),
  getNoteDensity: () => invokeCommand('cmd_get_note_density'),
  setNoteDensity: (density: string) => invokeCommand('cmd_set_note_density', { density }),
  getNoteQuotes: () => invokeCommand('cmd_get_note_quotes'),
  setNoteQuotes: (quotes: string) => invokeCommand('cmd_set_note_quotes', { quotes }),
  getModality: () => invokeCommand('cmd_get_modality'),
  /** One modality key, or several joined by commas. */
  setModality: (modality: string) => invokeCommand('cmd_set_modality', { modality }),
  getCaseOverviewInFlight: () => invokeCommand('cmd_get_case_overview_in_flight'),
  transcribeAndGenerate: (sessionId: string) => invokeCommand('cmd_transcribe_and_generate', { sessionId }),
  regenerateCaseOverview: (patientId: string) =>
    invokeCommand('cmd_regenerate_case_overview', { patientId }),
};

export const officesApi = {
  list: () => invokeCommand('cmd_list_offices'),
  create: (name: string, address: string) => invokeCommand('cmd_create_office', { name, address }),
  update: (id: string, name: string, address: string) =>
    invokeCommand('cmd_update_office', { id, name, address }),
  setDefault: (id: string) => invokeCommand('cmd_set_default_office', { id }),
  remove: (id: string) => invokeCommand('cmd_remove_office', { id }),
};

/** The offices still in use, in list order. */
export function activeOffices(offices: Office[]): Office[] {
  return offices.filter((office) => !office.archived_at);
}

/** The active office marked as the default, if there is one. */
export function defaultOffice(offices: Office[]): Office | undefined {
  return offices.find((office) => office.is_default && !office.archived_at);
}

/** An office as a choice names it: the default one says so. */
export function officeChoiceLabel(office: Office, offices: Office[]): string {
  return office.id === defaultOffice(offices)?.id ? `${office.name} (default)` : office.name;
}

/** The session's own office (archived ones included), else the default office. */
export function sessionOffice(
  session: Pick<Session, 'office_id'>,
  offices: Office[],
): Office | undefined {
  if (session.office_id) {
    const own = offices.find((office) => office.id === session.office_id);
    if (own) return own;
  }
  return defaultOffice(offices);
}

export const cptApi = {
  getDefaults: () => invokeCommand('cmd_get_cpt_defaults'),
  setDefault: (sessionType: SessionType, code: string) =>
    invokeCommand('cmd_set_cpt_default', { sessionType, code }),
};

export const transcriptionApi = {
  transcribe: (sessionId: string) => invokeCommand('cmd_transcribe_session', { sessionId }),
  retranscribeSplit: (sessionId: string) =>
    invokeCommand('cmd_retranscribe_split_session', { sessionId }),
};

export const modelsApi = {
  catalog: () => invokeCommand('cmd_whisper_catalog'),
  /** A catalog name such as "large-v3-turbo". */
  download: (name: string) => invokeCommand('cmd_download_whisper_model', { name }),
  /** `path` is the model's `installed_path`. */
  deleteWhisper: (path: string) => invokeCommand('cmd_delete_whisper_model', { path }),
  setActiveWhisper: (path: string) => invokeCommand('cmd_set_active_whisper_model', { path }),
  llamaModelStatus: () => invokeCommand('cmd_llama_model_status'),
  /** Without a tier the back end fetches the tier in effect. */
  downloadLlamaModel: (tier?: NotesModel) =>
    invokeCommand('cmd_download_llama_model', tier ? { tier } : {}),
  freeDiskSpace: () => invokeCommand('cmd_free_disk_space'),
  getNotesModelStatus: () => invokeCommand('cmd_get_notes_model_status'),
  setNotesModelOverride: (overrideVal: NotesModelOverride) =>
    invokeCommand('cmd_set_notes_model_override', { overrideVal }),
};

export interface StartRecordingInput {
  patientId: string;
  sessionType: SessionType;
  numSpeakers: number;
  sessionSetting: SessionSetting;
  /** The documented start and end times, ISO 8601 UTC, when the clinician gave them. */
  startedAt?: string;
  endedAt?: string;
  cptCode?: string | null;
}

export const recordingApi = {
  start: (input: StartRecordingInput) =>
    invokeCommand('cmd_start_recording', {
      patientId: input.patientId,
      sessionType: input.sessionType,
      numSpeakers: input.numSpeakers,
      sessionSetting: input.sessionSetting,
      startedAt: input.startedAt,
      endedAt: input.endedAt,
      cptCode: input.cptCode ?? undefined,
    }),
  pause: () => invokeCommand('cmd_pause_recording'),
  resume: () => invokeCommand('cmd_resume_recording'),
  stop: () => invokeCommand('cmd_stop_recording'),
  getElapsed: () => invokeCommand('cmd_get_recording_elapsed'),
  getActive: () => invokeCommand('cmd_get_active_recording'),
};

export const networkApi = {
  getUsageLog: () => invokeCommand('cmd_get_network_usage_log'),
};

export const onboardingApi = {
  getStatus: () => invokeCommand('cmd_get_onboarding_status'),
  complete: () => invokeCommand('cmd_complete_onboarding'),
};

export const eulaApi = {
  getStatus: () => invokeCommand('cmd_get_eula_status'),
  getText: () => invokeCommand('cmd_get_eula_text'),
  accept: () => invokeCommand('cmd_accept_eula'),
};
