// How sessions are recorded and which on-device models serve them: the input device and the
// far end of telehealth sessions, the default auto-stop, the speech models, the therapist's
// voice profile and the speaker-separation model.

export { AudioInputSettings } from './recording/AudioInputSettings';
export { AutoStopSettings } from './recording/AutoStopSettings';
export { EnrollmentRecording } from './recording/EnrollmentRecording';
export { SpeakerSeparationSettings } from './recording/SpeakerSeparationSettings';
export { TranscriptionModelSettings } from './recording/TranscriptionModelSettings';
export { VoiceEnrollmentSettings } from './recording/VoiceEnrollmentSettings';
export { WhisperModelRow } from './recording/WhisperModelRow';
