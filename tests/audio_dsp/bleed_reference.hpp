// The bleed correlation by its definition, one strided dot product a delay summed in double: the
// yardstick that the diagnosis's transform-based correlation is held to, slow (every delay walks
// the whole overlap) but with nothing to get wrong.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "audio_dsp/bleed.hpp"

namespace tess::testing {

inline std::vector<float> direct_bleed_correlations(std::span<const float> mic,
                                                    std::span<const float> far) {
  const std::size_t n = std::min(mic.size(), far.size());
  std::vector<float> out;
  if (n <= kBleedRate / 2) return out;  // half a second or less
  double e_mic = 0, e_far = 0;
  for (std::size_t i = 0; i < n; ++i) {
    e_mic += static_cast<double>(mic[i]) * mic[i];
    e_far += static_cast<double>(far[i]) * far[i];
  }
  const double denominator = std::max(std::sqrt(e_far) * std::sqrt(e_mic), 1e-9);
  for (std::size_t delay = 0; delay <= kBleedMaxDelay; delay += kBleedDelayStep) {
    double s = 0;
    for (std::size_t j = 0; delay + j < n; j += kBleedDelayStep) {
      s += static_cast<double>(mic[delay + j]) * far[j];
    }
    out.push_back(static_cast<float>(static_cast<double>(kBleedDelayStep) * s / denominator));
  }
  return out;
}

struct BleedPeak {
  std::size_t delay = 0;  // samples
  float correlation = 0.0f;
};

// The delay of the largest magnitude, the earliest of equals; delay 0 and 0 when there is none.
inline BleedPeak strongest(const std::vector<float>& correlations) {
  BleedPeak peak;
  for (std::size_t i = 0; i < correlations.size(); ++i) {
    if (std::abs(correlations[i]) > std::abs(peak.correlation)) {
      peak = {i * kBleedDelayStep, correlations[i]};
    }
  }
  return peak;
}

}  // namespace tess::testing
