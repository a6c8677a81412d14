// The stored spellings of a session's closed sets: what the rows and the interface carry must
// read back as the value it was written from, and nothing near it may pass for one.
#include <gtest/gtest.h>

#include <string_view>

#include "domain/session.hpp"

namespace tess {
namespace {

template <typename E, typename From>
void expect_round_trips(std::initializer_list<E> values, From from) {
  for (E value : values) {
    const std::string_view stored = spelling(value);
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(from(stored), value) << stored;
  }
}

TEST(SessionSpellings, EveryValueReadsBackFromItsSpelling) {
  expect_round_trips({SessionStatus::Recording, SessionStatus::Recorded, SessionStatus::Transcribed,
                      SessionStatus::NotesReady, SessionStatus::Finalized},
                     session_status_from);
  expect_round_trips({AudioLayout::Mono, AudioLayout::Split}, audio_layout_from);
  expect_round_trips({SessionType::Individual, SessionType::Couples, SessionType::Group},
                     session_type_from);
  expect_round_trips({SessionSetting::InPerson, SessionSetting::Telehealth},
                     session_setting_from);
  EXPECT_EQ(spelling(SessionSetting::InPerson), "in-person");
  EXPECT_EQ(spelling(SessionSetting::Telehealth), "telehealth");
}

TEST(SessionSpellings, NearMissesReadAsNothing) {
  for (std::string_view text : {"", "Telehealth", " telehealth", "telehealth ", "in person",
                                "inperson", "tele-health", "in-person\n"}) {
    EXPECT_FALSE(session_setting_from(text)) << '"' << text << '"';
  }
  for (std::string_view text : {"Couples", "couple", "groups", " individual"}) {
    EXPECT_FALSE(session_type_from(text)) << '"' << text << '"';
  }
  EXPECT_FALSE(session_status_from("notes_ready"));
  EXPECT_FALSE(audio_layout_from("stereo"));
}

}  // namespace
}  // namespace tess
