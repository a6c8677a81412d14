#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <memory>

#include "pdf_text/pdf_text.hpp"

namespace tess::pdf_text {
namespace {

// Poppler's warnings about damaged objects are no business of the application's log.
void quiet(const std::string&, void*) {}

}  // namespace

std::expected<std::string, std::string> document_text(std::string_view data) {
  poppler::set_debug_error_function(quiet, nullptr);
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(data.data(), static_cast<int>(data.size())));
  if (!doc) return std::unexpected(std::string("the file is damaged or is not a PDF"));
  if (doc->is_locked()) return std::unexpected(std::string("the PDF is protected by a password"));
  std::string text;
  for (int i = 0; i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    const poppler::byte_array utf8 =
        page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    if (!text.empty() && !utf8.empty()) text += '\n';
    text.append(utf8.begin(), utf8.end());
  }
  // Pages come apart at form feeds in some writers' output; a line break serves the reflow.
  for (char& c : text) {
    if (c == '\f') c = '\n';
  }
  return text;
}

}  // namespace tess::pdf_text
