#include "recording/recording_manager.hpp"

namespace tess {

bool is_recording(RecordingManager& manager) {
  auto slot = manager.active.lock();
  return slot && (*slot)->has_value();
}

std::optional<std::filesystem::path> abandon_recording_for_session(RecordingManager& manager,
                                                                   std::string_view session_id) {
  std::optional<ActiveRecording> taken;
  {
    auto slot = manager.active.lock();
    if (!slot || !**slot || (**slot)->session_id != session_id) return std::nullopt;
    taken = std::move(**slot);
    (*slot)->reset();
  }
  // Stopping waits for the capture to end, which must not hold up the manager.
  if (taken->stop) taken->stop();
  return std::move(taken->audio_path);
}

}  // namespace tess
