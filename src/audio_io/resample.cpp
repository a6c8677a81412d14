// Rate conversion of one lane of float samples through libswresample, whose windowed-sinc
// filter removes what lies above the new Nyquist frequency before it could fold back into the
// band that stays.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio_io/audio_io.hpp"
#include "audio_io/av_handles.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace tess {

std::expected<std::vector<float>, std::string> resample_mono(std::span<const float> samples,
                                                             std::uint32_t from_rate,
                                                             std::uint32_t to_rate) {
  if (from_rate == to_rate) return std::vector<float>(samples.begin(), samples.end());
  constexpr auto kMaxRate = static_cast<std::uint32_t>(std::numeric_limits<int>::max());
  if (from_rate == 0 || to_rate == 0 || from_rate > kMaxRate || to_rate > kMaxRate) {
    return std::unexpected(
        fmt::format("Cannot resample audio from {} Hz to {} Hz", from_rate, to_rate));
  }
  if (samples.empty()) return std::vector<float>{};

  AVChannelLayout mono{};
  av_channel_layout_default(&mono, 1);
  SwrContext* raw = nullptr;
  int rc = swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, static_cast<int>(to_rate), &mono,
                               AV_SAMPLE_FMT_FLT, static_cast<int>(from_rate), 0, nullptr);
  av::Resampler resampler(raw);
  if (rc >= 0) rc = swr_init(resampler.get());
  if (rc < 0) return std::unexpected(fmt::format("Resampler setup: {}", av::error_text(rc)));

  // The length the lane has at the new rate; the filter's tail is cut to it, and a short
  // remainder is filled with silence, so times measured in either lane agree.
  const auto wanted = static_cast<std::size_t>(
      std::ceil(static_cast<double>(samples.size()) * to_rate / from_rate));
  // swr_convert counts in int; a lane beyond that (over half a day at 48 kHz) is refused
  // rather than cut.
  constexpr auto kMaxCount = static_cast<std::size_t>(std::numeric_limits<int>::max() / 2);
  if (samples.size() > kMaxCount || wanted > kMaxCount) {
    return std::unexpected(std::string("Audio too long to resample in one piece"));
  }
  // Room for the whole lane and the filter's delay; what does not fit stays buffered in the
  // resampler and comes out in the drain below.
  const int bound = swr_get_out_samples(resampler.get(), static_cast<int>(samples.size()));
  std::vector<float> out(std::max(static_cast<std::size_t>(std::max(bound, 0)), wanted) + 64);
  const auto* in = reinterpret_cast<const std::uint8_t*>(samples.data());
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
  const int got = swr_convert(resampler.get(), &dst, static_cast<int>(out.size()), &in,
                              static_cast<int>(samples.size()));
  if (got < 0) return std::unexpected(fmt::format("Resampler: {}", av::error_text(got)));
  std::size_t have = static_cast<std::size_t>(got);
  // Draining: what the filter still holds of the lane's end.
  while (have < out.size()) {
    auto* rest = reinterpret_cast<std::uint8_t*>(out.data() + have);
    const int more =
        swr_convert(resampler.get(), &rest, static_cast<int>(out.size() - have), nullptr, 0);
    if (more < 0) return std::unexpected(fmt::format("Resampler: {}", av::error_text(more)));
    if (more == 0) break;
    have += static_cast<std::size_t>(more);
  }
  out.resize(have);
  out.resize(wanted, 0.0f);
  return out;
}

}  // namespace tess
