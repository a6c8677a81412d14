// Bleed diagnosis of a split recording: how loud each lane is, how often both carry sound, how
// strongly and how late the far end shows up in the microphone lane, and whether the two lanes
// run on different clocks, summed up in one verdict. Only numbers, never audio or words.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "util/json.hpp"

namespace tess {

inline constexpr std::uint32_t kBleedRate = 16000;

struct BleedReport {
  float duration_sec = 0.0f;
  std::uint32_t sample_rate = kBleedRate;
  float mic_level_dbfs = -180.0f;
  float loop_level_dbfs = -180.0f;
  float both_active_pct = 0.0f;
  float bleed_correlation = 0.0f;
  float bleed_lag_ms = 0.0f;
  float aec_advance_ms = 0.0f;
  std::optional<float> clock_drift_pct;
  std::string verdict;
};
nlohmann::ordered_json to_json(const BleedReport& report);

// Both lanes at 16000 Hz; only their overlap is used. Never fails.
BleedReport analyze_bleed(std::span<const float> mic, std::span<const float> far,
                          float aec_advance_ms);

}  // namespace tess
