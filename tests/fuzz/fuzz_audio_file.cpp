// The audio file reader (WAV and the FFmpeg containers): the first byte picks the kind of file
// the name would say, the rest is its content. Samples or a refusal; never a crash.
#include <array>
#include <cmath>

#include "audio_io/audio_io.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::array<std::string_view, 4> kKinds = {"wav", "m4a", "mp3", "aac"};
  if (size == 0) return 0;
  tess::fuzz::MemoryFile file(tess::fuzz::bytes(data + 1, size - 1));
  if (!file.ok()) return 0;
  auto decoded = tess::read_audio_file_as(file.path(), kKinds[data[0] % kKinds.size()]);
  if (decoded && decoded->channels > 0) {
    tess::fuzz::require(decoded->samples.size() % decoded->channels == 0,
                        "the samples do not fill whole frames");
  }
  return 0;
}
