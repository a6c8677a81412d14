// Note import: an earlier clinical note in a text, Markdown, RTF, PDF or C-CDA file becomes a
// finalized, reviewed session of the patient. The text of the document is extracted, its
// sections are matched to the fields of a built-in note format by their headings, and the
// session date that the document names is proposed to the clinician.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app.hpp"
#include "lib/dispatcher.hpp"
#include "note_templates/note_templates.hpp"

namespace tess {

class AppDb;
struct Session;

// ---------------------------------------------------------------------------------------------
// Parsing an imported note.

struct ImportHeading {
  std::string key;      // lower case
  std::string label;    // the lower-case field label the key stands for
  std::string letters;  // the key's letters only
  FieldRole role = FieldRole::Other;
};

// Every heading a note may use: each built-in field label, its first letter (the first format
// to use a letter keeps it) and three synonyms; longest key first, then in byte order. Built on
// first use, then shared read-only.
const std::vector<ImportHeading>& import_heading_table();

// Only the letters of a text (ASCII letters and other alphabetic characters), in order.
std::string letters_form(std::string_view text);

struct ParsedImport {
  std::string subjective;
  std::string objective;
  std::string assessment;
  std::string plan;
  std::string note_format = "soap";
  bool found = false;
};

// The note's texts placed by the built-in format whose headings it uses; found is false when no
// format has at least two of its headings in the note.
ParsedImport parse_imported_note(std::string_view text);

// The session date the text names as "YYYY-MM-DD": the first date labelled as the date of the
// session or service, else the first date; dates of birth, dates that do not exist and years
// outside 1990..2100 are passed over.
std::optional<std::string> find_session_date(std::string_view text);

// The text of a note that this system exported, without the header lines of that export and
// its confidentiality line; any other text unchanged.
std::string strip_own_export(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Extracting the text of a document.

// Whether a line of reduced RTF is text (font-table and colour-table remains are not).
bool is_rtf_content_line(std::string_view line);
// PDF text with one line per printed line, joined into paragraphs; headings on lines of their own.
std::string reflow_pdf_text(std::string_view text);
// The section titles and narrative of a C-CDA document, or the sentence for a file that is not
// one. Entities other than the predefined ones are never expanded and no DTD is ever loaded.
std::expected<std::string, std::string> read_clinical_document(std::string_view xml);

// The text layer of a PDF, read in a child process under a time-out and resource limits, so a
// damaged or hostile file cannot crash or hang the application. `fd` is the open, checked
// file; the failure is a short reason for the PDF sentence. A stop (the application closing)
// ends the child at once: it is killed and reaped before the call answers kPdfReadingStopped.
std::expected<std::string, std::string> pdf_text_in_child(int fd, std::chrono::milliseconds limit,
                                                          std::stop_token stop = {});
// The same with the reader program named (the one beside the executable above).
std::expected<std::string, std::string> pdf_text_in_child(int fd, std::chrono::milliseconds limit,
                                                          const std::filesystem::path& reader,
                                                          std::stop_token stop = {});
inline constexpr std::string_view kPdfReadingStopped = "the reading was stopped";
// What an import stopped in its reading answers.
inline constexpr std::string_view kImportStopped = "The import was stopped.";

// The name of the PDF helper program, which lies beside the executable.
inline constexpr std::string_view kPdfTextHelper = "tessarine-pdf-text";

struct ImportedText {
  std::string text;  // trimmed, never empty
  std::optional<std::string> date;
};

// Reads the document at `path` by the kind its extension names. Only regular files below the
// size cap outside the app's own folders are read.
std::expected<ImportedText, std::string> extract_import_text(const Folders& own,
                                                             std::string_view path,
                                                             std::stop_token stop = {});

// ---------------------------------------------------------------------------------------------
// The import.

struct NoteImportRequest {
  std::string patient_id;
  std::string file_path;
  std::string recorded_date;  // YYYY-MM-DD
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  std::stop_token stop = {};  // the application closing: a PDF's reader is ended
};

// Extracts and parses the document and stores it as a new finalized session in one
// transaction; emits session-imported with it.
std::expected<Session, std::string> import_note_file(AppHandle& app, AppDb& db,
                                                     const NoteImportRequest& request);

// cmd_preview_note_import and cmd_import_ehr_note.
std::vector<CommandSpec> note_import_commands();

}  // namespace tess
