// Channel alignment of a split recording: the far-end lane runs on its own capture clock and
// starts with its own delay, so before its echo is cancelled from the microphone lane it is put
// onto the microphone's time line. The estimates rest on bleed: stretches where only the far end
// speaks and the microphone picks it up from the loudspeakers. Mono float lanes of one rate
// (at least 100 Hz, so that a 10-ms hop holds a sample).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tess {

inline constexpr std::string_view kChannelAlignLog = "app_lib::channel_align";

// A far-end lane offset by `offset` samples and running `drift` fast (parts per million are
// drift × 1e6), found from `anchors` bleed windows.
struct SkewEstimate {
  double offset = 0.0;
  double drift = 0.0;
  std::uint64_t anchors = 0;
};

struct RateEstimate {
  bool found = false;
  double ratio = 1.0;  // meaningful only when found
};

// Output sample i is the lane at position offset + i × (1 + drift), linearly interpolated;
// positions outside the lane give silence.
std::vector<float> warp_resample(std::span<const float> lane, double offset, double drift);

// One value per 10 inputs (a trailing part-run dropped), mean removed.
std::vector<double> decimate_envelope(std::span<const double> values);

// The far-end clock against the microphone clock, from 100-ms loudness envelopes.
RateEstimate estimate_rate_error(std::span<const float> mic, std::span<const float> loopback,
                                 std::uint32_t rate);

// How fast the far-end lane still runs against the microphone (drift × 1e6 is ppm), from the
// best-matching lags of 10-ms loudness envelopes in stretches spread over the recording, with
// the lags placed between hops; nothing for lanes under 30 s or fewer than three matching
// stretches.
std::optional<double> estimate_envelope_drift(std::span<const float> mic,
                                              std::span<const float> loopback, std::uint32_t rate);

// The offset and drift of the far-end lane, when confident (5 ms to 500 ms, never negative).
std::optional<SkewEstimate> estimate_skew(std::span<const float> mic,
                                          std::span<const float> loopback, std::uint32_t rate);

// Offset-and-drift alignment alone; true when the lane was replaced.
bool align_split_skew(std::span<const float> mic, std::vector<float>& loopback, std::uint32_t rate);

// Corrects a clock-rate error of 0.2 % or more together with the offset in one resampling, or
// else aligns offset and drift alone; true when the lane was replaced. TESSARINE_NO_SKEW_ALIGN=1
// turns it off; TESSARINE_SKEW_DEBUG=1 writes the anchor search to standard error.
bool align_loopback_to_mic(std::span<const float> mic, std::vector<float>& loopback,
                           std::uint32_t rate);

}  // namespace tess
