// The records that commands answer and events carry, with the back end's own field names.
// Only the fields the interface reads are listed; the records may carry more.

export type SessionStatus = 'recording' | 'recorded' | 'transcribed' | 'notes-ready' | 'finalized';
export type SessionSource =
  | 'recorded'
  | 'typed'
  | 'imported-transcript'
  | 'imported-recording'
  | 'imported-note';
export type SessionType = 'individual' | 'couples' | 'group';
export type SessionSetting = 'in-person' | 'telehealth';
export type AudioLayout = 'split' | 'mono';

export interface TranscriptTurn {
  speaker?: string | null;
  text: string;
  start_cs?: number | null;
  end_cs?: number | null;
}

export interface Session {
  id: string;
  patient_id: string;
  status: SessionStatus;
  source: SessionSource;
  recorded_at: string | null;
  created_at: string;
  updated_at: string;
  started_at: string | null;
  ended_at: string | null;
  /** Whether the start and end were documented, not taken from the recording time. */
  times_explicit?: boolean;
  duration_sec: number | null;
  audio_path: string | null;
  audio_layout: AudioLayout | null;
  transcript: string | null;
  transcript_turns: TranscriptTurn[] | null;
  session_type: SessionType;
  session_setting: SessionSetting;
  office_id: string | null;
  cpt_code: string | null;
  diagnosis_code: string | null;
  diagnosis_label: string | null;
  note_format: string | null;
  note_subjective: string | null;
  note_objective: string | null;
  note_assessment: string | null;
  note_plan: string | null;
  session_summary: string | null;
  note_field_meta: string | null;
  note_reviewed_at: string | null;
  note_unreviewed: boolean;
  far_end_lost_at_sec: number | null;
}

export interface Diagnosis {
  code: string;
  label: string;
}

export interface Patient {
  id: string;
  name: string;
  dob: string | null;
  notes: string | null;
  pronouns: string | null;
  created_at: string;
  archived_at: string | null;
  case_overview: string | null;
  modality: string | null;
  note_format: string | null;
  default_session_setting: SessionSetting | null;
  note_prompt: string | null;
  treatment_goals: string | null;
  diagnoses: Diagnosis[];
  auto_stop_minutes: number | null;
  pending_note_count: number;
  unreviewed_note_count: number;
  export_header_fields: string[] | null;
}

export interface PatientDeletionSummary {
  session_count: number;
  transcript_count: number;
  finalized_note_count: number;
  audio_bytes: number;
}

export interface Office {
  id: string;
  name: string;
  address: string;
  is_default: boolean;
  archived_at: string | null;
  created_at: string;
  updated_at: string;
}

export interface CptDefaults {
  individual: string;
  couples: string;
  group: string;
}

export interface StorageUsage {
  recordings_bytes: number;
  db_bytes: number;
}

export type AudioRetentionPolicy = 'keep_forever' | 'delete_after_transcription' | 'delete_after_note';
export type TranscriptRetentionPolicy = 'keep_forever' | 'delete_after_finalized' | 'delete_after_30_days';

export interface NetworkUsageEntry {
  service_name: string;
  last_accessed_at: string;
}

export interface OnboardingStatus {
  completed: boolean;
  has_whisper_model: boolean;
  llama_ready: boolean;
  has_llama_model: boolean;
}

export interface EulaStatus {
  current_version: string;
  accepted_version: string | null;
  accepted_at: string | null;
  needs_acceptance: boolean;
}

/** What the system would not tell comes as null. */
export interface HardwareProfile {
  os_version: string | null;
  ram_gb: number | null;
  cpu_arch: string;
  bin_arch: string;
  cpu_cores: number | null;
  gpu_class: string;
  disk_free_gb: number | null;
}

export interface PingMetadata {
  platform: string;
  app_version: string;
  system: HardwareProfile;
}

export type LoopbackStatus =
  | 'active'
  | 'not-telehealth'
  | 'setting-off'
  | 'virtual-mic'
  | 'permission-denied'
  | 'start-failed'
  | 'speakers-fallback';

export interface StartedRecording {
  session_id: string;
  patient_id: string;
  loopback: LoopbackStatus;
}

export interface StoppedRecording {
  session: Session;
}

export interface ActiveRecording {
  session: Session;
  paused: boolean;
}

export interface ActivitySnapshot {
  recording: ActiveRecording | null;
  transcribing: string[];
}

export interface AudioDevice {
  name: string;
  is_default: boolean;
}

export interface RunningCallApps {
  apps: string[];
  micInUseElsewhere: boolean;
}

export interface BleedReport {
  duration_sec: number;
  sample_rate: number;
  mic_level_dbfs: number;
  loop_level_dbfs: number;
  both_active_pct: number;
  bleed_correlation: number;
  bleed_lag_ms: number;
  aec_advance_ms: number;
  clock_drift_pct: number | null;
  verdict: string;
}

export interface WhisperModelEntry {
  name: string;
  filename: string;
  size_bytes: number;
  description: string;
  installed: boolean;
  installed_path: string | null;
  active: boolean;
}

/** A speech-model file present in the speech-models folder. */
export interface InstalledWhisperModel {
  name: string;
  path: string;
  size_bytes: number;
  active: boolean;
}

export interface EnrollmentStatus {
  enrolled: boolean;
  label: string | null;
  created_at: string | null;
  models_ready: boolean;
}

export interface SherpaModelsStatus {
  segmentation_ready: boolean;
  embedding_ready: boolean;
  ready: boolean;
}

export type NotesModel = 'lite' | 'pro';
export type NotesModelOverride = 'auto' | NotesModel;

export interface NotesModelStatus {
  active: NotesModel | null;
  override: NotesModelOverride;
  total_ram_gb: number;
  ram_floor_gb: number;
  gpu_class: string;
  pro_recommended_gb: number;
  faster_tier_hint: boolean;
  pro_downloaded: boolean;
  lite_downloaded: boolean;
}

export interface LlamaModelStatus {
  model_downloaded: boolean;
  server_downloaded: boolean;
  pro_downloaded: boolean;
  lite_downloaded: boolean;
  pro_path: string;
  lite_path: string;
}

export type NoteGenState = 'queued' | 'generating' | null;

export interface PendingSession {
  session: Session;
  patient: { id: string; name: string; note_prompt: string | null };
  queue_status: 'running' | 'queued' | null;
}

/** The native file dialogs' filters: a label and the extensions it admits. */
export interface FileFilter {
  name: string;
  extensions: string[];
}

export type MessageButtons =
  | 'Ok'
  | 'OkCancel'
  | 'YesNo'
  | 'YesNoCancel'
  | { ok: string }
  | { ok: string; cancel: string }
  | { yes: string; no: string; cancel: string };

export interface AvailableUpdate {
  available: boolean;
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
}
