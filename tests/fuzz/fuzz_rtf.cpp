// The RTF reduction: any document gives well-formed UTF-8 text.
#include "fuzz_support.hpp"
#include "util/rtf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = tess::rtf_to_text(tess::fuzz::bytes(data, size));
  tess::fuzz::require_utf8(text, "the RTF text is not valid UTF-8");
  return 0;
}
