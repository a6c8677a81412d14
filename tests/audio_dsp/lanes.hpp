// Synthetic lanes for the far-end signal processing: speech-like bursts of noise with pauses,
// so that the loudness envelope varies the way a conversation's does, and the far end put into
// the microphone lane as bleed with a known delay, gain and clock error.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace tess::testing {

// Bursts of 0.2–1.4 s of band-limited noise at varying loudness, separated by 0.1–0.9 s of
// silence.
// `smoothing` is the pole of the low-pass: nearer 1 gives a duller sound, which stays alike
// under the slight stretch of a clock error.
inline std::vector<float> talk(std::uint32_t rate, double seconds, std::uint32_t seed,
                               float loudness = 0.3f, float smoothing = 0.6f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_real_distribution<double> burst(0.2, 1.4), pause(0.1, 0.9), gain(0.4, 1.0);
  const auto n = static_cast<std::size_t>(seconds * rate);
  std::vector<float> out(n, 0.0f);
  std::size_t at = static_cast<std::size_t>(pause(rng) * rate);
  while (at < n) {
    const auto len = static_cast<std::size_t>(burst(rng) * rate);
    const auto g = static_cast<float>(gain(rng)) * loudness;
    float smooth = 0.0f;
    for (std::size_t i = at; i < std::min(n, at + len); ++i) {
      smooth = smoothing * smooth + (1.0f - smoothing) * unit(rng);
      out[i] = g * smooth;
    }
    at += len + static_cast<std::size_t>(pause(rng) * rate);
  }
  return out;
}

// The lane as a second clock would capture it: output position u holds source(u / ratio −
// lag), linearly interpolated; silence outside the source.
inline std::vector<float> recaptured(const std::vector<float>& source, double lag, double ratio) {
  std::vector<float> out(source.size(), 0.0f);
  for (std::size_t u = 0; u < out.size(); ++u) {
    const double p = static_cast<double>(u) / ratio - lag;
    if (p < 0.0 || p + 1.0 >= static_cast<double>(source.size())) continue;
    const auto k = static_cast<std::size_t>(p);
    const double f = p - static_cast<double>(k);
    out[u] = static_cast<float>((1.0 - f) * source[k] + f * source[k + 1]);
  }
  return out;
}

// a + gain × b, sample by sample, over a's length.
inline std::vector<float> mixed(const std::vector<float>& a, const std::vector<float>& b,
                                float gain) {
  std::vector<float> out(a);
  for (std::size_t i = 0; i < out.size() && i < b.size(); ++i) out[i] += gain * b[i];
  return out;
}

inline double energy(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double e = 0;
  for (std::size_t i = from; i < to && i < x.size(); ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

}  // namespace tess::testing
