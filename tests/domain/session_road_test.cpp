// The session's road and the statements that carry a session along it must agree: a stage that
// lets a session in must find its write accepted and leave the status the road names, and a
// stage whose write holds to its statuses must refuse every other one, leaving the row as it was.
// A check and a statement drifting apart would let a note be drafted and then refused, or a
// transcript stored for a session the job never meant to touch.
#include "domain/session_road.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "notes/note_store.hpp"
#include "sessions/writes_fixture.hpp"

namespace tess::testing {
namespace {

using Write = std::function<std::expected<Session, std::string>(AppDb&, const std::string&)>;

struct StageWrite {
  SessionStage stage;
  Write write;
  // The statement refuses every status the stage does not read. A transcript edit is also the
  // clinician's, outside the road, so its statement is wider.
  bool refuses_others;
};

const std::vector<TranscriptTurn> kTurns = {{"Therapist", "How was the week?", 0, 100}};

class SessionRoadTest : public WritesTest {};

TEST_F(SessionRoadTest, EachStageWritesFromTheStatusesItReadsAndLeavesItsOwn) {
  const std::vector<StageWrite> writes = {
      {SessionStage::Recorded,
       [](AppDb& db, const std::string& id) {
         return attach_session_recording(db, id, "recordings/a.m4a", 10, 48000, "mono");
       },
       true},
      {SessionStage::Transcribed,
       [](AppDb& db, const std::string& id) { return save_transcript_turns(db, id, kTurns); },
       true},
      {SessionStage::Refined,
       [](AppDb& db, const std::string& id) { return update_transcript_turns(db, id, kTurns); },
       false},
      {SessionStage::Labelled,
       [](AppDb& db, const std::string& id) { return update_transcript_turns(db, id, kTurns); },
       false},
      {SessionStage::Drafted,
       [](AppDb& db, const std::string& id) {
         return save_generated_note(db, id, {{"S", "O", "A", "P"}, "soap", "", "x", "{}", "{}"});
       },
       true},
  };
  const std::vector<SessionStatus> statuses = {SessionStatus::Recording, SessionStatus::Recorded,
                                               SessionStatus::Transcribed,
                                               SessionStatus::NotesReady, SessionStatus::Finalized};
  for (const auto& w : writes) {
    const StageRule& rule = stage_rule(w.stage);
    for (SessionStatus status : statuses) {
      SCOPED_TRACE(fmt::format("{} from {}", rule.name, spelling(status)));
      const std::string id = arranged(std::string(spelling(status)));
      auto written = w.write(*db, id);
      if (stage_reads(w.stage, status)) {
        ASSERT_TRUE(written.has_value()) << written.error();
        EXPECT_EQ(written->status, spelling(rule.writes));
        EXPECT_EQ(column(id, "status"), spelling(rule.writes));
      } else if (w.refuses_others) {
        EXPECT_FALSE(written.has_value());
        EXPECT_EQ(column(id, "status"), spelling(status));
        EXPECT_FALSE(updated(id));
      }
    }
  }
}

TEST(UsableTranscript, CountsTheBytesLeftAfterTheSilenceMarkersAndTheBlanks) {
  const std::string forty_nine(49, 'x');
  const auto two_byte = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\u00e9";
    return s;
  };
  struct Case {
    std::string transcript;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"[Silence]\n [BLANK_AUDIO] \n(silence)[silence]\t[blank_audio]\n", false},
      {forty_nine, false},
      {forty_nine + "x", true},
      {" \n" + forty_nine + "[BLANK_AUDIO]\u3000", false},
      // Markers are exact: another case is kept as text.
      {"[SILENCE]" + std::string(41, 'x'), true},
      // A marker that only forms once another is removed stays.
      {"[Sil[BLANK_AUDIO]ence]" + std::string(36, 'x'), false},
      {"[Sil[BLANK_AUDIO]ence]" + std::string(41, 'x'), true},
      // Bytes, not characters: 25 two-byte letters are 50 bytes, 24 of them are not.
      {two_byte(25), true},
      {two_byte(24) + "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_usable_transcript(c.transcript), c.usable) << c.transcript;
  }
}

}  // namespace
}  // namespace tess::testing
