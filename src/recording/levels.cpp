// The small values that the capture paths, the start and the stop share.
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "db/db.hpp"
#include "lib/log.hpp"
#include "recording/capture.hpp"
#include "util/json.hpp"
#include "util/tuning.hpp"

namespace tess {

// Helpers that turn sample blocks into a meter level and its JSON payload, read two settings and
// format a duration. block_rms feeds display_level, and level_payload wraps a level for sending.
// They keep no state of their own.
Json level_payload(float level) {
  Json payload = Json::object();
  if (std::isfinite(level)) {
    payload["level"] = f32_json(level);
  } else {
    // JSON has no NaN or infinity, so such a level is sent as null.
    payload["level"] = nullptr;
  }
  return payload;
}

float block_rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  float sum = 0.0f;
  for (float x : samples) sum += x * x;
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

float display_level(std::span<const float> mono) {
  // Loudness is capped at 1, then curved so quiet sound still shows: 0.1 gives log10(1.9), about
  // 0.28, and 1 gives exactly 1. A NaN fails the test below and gives 0.
  const float r = std::min(block_rms(mono), 1.0f);
  return r > 0.0f ? std::log10(1.0f + 9.0f * r) : 0.0f;
}

std::expected<bool, std::string> get_capture_system_audio_on_telehealth(AppDb& db) {
  auto value = get_config_value(db, "capture_system_audio_on_telehealth");
  if (!value) return std::unexpected(std::move(value.error()));
  // Only the exact text "false" turns this off; a missing value counts as on.
  return !(*value && **value == "false");
}

std::uint64_t far_end_lost_threshold_secs() {
  constexpr std::uint64_t kDefault = 600;
  const auto set = far_end_lost_minutes_now();
  if (!set) return kDefault;
  const std::uint64_t minutes = *set;
  log::warn(kRecordingLog, "Far-end-lost threshold overridden via {}: {} min (default {} min)",
            tuning_switch_name(TuningSwitch::FarEndLostMinutes), minutes, kDefault / 60);
  // A huge minute count means "never": it saturates rather than wrapping to a short threshold.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return minutes > kMax / 60 ? kMax : minutes * 60;
}

std::string format_mm_ss(std::uint64_t seconds) {
  // Minutes do not roll over into hours: 3725 seconds gives "62:05".
  return fmt::format("{:02}:{:02}", seconds / 60, seconds % 60);
}

}  // namespace tess
