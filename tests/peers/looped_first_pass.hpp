// What whisper.cpp's first pass over a long recording gives where it loops: the line decoded
// before the stretch, written again and again over the speech of the stretch, because each window
// is prompted with the text of the window before it. The engine here cannot be made to loop on
// demand, so the tests of the clean-up play the first pass with this; the decode of the stretch
// again is the real engine's.
#pragma once

#include <cstdint>

#include "transcription/transcription.hpp"

namespace tess::testing {

// `line` at its own times, then `repeats` copies of its text spread evenly over [from_cs, to_cs).
inline DecodeResult looped_first_pass(const TimedSegment& line, int repeats, std::int64_t from_cs,
                                      std::int64_t to_cs) {
  DecodeResult pass;
  pass.segments.push_back(line);
  const std::int64_t step = (to_cs - from_cs) / repeats;
  for (int i = 0; i < repeats; ++i) {
    pass.segments.push_back({from_cs + i * step, from_cs + (i + 1) * step, line.text});
  }
  pass.token_pieces.resize(pass.segments.size());
  pass.speaker_turn_next.resize(pass.segments.size(), false);
  pass.raw_segments = pass.segments.size();
  return pass;
}

}  // namespace tess::testing
