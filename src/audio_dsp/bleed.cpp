#include "audio_dsp/bleed.hpp"

#include <fmt/format.h>

#include <cmath>

#include "audio_dsp/channel_align.hpp"

namespace tess {
namespace {

constexpr std::size_t kWindow = 8000;    // half a second
constexpr std::size_t kMaxDelay = 8000;  // 500 ms
constexpr std::size_t kDecimation = 4;   // every fourth sample of the correlation
constexpr float kActiveRms = 0.005f;
constexpr float kSilentDbfs = -180.0f;

float level_dbfs(std::span<const float> x) {
  float sum = 0.0f;
  for (float v : x) sum += v * v;
  const float rms = std::sqrt(sum / static_cast<float>(x.size()));
  return 20.0f * std::log10(rms + 1e-9f);
}

float window_rms(std::span<const float> x) {
  float sum = 0.0f;
  for (float v : x) sum += v * v;
  return std::sqrt(sum / static_cast<float>(x.size()));
}

std::string verdict_for(const BleedReport& r) {
  if (r.clock_drift_pct && std::abs(*r.clock_drift_pct) > 0.5f) {
    return fmt::format(
        "CLOCK DRIFT: the client's audio lane runs {:+.1f}% off the mic clock — echo cancellation "
        "cannot align, so doubled/mislabeled speech is expected on speaker setups. Re-transcribe "
        "repairs this session; updated versions correct new recordings automatically.",
        *r.clock_drift_pct);
  }
  const float c = std::abs(r.bleed_correlation);
  if (c < 0.05f) return "No significant bleed detected — channels are clean.";
  if (c < 0.15f) {
    return fmt::format(
        "Mild bleed ({:.0f}% correlated) at {:.0f} ms. Occasional ghost lines possible; AEC is "
        "mostly working.",
        100.0f * c, r.bleed_lag_ms);
  }
  return fmt::format(
      "STRONG bleed ({:.0f}% correlated) at {:.0f} ms — the far end is re-entering the mic. This "
      "produces ghost Therapist lines. AEC advance is {:.0f} ms; if the bleed lag differs a lot, "
      "the canceller is aimed wrong for this setup. Try headphones to confirm.",
      100.0f * c, r.bleed_lag_ms, r.aec_advance_ms);
}

nlohmann::ordered_json float_value(float v) {
  return std::isfinite(v) ? nlohmann::ordered_json(f32_json(v)) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_json(const BleedReport& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["duration_sec"] = float_value(r.duration_sec);
  j["sample_rate"] = r.sample_rate;
  j["mic_level_dbfs"] = float_value(r.mic_level_dbfs);
  j["loop_level_dbfs"] = float_value(r.loop_level_dbfs);
  j["both_active_pct"] = float_value(r.both_active_pct);
  j["bleed_correlation"] = float_value(r.bleed_correlation);
  j["bleed_lag_ms"] = float_value(r.bleed_lag_ms);
  j["aec_advance_ms"] = float_value(r.aec_advance_ms);
  j["clock_drift_pct"] = r.clock_drift_pct ? float_value(*r.clock_drift_pct) : nullptr;
  j["verdict"] = r.verdict;
  return j;
}

BleedReport analyze_bleed(std::span<const float> mic_in, std::span<const float> far_in,
                          float aec_advance_ms) {
  const std::size_t n = std::min(mic_in.size(), far_in.size());
  const auto mic = mic_in.first(n);
  const auto far = far_in.first(n);
  BleedReport r;
  r.aec_advance_ms = aec_advance_ms;
  r.duration_sec = static_cast<float>(n) / static_cast<float>(kBleedRate);
  if (n > 0) {
    r.mic_level_dbfs = level_dbfs(mic);
    r.loop_level_dbfs = level_dbfs(far);
  } else {
    r.mic_level_dbfs = r.loop_level_dbfs = kSilentDbfs;
  }

  if (const std::size_t windows = n / kWindow; windows > 0) {
    std::size_t both = 0;
    for (std::size_t w = 0; w < windows; ++w) {
      if (window_rms(mic.subspan(w * kWindow, kWindow)) > kActiveRms &&
          window_rms(far.subspan(w * kWindow, kWindow)) > kActiveRms) {
        ++both;
      }
    }
    r.both_active_pct = 100.0f * static_cast<float>(both) / static_cast<float>(windows);
  }

  std::size_t best_delay = 0;
  if (n > kWindow) {
    double e_mic = 0, e_far = 0;
    for (std::size_t i = 0; i < n; ++i) {
      e_mic += static_cast<double>(mic[i]) * mic[i];
      e_far += static_cast<double>(far[i]) * far[i];
    }
    const double denominator = std::max(std::sqrt(e_far) * std::sqrt(e_mic), 1e-9);
    float best = 0.0f;
    for (std::size_t delay = 0; delay <= kMaxDelay; delay += kDecimation) {
      double s = 0;
      for (std::size_t j = 0; delay + j < n; j += kDecimation) {
        s += static_cast<double>(mic[delay + j]) * far[j];
      }
      const auto c = static_cast<float>(static_cast<double>(kDecimation) * s / denominator);
      if (std::abs(c) > std::abs(best)) {
        best = c;
        best_delay = delay;
      }
    }
    r.bleed_correlation = best;
  }
  r.bleed_lag_ms = static_cast<float>(best_delay) / static_cast<float>(kBleedRate) * 1000.0f;

  if (const auto rate = estimate_rate_error(mic, far, kBleedRate); rate.found) {
    r.clock_drift_pct = static_cast<float>((rate.ratio - 1.0) * 100.0);
  }
  r.verdict = verdict_for(r);
  return r;
}

}  // namespace tess
