// Helpers shared by the files of speaker identification; private to it.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recording/recording.hpp"
#include "util/timed_segment.hpp"

namespace tess {
class AppHandle;
}

namespace tess::speaker_id {

inline constexpr std::string_view kTarget = "app_lib::speaker_id";

// Whether a orders before b in the IEEE total order (NaN and signed zeros included).
bool total_order_less(float a, float b);
// 1 − cosine similarity.
float cosine_distance(std::span<const float> a, std::span<const float> b);
// The element-wise mean of the member points, over `dim` values.
std::vector<float> mean_vector(std::span<const std::vector<float>> points,
                               std::span<const std::size_t> members, std::size_t dim);
// The pieces' texts joined as they are, trimmed at both ends.
std::string concat_trimmed(std::span<const TimedSegment> pieces);
// The root mean square of the samples; 0 for none.
float rms(std::span<const float> samples);
// The two lanes of a split recording, each brought to 16 kHz.
std::expected<SplitRecording, std::string> load_split_lanes(AppHandle& app,
                                                            const std::filesystem::path& path);

}  // namespace tess::speaker_id
