// Note export: a finished note leaves the application as a text file or as a PDF printed from
// the interface's own printable page. Both are written only to a path that the app's save
// dialog returned, through the one checked writer.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app.hpp"
#include "lib/dispatcher.hpp"

namespace tess {

inline constexpr std::chrono::seconds kPdfExportTimeLimit{60};

// Writes the text's UTF-8 bytes exactly as given (no byte-order mark, no line-ending change).
std::expected<void, std::string> write_export_file(const Folders& own, std::string_view path,
                                                   std::string_view content);

// Prints the window's page to a PDF and writes it to `path`; waits at most `limit` for the
// window's answer, on the calling thread (never the window's own).
std::expected<void, std::string> print_page_to_pdf_file(AppHandle& app, std::string_view path,
                                                        std::chrono::milliseconds limit);

// cmd_export_note_text, cmd_print_to_pdf, cmd_print_page, and the two export-header commands.
std::vector<CommandSpec> note_export_commands();

}  // namespace tess
