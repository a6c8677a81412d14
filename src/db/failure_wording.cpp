// The sentences that replace the database engine's own texts in the answers of commands. The
// statement helpers hand the engine's message up unchanged, so that the code above them can
// tell one failure from another; this is where they stop before they reach the screen.
#include <sqlcipher/sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "lib/log.hpp"

namespace tess {
namespace {

constexpr std::string_view kLogTarget = "app_lib::db";
constexpr std::string_view kNoRecord = "That record no longer exists.";
constexpr std::string_view kDuplicate = "That record already exists.";
constexpr std::string_view kBusy = "The database is busy. Try again in a moment.";
constexpr std::string_view kFull = "The disk is full, so nothing could be saved.";
constexpr std::string_view kFailed =
    "The database could not complete this. The details are in the log.";

bool takes(const CommandSpec& spec, std::string_view key) {
  return std::ranges::any_of(spec.args, [key](const ArgSpec& arg) { return arg.key == key; });
}

// The record that a command works on, in the order its arguments are looked at.
std::string_view missing_record(const CommandSpec& spec, bool patient_first) {
  const bool session = takes(spec, "sessionId") ||
                       (!takes(spec, "patientId") && spec.name.find("session") != std::string_view::npos);
  const bool patient = takes(spec, "patientId") ||
                       (!takes(spec, "sessionId") && spec.name.find("patient") != std::string_view::npos);
  if (patient && (patient_first || !session)) return "Patient not found";
  if (session) return "Session not found";
  return kNoRecord;
}

// Whether `text` is one of the engine's result texts ("database is locked", "disk I/O error").
bool is_result_text(std::string_view text) {
  for (int code = SQLITE_ERROR; code <= SQLITE_NOTADB; ++code) {
    if (text == sqlite3_errstr(code)) return true;
  }
  return false;
}

// The column of a CHECK constraint of the form "<column> IN (…)" or "<column> <op> …", in words
// ("session type"); nothing for any other text.
std::optional<std::string> checked_column(std::string_view text) {
  constexpr std::string_view kCheck = "CHECK constraint failed: ";
  if (!text.starts_with(kCheck)) return std::nullopt;
  text.remove_prefix(kCheck.size());
  std::string words;
  for (char c : text) {
    if (c == '_') {
      words += ' ';
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      words += c;
    } else {
      break;
    }
  }
  if (words.empty()) return std::nullopt;
  return words;
}

}  // namespace

std::string plain_database_failure(const CommandSpec& spec, std::string failure) {
  // The generic SQL commands run a statement their caller wrote: the engine's text is their
  // answer, for the code that sent it.
  if (spec.name.starts_with("db_")) return failure;
  const std::string_view text = failure;
  std::string_view sentence;
  if (text == kNoRows) {
    sentence = missing_record(spec, false);
  } else if (text == "FOREIGN KEY constraint failed") {
    // A new row that names a record that is not there: for a new session, its patient.
    sentence = missing_record(spec, true);
  } else if (text.starts_with("UNIQUE constraint failed")) {
    sentence = kDuplicate;
  } else if (auto value = checked_column(text)) {
    log::warn(kLogTarget, "{} failed in the database: {}", spec.name, text);
    return fmt::format("Not an accepted value for the {}.", *value);
  } else if (text == sqlite3_errstr(SQLITE_BUSY) || text == sqlite3_errstr(SQLITE_LOCKED)) {
    sentence = kBusy;
  } else if (text == sqlite3_errstr(SQLITE_FULL)) {
    sentence = kFull;
  } else if (text.find("constraint failed") != std::string_view::npos ||
             text.starts_with("SQLite error: ") || text.starts_with("no such ") ||
             text == kExecuteReturnedRows || text == kMoreThanOneStatement ||
             text.starts_with("Wrong number of parameters passed to query") ||
             is_result_text(text)) {
    sentence = kFailed;
  } else {
    return failure;
  }
  // The engine's texts name tables and columns, never what a row holds.
  log::warn(kLogTarget, "{} failed in the database: {}", spec.name, text);
  return std::string(sentence);
}

}  // namespace tess
