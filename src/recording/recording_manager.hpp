// The application-wide recording state: at most one recording runs at a time. The manager holds
// it while it runs so that other subsystems can ask whether a recording runs, and so that a
// session that goes away while it is being recorded takes its recording with it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/util.hpp"

namespace tess {

// The recording that runs now.
struct ActiveRecording {
  std::string session_id;
  // Absolute path of the file really being written (inside `recordings` of the app-data folder).
  std::filesystem::path audio_path;
  // Ends the capture; when it returns nothing writes to the file any more. Called at most once.
  std::function<void()> stop;
};

// Registered once by the setup hook, idle. The slot's lock is taken before the database lock
// whenever both are needed, never the other way round.
struct RecordingManager {
  Guarded<std::optional<ActiveRecording>> active;
};

// Whether a recording runs; a poisoned lock reads as idle.
bool is_recording(RecordingManager& manager);

// When the recording that runs belongs to that session: takes it out of the manager, stops it
// (outside the lock) and answers the file it was writing. Nothing when another session or none
// is recording, or the lock is poisoned. The file is neither finalized nor encrypted.
std::optional<std::filesystem::path> abandon_recording_for_session(RecordingManager& manager,
                                                                   std::string_view session_id);

}  // namespace tess
