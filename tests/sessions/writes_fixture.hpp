// Sessions arranged in any status with a transcript, its turns, a live copy, an extraction cache
// and a note, for the tests of the writes of the session row, transcript and note alike.
#pragma once

#include <fmt/format.h>

#include <string>

#include "sessions/sessions_fixture.hpp"

namespace tess::testing {

class WritesTest : public SessionsTest {
 protected:
  // A session in `status` holding a transcript "old" with its turns, a live copy of the turns,
  // an extraction cache and a note "S", not yet reviewed.
  std::string arranged(const std::string& status) {
    Session s = create();
    exec(R"(UPDATE sessions
            SET status = ?2, transcript = 'old', transcript_turns = '[{"speaker":null,"text":"old"}]',
                transcript_turns_streaming = '[{"speaker":null,"text":"live"}]',
                note_extractions = 'x', note_subjective = 'S', updated_at = '2000-01-01 00:00:00'
            WHERE id = ?1;)",
         s.id, status);
    return s.id;
  }

  // The columns these writes touch, as one line.
  std::string row_state(const std::string& id) {
    auto v = [&](const char* name) { return column(id, name).value_or("NULL"); };
    return fmt::format("{} t={} turns={} live={} x={} n={} reviewed={}", v("status"),
                       v("transcript"), v("transcript_turns"), v("transcript_turns_streaming"),
                       v("note_extractions"), v("note_subjective"),
                       column(id, "note_reviewed_at") ? "set" : "NULL");
  }

  bool updated(const std::string& id) { return column(id, "updated_at") != "2000-01-01 00:00:00"; }
};

// The refusal of a note save outside 'transcribed' and 'notes-ready'.
inline constexpr const char* kNoteErr =
    "Session not found or not in a state that allows note editing";

}  // namespace tess::testing
