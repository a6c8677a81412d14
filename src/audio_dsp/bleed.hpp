// Bleed diagnosis of a split recording: how loud each lane is, how often both carry sound, how
// strongly and how late the far end shows up in the microphone lane, and whether the two lanes
// run on different clocks, summed up in one verdict. Only numbers, never audio or words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace tess {

inline constexpr std::uint32_t kBleedRate = 16000;
// The bleed is looked for at delays 0, 4, 8, … up to 500 ms, on every fourth sample of the lanes.
inline constexpr std::size_t kBleedDelayStep = 4;
inline constexpr std::size_t kBleedMaxDelay = 8000;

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

// For each delay d = 0, kBleedDelayStep, … kBleedMaxDelay over the lanes' overlap of n
// samples: kBleedDelayStep × Σ mic[d + j] × far[j] over j = 0, kBleedDelayStep, … with d + j < n,
// divided by the square roots of both lanes' whole energies. Empty when the overlap is half a
// second or shorter.
std::vector<float> bleed_correlations(std::span<const float> mic, std::span<const float> far);

// Both lanes at 16000 Hz; only their overlap is used. Never fails.
BleedReport analyze_bleed(std::span<const float> mic, std::span<const float> far,
                          float aec_advance_ms);

}  // namespace tess
