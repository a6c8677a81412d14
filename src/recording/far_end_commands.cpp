// The far end's commands: whether another program is using the microphone (a call is likely
// going on), and the bleed diagnosis of the newest split recording.
#include <unistd.h>

#include "audio_dsp/bleed.hpp"
#include "db/db.hpp"
#include "lib/dispatcher.hpp"
#include "lib/log.hpp"
#include "patients/patients.hpp"
#include "recording/recording.hpp"
#include "recording/session_recording.hpp"
#include "sessions/sessions.hpp"

namespace tess {
namespace {

constexpr std::string_view kCallAppLog = "app_lib::call_app_detection";

// Whether any program but this one records from the default capture device now: an uncorked
// record stream whose process is known, not 0 and not this process.
std::expected<bool, std::string> is_microphone_in_use_elsewhere(platform::AudioBackend& backend) {
  auto streams = backend.default_source_record_streams();
  if (!streams) return std::unexpected(std::move(streams.error()));
  const auto self = static_cast<std::uint32_t>(::getpid());
  return std::any_of(streams->begin(), streams->end(), [&](const platform::RecordStreamInfo& s) {
    return s.pid && *s.pid != 0 && *s.pid != self && !s.corked;
  });
}

CommandResult detect_running_call_apps(CallContext& c) {
  bool in_use = false;
  auto* state = c.app().state().get<platform::AudioBackendState>();
  if (state == nullptr || !state->backend) {
    log::warn(kCallAppLog, "is_microphone_in_use_elsewhere errored, treating as false: {}",
              "no sound system is available");
  } else if (auto found = is_microphone_in_use_elsewhere(*state->backend); !found) {
    log::warn(kCallAppLog, "is_microphone_in_use_elsewhere errored, treating as false: {}",
              found.error());
  } else {
    in_use = *found;
  }
  Json j = Json::object();
  j["apps"] = Json::array();
  j["micInUseElsewhere"] = in_use;
  return j;
}

CommandResult diagnose_bleed_command(CallContext& c) {
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(report, diagnose_bleed(c.app(), *db));
  return to_json(report);
}

}  // namespace

std::expected<std::optional<Session>, std::string> latest_split_session(AppDb& db) {
  static const std::string sql =
      std::string(SELECT_COLS) + " WHERE audio_layout = 'split' ORDER BY recorded_at DESC LIMIT 1;";
  return db.with([&](SqlConnection& c) -> std::expected<std::optional<Session>, std::string> {
    auto row = c.query_row(sql, session_from_row);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<Session>{};
    if (!**row) return std::unexpected(std::move((**row).error()));
    return std::optional<Session>(std::move(***row));
  });
}

std::expected<BleedReport, std::string> diagnose_bleed(AppHandle& app, AppDb& db) {
  auto session = latest_split_session(db);
  if (!session) return std::unexpected(std::move(session.error()));
  if (!*session)
    return std::unexpected(std::string("No telehealth (split) session found to analyze."));
  if (!(*session)->audio_path) return std::unexpected(std::string("Session has no audio file"));
  auto app_data = app.app_data_dir();
  if (!app_data) return std::unexpected(std::move(app_data.error()));
  const AudioKeyLoader load_key = [](const std::filesystem::path& folder) {
    return load_encryption_key(folder);
  };
  // Only a file inside the recordings folder is read, whatever the row says.
  const auto file = recording_file(*app_data, *(*session)->audio_path);
  if (!file) {
    return std::unexpected(std::string("The session's audio file is not in the recordings folder"));
  }
  auto lanes = load_split_recording_16k(*file, load_key);
  if (!lanes) return std::unexpected(std::move(lanes.error()));
  return analyze_bleed(lanes->mic, lanes->loopback, 0.0f);
}

std::vector<CommandSpec> far_end_commands() {
  return {
      {"cmd_detect_running_call_apps", Mode::Sync, detect_running_call_apps, Lane::Independent,
          {}, "RunningCallApps"},
      // A long recording is read, decrypted and decoded in full first: it runs as a job of its
      // own, so neither the window nor the other commands wait for it.
      {"cmd_diagnose_bleed", Mode::Sync, diagnose_bleed_command, Lane::Background,
          {}, "BleedReport"},
  };
}

}  // namespace tess
