// The text layer of a PDF document held in memory: what the PDF reader child prints.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tess::pdf_text {

// The pages' text in reading order, one line break between pages (form feeds become line
// breaks); or the reason the document cannot be read, one short phrase.
std::expected<std::string, std::string> document_text(std::string_view data);

}  // namespace tess::pdf_text
