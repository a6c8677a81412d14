// Transcript files: the first byte picks the kind of file, the rest is its content. Whatever the
// content, the file is refused with a sentence or its stored text is well-formed UTF-8 without
// control characters.
#include <array>

#include "fuzz_support.hpp"
#include "sessions/internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::array<std::string_view, 5> kKinds = {"txt", "md", "vtt", "srt", "rtf"};
  if (size == 0) return 0;
  const std::string_view kind = kKinds[data[0] % kKinds.size()];
  const auto text =
      tess::sessions_detail::reduce_transcript_file(tess::fuzz::bytes(data + 1, size - 1), kind);
  if (!text) {
    tess::fuzz::require(!text.error().empty(), "a refusal without a sentence");
    return 0;
  }
  tess::fuzz::require_utf8(*text, "the transcript text is not valid UTF-8");
  tess::fuzz::require(tess::printable_text(*text) == *text,
                      "the transcript text keeps a control character");
  return 0;
}
