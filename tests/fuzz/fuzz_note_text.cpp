// The text of an imported note (a text, Markdown or reflowed PDF file): headings into sections,
// the session date, the application's own export header. The importer reads only UTF-8 files,
// so other input is repaired first, as the PDF reader's output is.
#include "fuzz_support.hpp"
#include "note_import/note_import.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = tess::utf8_lossy(tess::fuzz::bytes(data, size));
  const std::string reflowed = tess::reflow_pdf_text(text);
  tess::fuzz::require_utf8(reflowed, "the reflowed text is not valid UTF-8");
  for (const std::string* source : {&text, &reflowed}) {
    const std::string body = tess::strip_own_export(*source);
    tess::fuzz::require_utf8(body, "the note body is not valid UTF-8");
    const tess::ParsedImport parsed = tess::parse_imported_note(body);
    for (const std::string* field :
         {&parsed.subjective, &parsed.objective, &parsed.assessment, &parsed.plan}) {
      tess::fuzz::require_utf8(*field, "a note section is not valid UTF-8");
    }
    (void)tess::find_session_date(body);
  }
  return 0;
}
