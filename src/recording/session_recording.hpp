// The start and the stop of a recording, and what the stop decides about the far end.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "audio_dsp/bleed.hpp"
#include "domain/recording_paths.hpp"
#include "domain/session.hpp"
#include "lib/app.hpp"
#include "lib/dispatcher.hpp"
#include "platform/audio_backend.hpp"
#include "recording/capture.hpp"
#include "sessions/sessions.hpp"

namespace tess {

class AppDb;
struct RecordingManager;

// A session is recorded for one clinician and up to this many other people; larger counts are
// refused rather than carried into the live transcription.
inline constexpr std::int64_t kMaxSpeakers = 20;
std::expected<void, std::string> check_num_speakers(std::int64_t num_speakers);

struct StartRecordingArgs {
  std::string patient_id;
  std::string session_type;
  std::int64_t num_speakers = 2;
  std::string session_setting;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  std::optional<std::string> cpt_code;
};

struct StartRecordingResult {
  std::string session_id;
  std::string patient_id;
  LoopbackStatus loopback = LoopbackStatus::NotTelehealth;
};
Json to_json(const StartRecordingResult& result);

struct StopRecordingResult {
  Session session;
  // Blocks the file writer could not write; above zero the recording has gaps.
  std::uint64_t write_errors = 0;
};
Json to_json(const StopRecordingResult& result);

std::expected<StartRecordingResult, std::string> start_recording(AppHandle& app, AppDb& db,
                                                                 RecordingManager& manager,
                                                                 platform::AudioBackend& backend,
                                                                 const StartRecordingArgs& args);

std::expected<StopRecordingResult, std::string> stop_recording(AppHandle& app, AppDb& db,
                                                               RecordingManager& manager);

struct FarEndReport {
  bool heard = false;
  std::uint64_t last_heard_sec = 0;
  std::uint64_t total_sec = 0;
  std::uint64_t voiced_since_sec = 0;
  std::uint32_t rebinds_since = 0;
};
FarEndReport far_end_report(const CaptureActivity& activity);

struct AudioLayoutDecision {
  std::string layout{spelling(AudioLayout::Mono)};  // the stored spelling
  std::optional<std::uint64_t> far_end_lost_at_sec;
};
// 'split' only for a two-channel file whose far end delivered, did not die and was not lost.
AudioLayoutDecision decide_audio_layout(bool far_end_active, bool far_end_died,
                                        bool far_end_delivered, const CaptureActivity& activity);

std::vector<CommandSpec> recording_commands();

// What a recording's start sets going in the modules above it; the assembly registers it at
// start. `before_start` makes background work that would compete with the recording for the
// machine give way; it runs once the start's checks have passed, under the recording lock.
// `session_created` runs once the session's row exists, with its id (the notes model is started
// early, so that the first note finds it loaded); it must return at once.
struct RecordingStartHook {
  std::function<void(AppHandle&)> before_start;
  std::function<void(AppHandle&, const std::string& session_id)> session_created;
};

// The newest split recording's session, nothing when there is none.
std::expected<std::optional<Session>, std::string> latest_split_session(AppDb& db);
// The bleed diagnosis of the newest split recording.
std::expected<BleedReport, std::string> diagnose_bleed(AppHandle& app, AppDb& db);
// Call-app detection and the bleed diagnosis.
std::vector<CommandSpec> far_end_commands();

// At start-up, after the crashed-recording sweep: encrypts the file of every session that holds
// one and whose file is still plain (a stop whose encryption failed). Answers how many.
std::expected<std::size_t, std::string> encrypt_plain_recordings(
    AppDb& db, const std::filesystem::path& app_data);

struct CrashedRecordingSweep {
  std::int64_t rescued = 0;  // made 'transcribed' from their partial transcript
  std::int64_t kept = 0;     // made 'recorded' with the recording file found on disk
  std::int64_t deleted = 0;  // neither a recording nor a transcript
};
// At start: settles the sessions that an earlier run left in 'recording'. A recording import
// that did not finish is deleted with its files; otherwise a session whose file
// `recordings/<id>.<ext>` in `app_data` holds audio keeps it, encrypted and attached; one with a
// transcript that is not blank becomes 'transcribed'; the rest are deleted. Temporary files of
// unfinished encryptions in `recordings` go first.
std::expected<CrashedRecordingSweep, std::string> sweep_crashed_recordings(
    AppDb& db, const std::filesystem::path& app_data);

// Recording import: an audio file recorded elsewhere becomes a new 'recorded' session whose copy
// lies encrypted in the recordings folder.

struct RecordingImport {
  std::string patient_id;
  std::string file_path;                    // the source; opened and read, never changed
  std::string session_setting;              // "in-person" or "telehealth"
  std::string recorded_date;                // YYYY-MM-DD
  std::optional<std::string> started_at{};  // RFC 3339
  std::optional<std::string> ended_at{};    // RFC 3339, used only with a start
};

// Creates the session (in 'recording', source 'imported-recording'), decodes the source to prove
// it readable and to measure it, encrypts it while copying it to a temporary file that is then
// renamed to `recordings/<session id>.<m4a|mp3|wav>` in the app-data folder, and marks the
// session recorded, emitting `recording-import-progress` on the way and `session-imported` at
// the end. No plain copy is written. A failed import leaves neither the session nor a file; one
// cut off by a crash leaves a row in 'recording' that sweep_crashed_recordings removes.
std::expected<Session, std::string> import_recording(AppHandle& app, AppDb& db,
                                                     const RecordingImport& request);

// cmd_import_recording.
std::vector<CommandSpec> recording_import_commands();

// cmd_delete_session and cmd_dev_delete_recording_sessions: the deletions that must settle the
// recording running for the session first.
std::vector<CommandSpec> recording_session_commands();

}  // namespace tess
