// The PDF reader child's text function, in-process: text (UTF-8) or a reason, never a crash.
// The fuzzer's own time and memory limits stand in for the child's resource limits.
#include "fuzz_support.hpp"
#include "pdf_text/pdf_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The application repairs the text's encoding afterwards; here only the reading is tested.
  (void)tess::pdf_text::document_text(tess::fuzz::bytes(data, size));
  return 0;
}
