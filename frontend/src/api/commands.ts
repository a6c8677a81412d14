// Written by scripts/contract.sh from the back end's command table, where each command
// declares its arguments and its answer: edit the declarations there, not this file.
// An argument marked optional may be left out or sent as null; the back end treats both
// alike.

import type {
  ActiveRecording,
  ActivitySnapshot,
  AudioDevice,
  AudioRetentionPolicy,
  AvailableUpdate,
  BleedReport,
  CptDefaults,
  Diagnosis,
  EnrollmentStatus,
  EulaStatus,
  FileFilter,
  InstalledWhisperModel,
  LlamaModelStatus,
  MessageButtons,
  NetworkUsageEntry,
  NoteGenState,
  NotesModel,
  NotesModelOverride,
  NotesModelStatus,
  Office,
  OnboardingStatus,
  Patient,
  PatientDeletionSummary,
  PendingSession,
  PingMetadata,
  RunningCallApps,
  Session,
  SessionSetting,
  SessionType,
  SherpaModelsStatus,
  StartedRecording,
  StoppedRecording,
  StorageUsage,
  TranscriptRetentionPolicy,
  TranscriptTurn,
  WhisperModelEntry,
} from './records';

type None = Record<string, never>;
type Cmd<A, R> = { args: A; result: R };
type Opt<T> = T | null | undefined;

export interface Commands {
  cmd_request_mic_permission: Cmd<None, null>;
  cmd_verify_capture_ready: Cmd<None, boolean>;
  cmd_request_capture_permission: Cmd<None, boolean>;
  cmd_preflight_capture_permission: Cmd<None, boolean>;
  cmd_get_diagnostics_enabled: Cmd<None, boolean>;
  cmd_set_diagnostics_enabled: Cmd<{ enabled: boolean }, null>;
  cmd_reveal_log_folder: Cmd<None, null>;
  cmd_get_app_version: Cmd<None, string>;
  cmd_get_build_channel: Cmd<None, string>;
  cmd_get_last_seen_release: Cmd<None, string | null>;
  cmd_set_last_seen_release: Cmd<{ version: string }, null>;
  cmd_get_privacy_mode: Cmd<None, boolean>;
  cmd_set_privacy_mode: Cmd<{ enabled: boolean }, null>;
  cmd_open_url: Cmd<{ url: string }, null>;
  cmd_list_note_templates: Cmd<None, unknown[]>;
  cmd_get_config: Cmd<{ key: string }, string | null>;
  cmd_set_config: Cmd<{ key: string; value?: Opt<string> }, null>;
  cmd_reset_database: Cmd<None, null>;
  cmd_retry_database_open: Cmd<None, null>;
  cmd_get_db_setup_error: Cmd<None, string | null>;
  cmd_get_db_debug_info: Cmd<None, string>;
  cmd_get_key_storage: Cmd<None, 'protected' | 'plain' | 'none'>;
  db_execute: Cmd<{ statement: string; params: unknown[] }, number>;
  db_query: Cmd<{ statement: string; params: unknown[] }, Record<string, unknown>[]>;
  list_patients: Cmd<{ includeArchived: boolean }, Patient[]>;
  get_patient: Cmd<{ id: string }, Patient | null>;
  create_patient: Cmd<
    { name: string; dob: string | null; notes: string | null; pronouns: string | null },
    Patient
  >;
  update_patient: Cmd<
    { id: string; name: string; dob: string | null; notes: string | null; pronouns: string | null },
    Patient
  >;
  archive_patient: Cmd<{ id: string }, null>;
  unarchive_patient: Cmd<{ id: string }, null>;
  cmd_set_patient_modality: Cmd<{ patientId: string; modality: string }, null>;
  cmd_set_patient_note_format: Cmd<{ patientId: string; format: Opt<string> }, null>;
  cmd_set_patient_note_prompt: Cmd<{ patientId: string; prompt: string }, null>;
  cmd_set_patient_treatment_goals: Cmd<{ patientId: string; goals: string }, null>;
  cmd_set_patient_default_session_setting: Cmd<
    { patientId: string; setting: Opt<SessionSetting> },
    null
  >;
  cmd_set_patient_auto_stop_minutes: Cmd<{ patientId: string; minutes: Opt<number> }, null>;
  cmd_set_patient_diagnoses: Cmd<{ patientId: string; diagnoses: Diagnosis[] }, Patient>;
  cmd_get_patient_deletion_summary: Cmd<{ id: string }, PatientDeletionSummary>;
  cmd_delete_patient: Cmd<{ id: string }, null>;
  cmd_list_offices: Cmd<None, Office[]>;
  cmd_create_office: Cmd<{ name: string; address: string }, Office>;
  cmd_update_office: Cmd<{ id: string; name: string; address: string }, Office>;
  cmd_set_default_office: Cmd<{ id: string }, Office[]>;
  cmd_remove_office: Cmd<{ id: string }, Office[]>;
  cmd_get_cpt_defaults: Cmd<None, CptDefaults>;
  cmd_set_cpt_default: Cmd<{ sessionType: SessionType; code: string }, null>;
  get_session: Cmd<{ id: string }, Session | null>;
  list_sessions: Cmd<{ patientId: string }, Session[]>;
  cmd_update_session_transcript: Cmd<{ sessionId: string; transcript: string }, Session>;
  cmd_update_session_transcript_turns: Cmd<{ sessionId: string; turns: TranscriptTurn[] }, Session>;
  cmd_delete_session_transcript: Cmd<{ sessionId: string }, Session>;
  cmd_set_session_cpt: Cmd<{ sessionId: string; code: Opt<string> }, Session>;
  cmd_import_recording: Cmd<
    {
      patientId: string;
      filePath: string;
      sessionSetting: SessionSetting;
      recordedDate: string;
      startedAt?: string;
      endedAt?: string;
    },
    Session
  >;
  cmd_start_recording: Cmd<
    {
      patientId: string;
      sessionType: SessionType;
      numSpeakers: number;
      sessionSetting: SessionSetting;
      startedAt?: string;
      endedAt?: string;
      cptCode?: string;
    },
    StartedRecording
  >;
  cmd_stop_recording: Cmd<None, StoppedRecording>;
  cmd_pause_recording: Cmd<None, null>;
  cmd_resume_recording: Cmd<None, null>;
  cmd_abandon_recording: Cmd<None, null>;
  cmd_get_recording_elapsed: Cmd<None, number | null>;
  cmd_get_active_recording: Cmd<None, ActiveRecording | null>;
  cmd_get_activity_snapshot: Cmd<None, ActivitySnapshot>;
  cmd_get_capture_system_audio_on_telehealth: Cmd<None, boolean>;
  cmd_set_capture_system_audio_on_telehealth: Cmd<{ enabled: boolean }, null>;
  cmd_mic_permission_status: Cmd<None, string>;
  cmd_relaunch_app: Cmd<None, null>;
  cmd_list_audio_devices: Cmd<None, AudioDevice[]>;
  cmd_get_audio_device: Cmd<None, string | null>;
  cmd_set_audio_device: Cmd<{ name: string | null }, null>;
  cmd_save_diagnosis: Cmd<
    { sessionId: string; code?: string | null; label?: string | null },
    Session
  >;
  cmd_transfer_session: Cmd<{ sessionId: string; newPatientId: string }, null>;
  cmd_set_session_times: Cmd<{ id: string; startedAt: string; endedAt: string }, Session>;
  cmd_set_session_office: Cmd<{ id: string; officeId: Opt<string> }, Session>;
  cmd_delete_session_audio: Cmd<{ sessionId: string }, Session>;
  cmd_get_storage_usage: Cmd<None, StorageUsage>;
  cmd_get_audio_retention_policy: Cmd<None, AudioRetentionPolicy>;
  cmd_set_audio_retention_policy: Cmd<{ policy: AudioRetentionPolicy }, null>;
  cmd_get_transcript_retention_policy: Cmd<None, TranscriptRetentionPolicy>;
  cmd_set_transcript_retention_policy: Cmd<{ policy: TranscriptRetentionPolicy }, null>;
  cmd_create_typed_session: Cmd<
    {
      patientId: string;
      text: string;
      sessionType: SessionType;
      sessionSetting: SessionSetting;
      startedAt?: string;
      endedAt?: string;
      officeId?: string;
      cptCode: Opt<string>;
    },
    Session
  >;
  cmd_import_transcript: Cmd<{ patientId: string; filePath: string }, Session>;
  cmd_dev_import_transcript: Cmd<{ patientId: string; filePath: string }, Session>;
  cmd_export_sessions_csv: Cmd<{ patientId: string; filePath: string; patientName: string }, null>;
  cmd_export_session_transcript: Cmd<
    { sessionId: string; filePath: string; patientName: string },
    null
  >;
  cmd_delete_session: Cmd<{ sessionId: string }, null>;
  cmd_dev_delete_recording_sessions: Cmd<{ patientId: string }, number>;
  cmd_record_network_access: Cmd<{ service: string }, null>;
  cmd_get_network_usage_log: Cmd<None, NetworkUsageEntry[]>;
  cmd_get_app_lock_enabled: Cmd<None, boolean>;
  cmd_set_app_lock_enabled: Cmd<{ enabled: boolean }, null>;
  cmd_check_auth_availability: Cmd<None, boolean>;
  cmd_authenticate: Cmd<None, null>;
  cmd_get_eula_text: Cmd<None, string>;
  cmd_get_eula_status: Cmd<None, EulaStatus>;
  cmd_accept_eula: Cmd<None, EulaStatus>;
  cmd_get_onboarding_status: Cmd<None, OnboardingStatus>;
  cmd_complete_onboarding: Cmd<None, null>;
  cmd_dev_onboarding_step: Cmd<None, string | null>;
  cmd_send_funnel_event: Cmd<
    {
      stage: string;
      step?: Opt<string>;
      survey?: Opt<string>;
      category?: Opt<string>;
      email?: Opt<string>;
      awaitDelivery?: Opt<boolean>;
    },
    null
  >;
  cmd_telemetry_enabled: Cmd<None, boolean>;
  cmd_set_telemetry_enabled: Cmd<{ enabled: boolean }, null>;
  cmd_feedback_prompt_due: Cmd<None, boolean>;
  cmd_mark_feedback_prompt_shown: Cmd<None, null>;
  cmd_get_install_id: Cmd<None, string>;
  cmd_get_ping_metadata: Cmd<None, PingMetadata>;
  cmd_ensure_llama: Cmd<None, null>;
  cmd_reset_gpu_preference: Cmd<None, null>;
  cmd_llama_model_status: Cmd<None, LlamaModelStatus>;
  cmd_needs_model_update: Cmd<None, boolean>;
  cmd_get_notes_model_status: Cmd<None, NotesModelStatus>;
  cmd_download_llama_model: Cmd<{ tier?: NotesModel }, null>;
  cmd_generate_notes: Cmd<
    { sessionId: string; prePrompt: string | null; replaceAll: boolean; reformat: boolean },
    null
  >;
  cmd_enqueue_all_pending_notes: Cmd<None, unknown>;
  cmd_cancel_note_gen_queue: Cmd<None, number>;
  cmd_note_gen_state: Cmd<{ sessionId: string }, NoteGenState>;
  cmd_count_pending_notes: Cmd<None, number>;
  cmd_list_pending_sessions: Cmd<None, PendingSession[]>;
  cmd_recording_will_pause_note_gen: Cmd<None, boolean>;
  cmd_regenerate_note_field: Cmd<
    { sessionId: string; fieldId: string; instruction: Opt<string> },
    null
  >;
  cmd_save_notes: Cmd<
    {
      sessionId: string;
      subjective: string;
      objective: string;
      assessment: string;
      plan: string;
      noteFormat: string;
      recap: string;
      changedFields: string[];
    },
    Session
  >;
  cmd_finalize_notes: Cmd<{ sessionId: string }, Session>;
  cmd_unfinalize_notes: Cmd<{ sessionId: string }, Session>;
  cmd_mark_note_reviewed: Cmd<{ sessionId: string }, Session>;
  cmd_get_note_format: Cmd<None, string>;
  cmd_set_note_format: Cmd<{ format: string }, null>;
  cmd_get_note_custom_instructions: Cmd<None, string | null>;
  cmd_set_note_custom_instructions: Cmd<{ instructions: string }, null>;
  cmd_get_note_density: Cmd<None, string>;
  cmd_set_note_density: Cmd<{ density: string }, null>;
  cmd_get_note_quotes: Cmd<None, string>;
  cmd_set_note_quotes: Cmd<{ quotes: string }, null>;
  cmd_get_modality: Cmd<None, string>;
  cmd_set_modality: Cmd<{ modality: string }, null>;
  cmd_set_notes_model_override: Cmd<{ overrideVal: NotesModelOverride }, null>;
  cmd_regenerate_case_overview: Cmd<{ patientId: string }, null>;
  cmd_get_case_overview_in_flight: Cmd<None, string | null>;
  cmd_suggest_treatment_plan: Cmd<{ sessionId: string }, null>;
  cmd_cancel_treatment_plan_suggestion: Cmd<{ sessionId: string }, number>;
  cmd_transcribe_session: Cmd<{ sessionId: string }, null>;
  cmd_transcribe_and_generate: Cmd<{ sessionId: string }, null>;
  cmd_retranscribe_split_session: Cmd<{ sessionId: string }, null>;
  cmd_whisper_catalog: Cmd<None, WhisperModelEntry[]>;
  cmd_list_whisper_models: Cmd<None, InstalledWhisperModel[]>;
  cmd_set_active_whisper_model: Cmd<{ path: string }, null>;
  cmd_delete_whisper_model: Cmd<{ path: string }, null>;
  cmd_download_whisper_model: Cmd<{ name: string }, WhisperModelEntry>;
  cmd_free_disk_space: Cmd<None, number | null>;
  cmd_get_enrollment_status: Cmd<None, EnrollmentStatus>;
  cmd_start_enrollment_recording: Cmd<None, null>;
  cmd_stop_and_save_enrollment: Cmd<None, EnrollmentStatus>;
  cmd_cancel_enrollment_recording: Cmd<None, null>;
  cmd_clear_enrollment: Cmd<None, null>;
  cmd_sherpa_models_status: Cmd<None, SherpaModelsStatus>;
  cmd_speakrs_supported: Cmd<None, boolean>;
  cmd_speakrs_models_ready: Cmd<None, boolean>;
  cmd_get_diarize: Cmd<None, boolean>;
  cmd_set_diarize: Cmd<{ enabled: boolean }, null>;
  cmd_download_sherpa_models: Cmd<None, null>;
  cmd_download_speakrs_models: Cmd<None, null>;
  cmd_detect_running_call_apps: Cmd<None, RunningCallApps>;
  cmd_diagnose_bleed: Cmd<None, BleedReport>;
  cmd_preview_note_import: Cmd<{ filePath: string }, string | null>;
  cmd_import_ehr_note: Cmd<
    {
      patientId: string;
      filePath: string;
      recordedDate: string;
      startedAt?: string;
      endedAt?: string;
    },
    Session
  >;
  cmd_export_note_text: Cmd<{ filePath: string; content: string }, null>;
  cmd_print_to_pdf: Cmd<{ filePath: string }, null>;
  cmd_print_page: Cmd<None, null>;
  cmd_get_effective_export_header_fields: Cmd<{ patientId: string }, string[]>;
  cmd_set_patient_export_header_fields: Cmd<
    { patientId: string; fields: string[] | null },
    string[]
  >;
  cmd_release_dialog_grants: Cmd<{ paths: string[] }, null>;
  shell_update_check: Cmd<{ headers: Record<string, string> }, AvailableUpdate | null>;
  shell_update_download_and_install: Cmd<{ version: string }, null>;
  shell_open_file_dialog: Cmd<
    { filters?: FileFilter[]; multiple?: boolean },
    string | string[] | null
  >;
  shell_save_file_dialog: Cmd<
    { title?: string; defaultPath?: string; filters?: FileFilter[] },
    string | null
  >;
  shell_message_dialog: Cmd<
    { message: string; title?: string; kind?: 'info' | 'warning'; buttons?: MessageButtons },
    string
  >;
  shell_exit: Cmd<{ code: number }, null>;
  shell_restart: Cmd<None, null>;
  shell_window_destroy: Cmd<None, null>;
  shell_window_intercept_close: Cmd<{ enabled: boolean }, null>;
}

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]['args'];
export type CommandResult<K extends CommandName> = Commands[K]['result'];
