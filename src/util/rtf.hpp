// The RTF reader: the plain text of an RTF document, for the transcript and note imports.
#pragma once

#include <string>
#include <string_view>

namespace tess {

// The text of RTF as a reader sees it: paragraphs and line breaks from \par and \line, \'hh
// escapes in the document's code page (1252 unless \ansicpgN says otherwise), \uN with its
// \ucN stand-ins skipped, and no text of hidden groups (\* destinations, font and colour
// tables, style sheet, document information, pictures, objects, \binN data).
std::string rtf_to_text(std::string_view text);

}  // namespace tess
