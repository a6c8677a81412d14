/*
 * Runs one table of failure texts through plain_database_failure and compares the sentence that
 * comes back for a given command. The same failure can yield different sentences, because the
 * choice also depends on the CommandSpec: its argument names and the result it declares. No
 * database is opened and no command is run; the failures are plain strings, so their spelling has
 * to match what the engine and the statement helpers really report.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/db.hpp"

namespace tess::testing {
namespace {

// Fills the handler slot of the specs below; the test passes the specs on as data and does not
// dispatch them.
CommandResult unused(CallContext&) {
  return Json();
}

// The texts of the engine and of the statement helpers become sentences that name what the
// command works on; a command's own sentences pass unchanged.
TEST(FailureWording, EngineTextsBecomeSentences) {
  const CommandSpec with_patient{"cmd_create_typed_session", Mode::Sync, unused,
                                 Lane::Shared, {{"patientId", "string"}, {"text", "string"}},
                                 "Session"};
  const CommandSpec with_session{"cmd_mark_note_reviewed", Mode::Sync, unused, Lane::Shared,
                                 {{"sessionId", "string"}}, "Session"};
  // Carries both ids, which shows the precedence: a foreign key failure is put down to the
  // patient, a query without rows to the session.
  const CommandSpec with_both{"cmd_transfer_session", Mode::Sync, unused, Lane::Shared,
                              {{"sessionId", "string"}, {"patientId", "string"}}, "Session"};
  // Has a bare id argument, so the word Patient in the expected sentence cannot come from an
  // argument called patientId.
  const CommandSpec patient_by_id{"update_patient", Mode::Sync, unused, Lane::Shared,
                                  {{"id", "string"}}, "Patient"};
  const CommandSpec sql{"db_query", Mode::Sync, unused, Lane::Shared,
                        {{"statement", "string"}, {"params", "array"}}, "array"};
  // Names neither a patient nor a session, so its failures get the general sentences.
  const CommandSpec other{"cmd_set_setting", Mode::Sync, unused, Lane::Shared,
                          {{"key", "string"}}, "null"};
  struct Case {
    const CommandSpec* spec;
    std::string failure;
    std::string sentence;
  };
  // The order of the rows does not matter. A NOT NULL failure, a disk error and a missing table
  // share one general sentence, while a CHECK failure on session_type names the field.
  const std::vector<Case> cases = {
      {&with_patient, "FOREIGN KEY constraint failed", "Patient not found"},
      {&with_both, "FOREIGN KEY constraint failed", "Patient not found"},
      {&with_session, "Query returned no rows", "Session not found"},
      {&with_both, "Query returned no rows", "Session not found"},
      {&patient_by_id, "Query returned no rows", "Patient not found"},
      {&other, "Query returned no rows", "That record no longer exists."},
      {&other, "UNIQUE constraint failed: offices.name", "That record already exists."},
      {&other, "database is locked", "The database is busy. Try again in a moment."},
      {&other, "database or disk is full", "The disk is full, so nothing could be saved."},
      {&with_patient, "CHECK constraint failed: session_type IN ('individual', 'couples')",
       "Not an accepted value for the session type."},
      {&other, "NOT NULL constraint failed: sessions.patient_id",
       "The database could not complete this. The details are in the log."},
      {&other, "SQLite error: disk I/O error",
       "The database could not complete this. The details are in the log."},
      {&other, "no such table: sessions",
       "The database could not complete this. The details are in the log."},
      // A command's own sentences, and the texts of its Part, are not the engine's.
      {&with_session, "Session not found", "Session not found"},
      {&with_patient, "Typed notes are empty.", "Typed notes are empty."},
      // The generic SQL commands answer the engine's text to the code that wrote the statement.
      {&sql, "no such table: nowhere", "no such table: nowhere"},
      {&sql, "Query returned no rows", "Query returned no rows"},
      {&other, "poisoned lock: another task failed inside",
       "poisoned lock: another task failed inside"},
  };
  // The failure text is added to the message because several rows share a spec and a sentence,
  // which alone would not tell which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(plain_database_failure(*c.spec, c.failure), c.sentence) << c.failure;
  }
}

}  // namespace
}  // namespace tess::testing
