// A C-CDA clinical document: its narrative text, or a refusal; never a crash.
#include "fuzz_support.hpp"
#include "note_import/note_import.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = tess::read_clinical_document(tess::fuzz::bytes(data, size));
  if (text) tess::fuzz::require_utf8(*text, "the document text is not valid UTF-8");
  return 0;
}
