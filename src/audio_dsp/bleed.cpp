#include "audio_dsp/bleed.hpp"

#include <fmt/format.h>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/tx.h>
}

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "audio_dsp/channel_align.hpp"

namespace tess {
namespace {

constexpr std::size_t kWindow = 8000;  // half a second
constexpr std::size_t kMaxDelay = kBleedMaxDelay;
constexpr std::size_t kDecimation = kBleedDelayStep;
constexpr std::size_t kLags = kMaxDelay / kDecimation + 1;
// The correlation's transform length: each transform takes this many microphone samples and the
// far-end samples that all lags can reach inside them, so no lag wraps around.
constexpr std::size_t kFftSize = 16384;
constexpr std::size_t kFarBlock = kFftSize - (kLags - 1);
constexpr std::size_t kBins = kFftSize / 2 + 1;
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

struct TxFree {
  void operator()(AVTXContext* tx) const { av_tx_uninit(&tx); }
};
using TxContext = std::unique_ptr<AVTXContext, TxFree>;

// A power-of-two transform fails to set up only for want of memory.
TxContext make_rdft(AVTXType type, bool inverse, const void* scale, av_tx_fn& fn) {
  AVTXContext* tx = nullptr;
  if (av_tx_init(&tx, &fn, type, inverse ? 1 : 0, static_cast<int>(kFftSize), scale, 0) < 0) {
    throw std::bad_alloc();
  }
  return TxContext(tx);
}

struct AvFree {
  void operator()(void* p) const { av_free(p); }
};
// The transforms want buffers aligned for the widest vector unit; av_malloc aligns them so.
template <typename T>
std::unique_ptr<T[], AvFree> av_buffer(std::size_t count) {
  void* p = av_malloc(count * sizeof(T));
  if (p == nullptr) throw std::bad_alloc();
  return std::unique_ptr<T[], AvFree>(static_cast<T*>(p));
}

// lane[kDecimation × (from + i)] for i < count, zeros after the lane's end and up to the
// transform length.
void gather(std::span<const float> lane, std::size_t from, std::size_t count, float* out) {
  std::size_t i = 0;
  for (std::size_t at = from * kDecimation; i < count && at < lane.size(); ++i, at += kDecimation) {
    out[i] = lane[at];
  }
  std::fill(out + i, out + kFftSize, 0.0f);
}

// Σ mic[d + j] × far[j] for the kLags delays. On every fourth sample the lanes become two
// sequences of ceil(n / 4) values and the sums are their plain cross-correlation at lags
// 0 … kLags − 1: the far sequence in blocks, each against the stretch of the microphone that its
// lags reach, transformed in single precision; the products of their transforms add up in double and one inverse
// transform, in double, gives every lag. A few transform buffers, whatever the length.
std::vector<double> strided_cross_sums(std::span<const float> mic, std::span<const float> far) {
  const std::size_t n = mic.size();
  const std::size_t points = (n + kDecimation - 1) / kDecimation;
  const float unit = 1.0f;
  const double inverse_scale = 1.0 / static_cast<double>(kFftSize);
  av_tx_fn forward_fn = nullptr, inverse_fn = nullptr;
  const auto forward = make_rdft(AV_TX_FLOAT_RDFT, false, &unit, forward_fn);
  const auto inverse = make_rdft(AV_TX_DOUBLE_RDFT, true, &inverse_scale, inverse_fn);

  auto mic_time = av_buffer<float>(kFftSize);
  auto far_time = av_buffer<float>(kFftSize);
  auto mic_bins = av_buffer<AVComplexFloat>(kBins);
  auto far_bins = av_buffer<AVComplexFloat>(kBins);
  auto sum = av_buffer<AVComplexDouble>(kBins);
  std::fill(sum.get(), sum.get() + kBins, AVComplexDouble{0.0, 0.0});
  for (std::size_t start = 0; start < points; start += kFarBlock) {
    gather(mic, start, kFftSize, mic_time.get());
    gather(far, start, kFarBlock, far_time.get());
    forward_fn(forward.get(), mic_bins.get(), mic_time.get(), sizeof(float));
    forward_fn(forward.get(), far_bins.get(), far_time.get(), sizeof(float));
    // The imaginary parts of the first and last bins are zero for real input, but the forward
    // transform of some FFmpeg releases leaves the last one unwritten.
    mic_bins[0].im = far_bins[0].im = 0.0f;
    mic_bins[kBins - 1].im = far_bins[kBins - 1].im = 0.0f;
    // Correlation is the microphone's transform times the far end's conjugate, bin by bin.
    for (std::size_t k = 0; k < kBins; ++k) {
      const double mr = mic_bins[k].re, mi = mic_bins[k].im;
      const double fr = far_bins[k].re, fi = far_bins[k].im;
      sum[k].re += mr * fr + mi * fi;
      sum[k].im += mi * fr - mr * fi;
    }
  }
  auto lags = av_buffer<double>(kFftSize);
  inverse_fn(inverse.get(), lags.get(), sum.get(), sizeof(AVComplexDouble));
  return std::vector<double>(lags.get(), lags.get() + kLags);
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

std::vector<float> bleed_correlations(std::span<const float> mic_in,
                                      std::span<const float> far_in) {
  const std::size_t n = std::min(mic_in.size(), far_in.size());
  if (n <= kWindow) return {};
  const auto mic = mic_in.first(n);
  const auto far = far_in.first(n);
  double e_mic = 0, e_far = 0;
  for (std::size_t i = 0; i < n; ++i) {
    e_mic += static_cast<double>(mic[i]) * mic[i];
    e_far += static_cast<double>(far[i]) * far[i];
  }
  const double denominator = std::max(std::sqrt(e_far) * std::sqrt(e_mic), 1e-9);
  const auto sums = strided_cross_sums(mic, far);
  std::vector<float> out(kLags);
  for (std::size_t d = 0; d < kLags; ++d) {
    out[d] = static_cast<float>(static_cast<double>(kDecimation) * sums[d] / denominator);
  }
  return out;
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

  // The strongest delay by magnitude, reported with its sign; the earliest wins a tie.
  std::size_t best_delay = 0;
  const auto correlations = bleed_correlations(mic, far);
  for (std::size_t d = 0; d < correlations.size(); ++d) {
    if (std::abs(correlations[d]) > std::abs(r.bleed_correlation)) {
      r.bleed_correlation = correlations[d];
      best_delay = d * kDecimation;
    }
  }
  r.bleed_lag_ms = static_cast<float>(best_delay) / static_cast<float>(kBleedRate) * 1000.0f;

  if (const auto rate = estimate_rate_error(mic, far, kBleedRate); rate.found) {
    r.clock_drift_pct = static_cast<float>((rate.ratio - 1.0) * 100.0);
  }
  r.verdict = verdict_for(r);
  return r;
}

}  // namespace tess
