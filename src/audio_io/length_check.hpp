// The decoded-length check of the FFmpeg reader. Private to the audio_io module.
#pragma once

#include <expected>
#include <string>

namespace tess::av {

// Refuses a decode whose length lies outside 95 %..105 % of the length the container declares.
// A declared length of 1 s or less (0: none declared) is never held against the decode.
std::expected<void, std::string> check_decoded_length(double decoded_seconds,
                                                      double declared_seconds);

}  // namespace tess::av
