// The start and the stop of a recording, and what the stop decides about the far end.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "audio_dsp/bleed.hpp"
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
  std::string layout = "mono";
  std::optional<std::uint64_t> far_end_lost_at_sec;
};
// 'split' only for a two-channel file whose far end delivered, did not die and was not lost.
AudioLayoutDecision decide_audio_layout(bool far_end_active, bool far_end_died,
                                        bool far_end_delivered, const CaptureActivity& activity);

std::vector<CommandSpec> recording_commands();

// The recording's path as stored on its session: relative to the app-data folder, which must
// contain it. Nothing when it does not, or when nothing is left of the path below it.
std::optional<std::string> relative_audio_path(const std::filesystem::path& audio,
                                               const std::filesystem::path& app_data);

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

}  // namespace tess
