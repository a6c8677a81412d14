/*
 * Exports notes as text or PDF, opens the print dialog, and reads and sets a patient's export
 * header fields. Each file command first takes the save dialog's grant for the path, then calls a
 * public function that ends in write_user_file. The PDF path also has to turn the window's
 * callback into a blocking wait with a time limit. Errors travel back as texts for the interface.
 */
#include "note_export/note_export.hpp"

#include <fmt/format.h>

#include <future>
#include <memory>

#include "db/db.hpp"
#include "export_header/export_header.hpp"
#include "lib/user_files.hpp"

namespace tess {
namespace {

constexpr std::string_view kWriteFailed = "Failed to write file: {}";
constexpr std::string_view kPdfFailed =
    "PDF generation failed \xE2\x80\x94 try again, or use File > Print";

// The grant is taken before the write, so a path without one ends the command with no file
// touched.
CommandResult export_note_text(CallContext& c) {
  TESS_TRY(file_path, c.required<std::string>("filePath"));
  TESS_TRY(content, c.required<std::string>("content"));
  TESS_CHECK(take_dialog_grant(c.app(), DialogKind::Save, file_path));
  TESS_CHECK(write_export_file(c.app().folders(), file_path, content));
  return Json(nullptr);
}

CommandResult print_to_pdf(CallContext& c) {
  TESS_TRY(file_path, c.required<std::string>("filePath"));
  TESS_CHECK(take_dialog_grant(c.app(), DialogKind::Save, file_path));
  TESS_CHECK(print_page_to_pdf_file(c.app(), file_path, kPdfExportTimeLimit));
  return Json(nullptr);
}

CommandResult print_page(CallContext& c) {
  TESS_CHECK(c.app().window().open_print_dialog());
  return Json(nullptr);
}

CommandResult effective_header_fields(CallContext& c) {
  TESS_TRY(patient_id, c.required<std::string>("patientId"));
  TESS_TRY(db, c.state<AppDb>("db"));
  auto fields = effective_export_header_fields(*db, patient_id);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return Json(*fields);
}

// An absent fields argument reaches the setter as an empty optional, distinct from an empty list.
// The answer is the effective list the setter returns, which need not equal the one sent.
CommandResult set_header_fields(CallContext& c) {
  TESS_TRY(patient_id, c.required<std::string>("patientId"));
  TESS_TRY(fields, c.optional<std::vector<std::string>>("fields"));
  TESS_TRY(db, c.state<AppDb>("db"));
  auto effective = set_patient_export_header_fields(*db, patient_id, fields);
  if (!effective) return std::unexpected(std::move(effective.error()));
  return Json(*effective);
}

}  // namespace

std::expected<void, std::string> write_export_file(const Folders& own, std::string_view path,
                                                   std::string_view content) {
  if (auto written = write_user_file(own, path, content); !written) {
    return std::unexpected(fmt::format(kWriteFailed, written.error()));
  }
  return {};
}

// Asks the window for the PDF bytes, blocks until they arrive or the limit passes, checks them and
// only then writes. Every failure before the write leaves the target file untouched.
std::expected<void, std::string> print_page_to_pdf_file(AppHandle& app, std::string_view path,
                                                        std::chrono::milliseconds limit) {
  // The window answers once, on its own thread, maybe after this call gave up waiting: the
  // promise is shared so that a late answer finds it alive.
  using Outcome = std::expected<std::string, std::string>;
  auto promise = std::make_shared<std::promise<Outcome>>();
  // Setting a promise twice throws, so the flag lets the first answer through and drops a repeated
  // one. It is shared for the same reason as the promise.
  auto answered = std::make_shared<std::once_flag>();
  std::future<Outcome> outcome = promise->get_future();
  // The callback holds its own copies of both pointers; capturing by reference would leave a late
  // answer with dead stack variables.
  auto asked = app.window().print_page_to_pdf([promise, answered](Outcome result) {
    std::call_once(*answered, [&] { promise->set_value(std::move(result)); });
  });
  // A request the window refuses outright returns here at once instead of waiting out the limit
  // for an answer.
  if (!asked) return std::unexpected(std::move(asked.error()));
  // After a timeout the window may still finish; its answer then goes into a promise nobody reads,
  // and no file appears later.
  if (outcome.wait_for(limit) != std::future_status::ready) {
    return std::unexpected(std::string("Timed out generating the PDF"));
  }
  Outcome pdf = outcome.get();
  if (!pdf) return std::unexpected(std::move(pdf.error()));
  // A PDF begins with this signature. An answer without it, an empty one included, is refused
  // before it can replace the user's file.
  if (!pdf->starts_with("%PDF")) return std::unexpected(std::string(kPdfFailed));
  if (auto written = write_user_file(app.folders(), path, *pdf); !written) {
    return std::unexpected(fmt::format(kWriteFailed, written.error()));
  }
  return {};
}

// Printing to PDF is the one Async entry; its handler can block for up to kPdfExportTimeLimit, 60
// seconds.
std::vector<CommandSpec> note_export_commands() {
  return {
      {"cmd_export_note_text", Mode::Sync, export_note_text, Lane::Background,
          {{"filePath", "string"}, {"content", "string"}}, "null"},
      {"cmd_print_to_pdf", Mode::Async, print_to_pdf, Lane::Background,
          {{"filePath", "string"}}, "null"},
      {"cmd_print_page", Mode::Sync, print_page, Lane::Independent, {}, "null"},
      {"cmd_get_effective_export_header_fields", Mode::Sync, effective_header_fields, Lane::Shared,
          {{"patientId", "string"}}, "string[]"},
      {"cmd_set_patient_export_header_fields", Mode::Sync, set_header_fields, Lane::Shared,
          {{"patientId", "string"}, {"fields", "string[] | null"}}, "string[]"},
  };
}

}  // namespace tess
