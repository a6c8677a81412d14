// The timed piece of transcript shared by the speech engine and speaker identification.
#pragma once

#include <cstdint>
#include <string>

namespace tess {

// A piece of transcript with times in centiseconds from the start of the recording.
struct TimedSegment {
  std::int64_t start_cs = 0;
  std::int64_t end_cs = 0;
  std::string text;

  bool operator==(const TimedSegment&) const = default;
};

}  // namespace tess
