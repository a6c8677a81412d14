/*
 * Measures how the loopback lane slides against the microphone lane and resamples the loopback so
 * that both share one timeline. The work goes from coarse to fine: a search over stretched
 * loudness envelopes finds large rate errors, lags of 10-second envelope stretches give the
 * remaining drift, and sample-level matches in 5-second windows give the final offset and drift.
 * Throughout, microphone sample i belongs to loopback position offset + i × (1 + drift), and each
 * stage's result is folded into that one mapping before the lane is rewritten. The estimators need
 * at least 30 seconds of overlap. When nothing is found with enough confidence, the loopback stays
 * as it was.
 */
#include "audio_dsp/channel_align.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "lib/log.hpp"
#include "util/tuning.hpp"

namespace tess {
namespace {

constexpr double kMinSeconds = 30.0;
// This 0.2 % serves three times: as the reach of the fine rate search around the coarse result, as
// the distance from 1 below which a ratio is accepted without having to beat the unstretched peak,
// and as the smallest rate error align_loopback_to_mic corrects directly.
constexpr double kRateThreshold = 0.002;
// Counted in decimated envelope values of 100 ms each, so the rate search tolerates an offset of
// up to ±3 s between the lanes.
constexpr int kRateLags = 30;
// Applies to two different correlations: the best peak of the rate search and the peak of each
// single drift stretch.
constexpr double kMinRatePeak = 0.25;
constexpr double kBleedActivity = 0.8;
constexpr double kBleedMicShare = 0.25;
constexpr double kActiveSample = 0.0001;
constexpr std::size_t kMinBleedHops = 100;
constexpr std::size_t kMinAnchors = 4;
// In 10-ms hops, so an anchor is looked for within ±500 ms.
constexpr int kCoarseHops = 50;
constexpr float kMinAnchorScore = 0.15f;
constexpr double kGuard = 1e-12;
// Envelope stretches for the drift estimate: 10 s each, searched over ±600 ms.
constexpr std::size_t kDriftStretchHops = 1000;
constexpr int kDriftLags = 60;
constexpr std::size_t kMaxDriftStretches = 24;
// Below this a residual drift moves a 5-s anchor window by under two samples at 16 kHz.
constexpr double kMinEnvelopeDrift = 20e-6;

template <typename... Args>
void skew_debug(fmt::format_string<Args...> f, Args&&... args) {
  if (!process_tuning().skew_debug) return;
  std::fputs((fmt::format(f, std::forward<Args>(args)...) + "\n").c_str(), stderr);
}

std::size_t hop_of(std::uint32_t rate) {
  // The floor of 1 keeps rates below 100 Hz from giving a zero hop, by which the callers divide.
  return std::max<std::size_t>(rate / 100, 1);
}

// sqrt(Σx² ÷ hop) over each whole hop.
std::vector<double> rms_envelope(std::span<const float> x, std::size_t hop) {
  std::vector<double> out(x.size() / hop);
  for (std::size_t h = 0; h < out.size(); ++h) {
    double e = 0;
    for (std::size_t i = h * hop; i < (h + 1) * hop; ++i) e += static_cast<double>(x[i]) * x[i];
    out[h] = std::sqrt(e / static_cast<double>(hop));
  }
  return out;
}

// Reads b at positions i × r, so r above 1 shortens it: 600 values at r = 1.02 become 588, and
// out[100] is taken from b[102]. Positions at or past the last value stay zero, which also keeps
// b[k + 1] in range.
std::vector<double> resample_envelope(std::span<const double> b, double r) {
  std::vector<double> out(static_cast<std::size_t>(static_cast<double>(b.size()) / r));
  const double last = static_cast<double>(b.size()) - 1.0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double p = static_cast<double>(i) * r;
    if (p >= last) continue;
    const auto k = static_cast<std::size_t>(p);
    const double f = p - static_cast<double>(k);
    out[i] = (1.0 - f) * b[k] + f * b[k + 1];
  }
  return out;
}

// The energies are summed anew over the overlap at each lag, so a lag with less overlap is not
// marked down for it. The peak starts at 0, so lanes that only correlate negatively, or are
// silent, give 0.
double normalised_peak(std::span<const double> a, std::span<const double> b, int max_lag) {
  double peak = 0.0;
  const auto nb = static_cast<std::ptrdiff_t>(b.size());
  for (int lag = -max_lag; lag <= max_lag; ++lag) {
    double sab = 0, saa = 0, sbb = 0;
    for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(a.size()); ++i) {
      const std::ptrdiff_t j = i + lag;
      if (j < 0 || j >= nb) continue;
      sab += a[static_cast<std::size_t>(i)] * b[static_cast<std::size_t>(j)];
      saa += a[static_cast<std::size_t>(i)] * a[static_cast<std::size_t>(i)];
      sbb += b[static_cast<std::size_t>(j)] * b[static_cast<std::size_t>(j)];
    }
    peak = std::max(peak, sab / (std::sqrt(saa) * std::sqrt(sbb) + kGuard));
  }
  return peak;
}

// Differencing weakens the low frequencies and sharpens the correlation peak. The result is one
// sample shorter than the input, and the empty case is split off because size() − 1 would wrap
// around.
std::vector<float> first_difference(std::span<const float> x) {
  std::vector<float> out(x.empty() ? 0 : x.size() - 1);
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = x[k + 1] - x[k];
  return out;
}

// x is a position in the microphone lane and y the lag there, both in samples: microphone sample x
// matches loopback sample x + y. The drift estimate reuses the type for its line points and leaves
// the score at 0.
struct Anchor {
  double x = 0;
  double y = 0;
  double score = 0;  // of the window that gave the anchor; for the debug lines
};

struct Line {
  double slope = 0;
  double intercept = 0;
};

// Ordinary least squares of y over x; the input must not be empty. The points (0, 10) and (100,
// 12) give slope 0.02 and intercept 10. When all x coincide the slope is undefined, so the mean of
// y is returned as a flat line.
Line fit_line(std::span<const Anchor> anchors) {
  const auto n = static_cast<double>(anchors.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& a : anchors) {
    sx += a.x;
    sy += a.y;
    sxx += a.x * a.x;
    sxy += a.x * a.y;
  }
  const double d = n * sxx - sx * sx;
  if (std::abs(d) < 1e-9) return {0.0, sy / n};
  const double slope = (n * sxy - sx * sy) / d;
  return {slope, (sy - slope * sx) / n};
}

// The lag at which the far-end window matches the microphone window, with its score, or
// nothing when the score is too low.
std::optional<Anchor> find_anchor(std::span<const float> mic_window,
                                  std::span<const float> loop_window, std::size_t hop,
                                  std::uint32_t rate, double position) {
  const auto m = first_difference(mic_window);
  const auto l = first_difference(loop_window);
  const auto me = rms_envelope(m, hop);
  const auto le = rms_envelope(l, hop);
  int coarse = -kCoarseHops;
  double best_sum = -std::numeric_limits<double>::infinity();
  const auto nle = static_cast<std::ptrdiff_t>(le.size());
  // First pass: the 10-ms envelopes of the differenced windows narrow the lag to a whole hop,
  // which spares the sample-level pass below from covering the full ±500 ms.
  for (int k = -kCoarseHops; k <= kCoarseHops; ++k) {
    double s = 0;
    for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(me.size()); ++i) {
      const std::ptrdiff_t j = i + k;
      if (j >= 0 && j < nle) s += me[static_cast<std::size_t>(i)] * le[static_cast<std::size_t>(j)];
    }
    if (s > best_sum) {
      best_sum = s;
      coarse = k;
    }
  }
  // 15 ms to each side, 240 samples at 16 kHz: more than one hop, so the rounding of the coarse
  // lag to whole hops stays within reach.
  const auto tol = static_cast<std::ptrdiff_t>(rate * 15 / 1000);
  const std::ptrdiff_t centre = coarse * static_cast<std::ptrdiff_t>(hop);
  const auto nl = static_cast<std::ptrdiff_t>(l.size());
  const auto nm = static_cast<std::ptrdiff_t>(m.size());
  std::ptrdiff_t refined = centre - tol;
  double best = -1.0;
  for (std::ptrdiff_t lag = centre - tol; lag <= centre + tol; ++lag) {
    // The bounds keep both j and j + lag inside their windows; for a negative lag the first −lag
    // microphone samples have no partner.
    const std::ptrdiff_t j0 = std::max<std::ptrdiff_t>(0, -lag);
    const std::ptrdiff_t j1 = std::min(nm, nl - lag);
    double s = 0;
    for (std::ptrdiff_t j = j0; j < j1; ++j) {
      s += static_cast<double>(m[static_cast<std::size_t>(j)]) *
           l[static_cast<std::size_t>(j + lag)];
    }
    // The magnitude counts, so an echo that arrives with inverted polarity is matched as well.
    s = std::abs(s);
    if (s > best) {
      best = s;
      refined = lag;
    }
  }
  double em = 0, el = 0;
  for (float v : m) em += static_cast<double>(v) * v;
  for (float v : l) el += static_cast<double>(v) * v;
  // Normalised by the energies of the whole windows, not of the overlap, so the score stays at or
  // below 1 and large lags score slightly lower. The guard turns silence into a score of 0, which
  // is then rejected.
  const double score = best / (std::sqrt(em) * std::sqrt(el) + kGuard);
  skew_debug("[skew]   coarse {} frames, refined {}, peak {:.3f}", coarse, refined, score);
  if (static_cast<float>(score) < kMinAnchorScore) return std::nullopt;
  return Anchor{position, static_cast<double>(refined), score};
}

// The 10-ms RMS envelopes of both lanes over their common whole hops, for lanes of 30 s or more.
struct HopEnvelopes {
  std::size_t hop = 0;
  std::size_t samples = 0;
  std::vector<double> mic, loop;
};
std::optional<HopEnvelopes> hop_envelopes(std::span<const float> mic,
                                          std::span<const float> loopback, std::uint32_t rate) {
  const std::size_t n = std::min(mic.size(), loopback.size());
  if (static_cast<double>(n) < kMinSeconds * rate) return std::nullopt;
  HopEnvelopes env;
  env.hop = hop_of(rate);
  // Cut to whole hops so that both envelopes have the same length: 480100 samples at 16 kHz become
  // 480000, or 3000 hops.
  env.samples = n / env.hop * env.hop;
  env.mic = rms_envelope(mic.first(env.samples), env.hop);
  env.loop = rms_envelope(loopback.first(env.samples), env.hop);
  return env;
}

// Normalised correlation of a with b at offset k (b[i + k] against a[i]), means removed.
double stretch_correlation(std::span<const double> a, std::span<const double> b,
                           std::ptrdiff_t k) {
  // b must hold at least a.size() + k values. RMS envelopes are never negative, so without
  // removing the means two steady levels would correlate strongly at any offset.
  const auto n = static_cast<std::ptrdiff_t>(a.size());
  double ma = 0, mb = 0;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    ma += a[static_cast<std::size_t>(i)];
    mb += b[static_cast<std::size_t>(i + k)];
  }
  ma /= static_cast<double>(n);
  mb /= static_cast<double>(n);
  double sab = 0, saa = 0, sbb = 0;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const double x = a[static_cast<std::size_t>(i)] - ma;
    const double y = b[static_cast<std::size_t>(i + k)] - mb;
    sab += x * y;
    saa += x * x;
    sbb += y * y;
  }
  return sab / (std::sqrt(saa * sbb) + kGuard);
}

// The skew of `lane` against the microphone once it is resampled `ratio` fast, with the drift
// the envelopes still show taken out first: a residual clock error above 20 ppm smears the 5-s
// anchor windows until none of them matches. The estimate is of the lane as given; `ratio`
// comes back with the drift folded in.
std::optional<SkewEstimate> skew_after_drift(std::span<const float> mic,
                                             std::span<const float> lane, std::uint32_t rate,
                                             double& ratio) {
  std::vector<float> corrected;
  std::span<const float> view = lane;
  // At a ratio of exactly 1 the lane is viewed as it is, without a copy or an interpolation.
  if (ratio != 1.0) {
    corrected = warp_resample(lane, 0.0, ratio - 1.0);
    view = corrected;
  }
  if (const auto drift = estimate_envelope_drift(mic, view, rate);
      drift && std::abs(*drift) > kMinEnvelopeDrift) {
    skew_debug("[skew] envelope drift {:+.0f} ppm", *drift * 1e6);
    // The drift was measured on the already stretched view, so the two factors multiply. The
    // caller sees this updated ratio even when no skew is found below.
    ratio *= 1.0 + *drift;
    // Resampled again from the original lane rather than from the first correction, so
    // interpolation losses do not add up. The assignment replaces the buffer behind the view,
    // which therefore has to be set again.
    corrected = warp_resample(lane, 0.0, ratio - 1.0);
    view = corrected;
  }
  const auto skew = estimate_skew(mic, view, rate);
  if (!skew) return std::nullopt;
  // Maps the result back to the lane as given: position p of the view is position ratio × p of the
  // lane. With ratio 1.01, offset 800 and drift 0.0001 the lane's offset is 808 and its drift
  // 0.010101.
  return SkewEstimate{ratio * skew->offset, ratio * (1.0 + skew->drift) - 1.0, skew->anchors};
}

}  // namespace

// Output sample i is read at offset + i × (1 + drift) by linear interpolation, and the length
// stays the same. With offset 2.5 and no drift, out[0] is the mean of lane[2] and lane[3]. A
// positive offset thus moves the lane earlier and leaves zeros at its end.
std::vector<float> warp_resample(std::span<const float> lane, double offset, double drift) {
  std::vector<float> out(lane.size(), 0.0f);
  const double end = static_cast<double>(lane.size()) - 1.0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double p = offset + static_cast<double>(i) * (1.0 + drift);
    // Must come before the cast, since a negative position does not fit size_t. Stopping short of
    // the last sample keeps lane[k + 1] in range.
    if (p < 0.0 || p >= end) continue;
    const auto k = static_cast<std::size_t>(p);
    const double f = p - static_cast<double>(k);
    out[i] = static_cast<float>((1.0 - f) * lane[k] + f * lane[k + 1]);
  }
  return out;
}

// Averages each ten hops into one 100-ms value, drops an incomplete last group and removes the
// overall mean, so that steady loudness does not pass for a match.
std::vector<double> decimate_envelope(std::span<const double> values) {
  std::vector<double> out(values.size() / 10);
  double mean = 0;
  for (std::size_t g = 0; g < out.size(); ++g) {
    double s = 0;
    for (std::size_t i = g * 10; i < g * 10 + 10; ++i) s += values[i];
    out[g] = s / 10.0;
    mean += out[g];
  }
  if (out.empty()) return out;
  mean /= static_cast<double>(out.size());
  for (double& v : out) v -= mean;
  return out;
}

RateEstimate estimate_rate_error(std::span<const float> mic, std::span<const float> loopback,
                                 std::uint32_t rate) {
  const std::size_t n = std::min(mic.size(), loopback.size());
  if (static_cast<double>(n) < kMinSeconds * rate) return {};
  const std::size_t hop = hop_of(rate);
  const std::size_t whole = n / hop * hop;
  const auto a = decimate_envelope(rms_envelope(mic.first(whole), hop));
  const auto b = decimate_envelope(rms_envelope(loopback.first(whole), hop));
  // From 100 Hz upwards the 30-second minimum already yields at least 300 values, so this only
  // turns away lower rates.
  if (a.size() < 60) return {};

  auto peak_at = [&](double r) { return normalised_peak(a, resample_envelope(b, r), kRateLags); };
  const double base = peak_at(1.0);
  double best_ratio = 1.0;
  double best_peak = base;
  // Coarse search from 0.94 to 1.06 in steps of 0.2 %. A ratio must beat the unstretched peak
  // strictly, so a tie stays at 1.
  for (int k = 0; k <= 60; ++k) {
    const double r = 0.94 + 0.002 * k;
    if (const double p = peak_at(r); p > best_peak) {
      best_peak = p;
      best_ratio = r;
    }
  }
  const double start = best_ratio - kRateThreshold;
  for (int k = 0;; ++k) {
    const double r = start + 0.0002 * k;
    // The upper end follows best_ratio while the start stays fixed. From a coarse 1.010 the scan
    // begins at 1.008 and would end at 1.012, but a better peak at 1.011 extends it to 1.013. The
    // tiny extra term absorbs rounding in r.
    if (r > best_ratio + kRateThreshold + 1e-12) break;
    if (const double p = peak_at(r); p > best_peak) {
      best_peak = p;
      best_ratio = r;
    }
  }
  if (best_peak < kMinRatePeak) return {};
  // A ratio far from 1 has to beat the unstretched peak by 5 %: with a base of 0.60 it needs more
  // than 0.63. A ratio near 1 needs no such gain, so a found estimate can also mean that the
  // clocks agree.
  if (std::abs(best_ratio - 1.0) < kRateThreshold || best_peak > 1.05 * base) {
    return {true, best_ratio};
  }
  return {};
}

std::optional<double> estimate_envelope_drift(std::span<const float> mic,
                                              std::span<const float> loopback,
                                              std::uint32_t rate) {
  const auto env = hop_envelopes(mic, loopback, rate);
  if (!env) return std::nullopt;
  const std::size_t hop = env->hop;
  const auto& me = env->mic;
  const auto& le = env->loop;
  const auto lags = static_cast<std::size_t>(kDriftLags);
  // Without this check the unsigned subtraction below would wrap around.
  if (me.size() < kDriftStretchHops + 2 * lags) return std::nullopt;
  const std::size_t span = me.size() - kDriftStretchHops - 2 * lags;
  // At least three stretches, which the line fit needs and which keeps count − 1 from being zero.
  // 60 s are 6000 hops: six stretches starting at hops 60, 1036 and so on up to 4940, where the
  // last still has its 60 hops of search room.
  const std::size_t count =
      std::clamp<std::size_t>(me.size() / kDriftStretchHops, 3, kMaxDriftStretches);
  std::vector<Anchor> points;
  for (std::size_t c = 0; c < count; ++c) {
    const std::size_t start = lags + span * c / (count - 1);
    const auto a = std::span(me).subspan(start, kDriftStretchHops);
    // Starts 60 hops before a does, so index k stands for a lag of k − 60 hops and k = 60 for no
    // lag.
    const auto b = std::span(le).subspan(start - lags, kDriftStretchHops + 2 * lags);
    std::vector<double> r(2 * lags + 1);
    std::size_t best = 0;
    for (std::size_t k = 0; k < r.size(); ++k) {
      r[k] = stretch_correlation(a, b, static_cast<std::ptrdiff_t>(k));
      if (r[k] > r[best]) best = k;
    }
    // A peak at either end of the search may belong to a higher one outside it, and it lacks a
    // neighbour for the parabola.
    if (r[best] < kMinRatePeak || best == 0 || best + 1 == r.size()) continue;
    // A parabola through the peak and its neighbours places the lag between hops.
    const double denom = r[best - 1] - 2.0 * r[best] + r[best + 1];
    // Neighbours of 0.5 and 0.7 around a peak of 0.8 give 0.25, a quarter hop towards the higher
    // one. A flat top would divide by almost zero, so it keeps the whole-hop lag.
    const double fraction =
        std::abs(denom) < kGuard ? 0.0 : std::clamp(0.5 * (r[best - 1] - r[best + 1]) / denom,
                                                    -0.5, 0.5);
    const double lag_hops = static_cast<double>(best) - static_cast<double>(lags) + fraction;
    // The stretch's middle and its lag are both in samples, so the slope of the fitted line is the
    // drift itself, as a plain ratio.
    points.push_back({static_cast<double>((start + kDriftStretchHops / 2) * hop),
                      lag_hops * static_cast<double>(hop)});
  }
  if (points.size() < 3) return std::nullopt;
  return fit_line(points).slope;
}

std::optional<SkewEstimate> estimate_skew(std::span<const float> mic,
                                          std::span<const float> loopback, std::uint32_t rate) {
  const auto env = hop_envelopes(mic, loopback, rate);
  if (!env) return std::nullopt;
  const std::size_t hop = env->hop;
  const std::size_t n = env->samples;
  const auto& mic_env = env->mic;
  const auto& loop_env = env->loop;
  const std::size_t hops = mic_env.size();

  std::vector<std::size_t> bleed;
  for (std::size_t h = 0; h < hops; ++h) {
    std::size_t active = 0;
    for (std::size_t i = h * hop; i < (h + 1) * hop; ++i) {
      if (std::abs(loopback[i]) > kActiveSample) ++active;
    }
    const double activity = static_cast<double>(active) / static_cast<double>(hop);
    // Keeps hops where the loopback carries sound nearly throughout while the microphone has less
    // than a quarter of its RMS. There the microphone is more likely to hold only the echo than
    // local speech over it.
    if (activity > kBleedActivity && mic_env[h] < kBleedMicShare * loop_env[h]) bleed.push_back(h);
  }
  if (bleed.size() < kMinBleedHops) return std::nullopt;
  // A twelfth of the recording, held between 5 s and 45 s: five minutes are 30000 hops, which
  // gives a stride of 2500 hops or 25 s.
  const std::size_t stride = std::clamp<std::size_t>(hops / 12, 500, 4500);
  skew_debug("[skew] bleed frames: {} of {}, stride {}", bleed.size(), hops, stride);

  const std::size_t window = 5 * static_cast<std::size_t>(rate);
  std::vector<Anchor> anchors;
  std::size_t threshold = bleed.front();
  for (std::size_t v : bleed) {
    if (v < threshold) continue;
    const std::size_t e = v * hop;
    std::optional<Anchor> anchor;
    // Bleed hops too close to the end for a full 5-second window give no anchor.
    if (e + window < n) {
      // The lag found is the window's average, which under drift is the lag at its middle.
      anchor = find_anchor(mic.subspan(e, window), loopback.subspan(e, window), hop, rate,
                           static_cast<double>(e + window / 2));
    }
    if (anchor) {
      skew_debug("[skew] anchor @{}s → ({}, {:.3f})", v / 100, anchor->y, anchor->score);
      anchors.push_back(*anchor);
    } else {
      skew_debug("[skew] anchor @{}s → None", v / 100);
    }
    // Moves on whether or not the window matched, so a failed attempt also uses up its stride.
    threshold = v + stride;
  }
  if (anchors.size() < kMinAnchors) return std::nullopt;
  Line line = fit_line(anchors);
  double sum_sq = 0;
  for (const auto& a : anchors) {
    const double r = a.y - (line.slope * a.x + line.intercept);
    sum_sq += r * r;
  }
  const double rms = std::sqrt(sum_sq / static_cast<double>(anchors.size()));
  std::vector<Anchor> kept;
  for (const auto& a : anchors) {
    // The outlier limit has one extra sample because anchors that lie almost exactly on the line
    // make rms close to zero, and rounding alone would then throw good ones out.
    if (std::abs(a.y - (line.slope * a.x + line.intercept)) <= 3.0 * rms + 1.0) kept.push_back(a);
  }
  if (kept.size() < kMinAnchors) return std::nullopt;
  line = fit_line(kept);
  // The intercept is the lag at the start of the recording. Only 5 ms to 500 ms is believed, 80 to
  // 8000 samples at 16 kHz; a zero or negative lag is refused.
  const double lo = static_cast<double>(rate) / 200.0;
  const double hi = static_cast<double>(rate) * 0.5;
  if (line.intercept < lo || line.intercept > hi) return std::nullopt;
  return SkewEstimate{line.intercept, line.slope, kept.size()};
}

// Returns true only when the loopback was rewritten. The skew search starts from ratio 1, so a
// rate error has to be small enough for the envelope drift or the anchors to catch it.
bool align_split_skew(std::span<const float> mic, std::vector<float>& loopback,
                      std::uint32_t rate) {
  if (process_tuning().no_skew_align) {
    log::warn(kChannelAlignLog,
              "Diarize[split]: skew alignment disabled by TESSARINE_NO_SKEW_ALIGN");
    return false;
  }
  double ratio = 1.0;
  const auto skew = skew_after_drift(mic, loopback, rate, ratio);
  if (!skew) {
    log::warn(kChannelAlignLog, "Diarize[split]: no confident skew estimate — channels unchanged");
    return false;
  }
  log::warn(kChannelAlignLog,
            "Diarize[split]: loopback skew {:.1f} ms {:+.1f} ppm ({} anchors) — aligning",
            skew->offset / rate * 1000.0, skew->drift * 1e6, skew->anchors);
  loopback = warp_resample(loopback, skew->offset, skew->drift);
  return true;
}

bool align_loopback_to_mic(std::span<const float> mic, std::vector<float>& loopback,
                           std::uint32_t rate) {
  if (process_tuning().no_skew_align) {
    log::warn(kChannelAlignLog, "Align[split]: alignment disabled by TESSARINE_NO_SKEW_ALIGN");
    return false;
  }
  const auto estimate = estimate_rate_error(mic, loopback, rate);
  // Without a clear rate error the lanes may still be offset or drift slightly, so the finer path
  // takes over and decides whether anything changes.
  if (!estimate.found || std::abs(estimate.ratio - 1.0) < kRateThreshold) {
    return align_split_skew(mic, loopback, rate);
  }
  const double e = estimate.ratio - 1.0;
  // The rate search steps by 0.02 %, so up to a few hundred ppm of clock error can remain.
  double ratio = estimate.ratio;
  // ratio goes in as the coarse rate and comes back with any envelope drift multiplied in, which
  // the fallback below relies on.
  const auto skew = skew_after_drift(mic, loopback, rate, ratio);
  double offset = 0.0;
  // Without a skew estimate the rate is still corrected, with no offset. Past this point the
  // loopback is always resampled and the result is true.
  double drift = ratio - 1.0;
  std::uint64_t anchors = 0;
  if (skew) {
    offset = skew->offset;
    drift = skew->drift;
    anchors = skew->anchors;
  }
  log::warn(kChannelAlignLog,
            "Align[split]: loopback rate error {:+.2f}% → offset {:.1f} ms, drift {:+.0f} ppm ({} "
            "anchors) — aligning",
            e * 100.0, offset / rate * 1000.0, drift * 1e6, anchors);
  // One resampling of the lane as it came in, so it is interpolated only once.
  loopback = warp_resample(loopback, offset, drift);
  return true;
}

}  // namespace tess
