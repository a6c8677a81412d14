/*
 * Checks the path between transcript text, speaker turns and stored JSON. Text is split into
 * lines, a line's label is tested against the generic speaker names, and the resulting turns can
 * be flattened to text again or written as a JSON array and read back. The tests also fix what is
 * lost on the way: flat text carries no times and gives back only generic speakers. They work on
 * values in memory, need no database, and depend on no order between them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sessions/sessions.hpp"

namespace tess {
namespace {

// Builds a turn without times, which is the form parsing from text gives. Passing std::nullopt as
// the speaker means no speaker at all and is different from an empty string.
TranscriptTurn turn(std::optional<std::string> speaker, std::string text) {
  return {std::move(speaker), std::move(text), std::nullopt, std::nullopt};
}

// The label is trimmed first, then compared with regard to case. "Therapist" and "Patient" stand
// alone, "Partner" needs digits after its blank and "Speaker" needs ASCII letters or digits.
// "Speaker " is refused because trimming leaves the bare word. The limit is 20 bytes: "Partner "
// is 8, so 12 digits pass and 13 do not.
TEST(SpeakerLabel, GenericLabelsAndLookalikes) {
  struct Case {
    std::string label;
    bool generic;
  };
  const std::vector<Case> cases = {
      {"Therapist", true},
      {"Patient", true},
      {"  Therapist ", true},
      {"\u00A0Patient\t", true},  // no-break space and tab are white space too
      {"Partner 1", true},
      {"Partner 12", true},
      {"Speaker A", true},
      {"Speaker b", true},
      {"Speaker 3", true},
      {"Speaker A1", true},
      {"Client", false},
      {"Therapist 2", false},
      {"therapist", false},
      {"speaker a", false},
      {"Speaker ", false},
      {"Speaker", false},
      {"Speaker A B", false},
      {"Speaker \u00C4", false},
      {"Partner A", false},
      {"Partner ", false},
      {"Partner 1a", false},
      {"Dr Lee", false},
      {"", false},
      {"   ", false},
      {"Partner 123456789012", true},    // 20 bytes
      {"Partner 1234567890123", false},  // 21 bytes
      {"Speaker ABCDEFGHIJKLM", false},  // 21 bytes
  };
  for (const auto& c : cases) {
    // The guillemets in the message make leading and trailing blanks of a failing label visible.
    EXPECT_EQ(is_generic_speaker_label(c.label), c.generic) << "label «" << c.label << "»";
  }
}

// A speaker is split off only when the part before the first ": " is a generic label; otherwise
// the line stays whole, its blanks included. One blank after the colon belongs to the separator,
// so a second one stays in the text. A carriage return is dropped only directly before a newline,
// and blank lines give no turn.
TEST(ParseTranscriptTurns, LineCases) {
  struct Case {
    std::string text;
    std::vector<TranscriptTurn> turns;
  };
  const std::vector<Case> cases = {
      {"Therapist: How are you?", {turn("Therapist", "How are you?")}},
      {"  Therapist : hi", {turn("Therapist", "hi")}},
      {"Therapist:hi", {turn(std::nullopt, "Therapist:hi")}},
      {"Client: hi", {turn(std::nullopt, "Client: hi")}},
      {"Speaker B: hi", {turn("Speaker B", "hi")}},
      {"Partner 2: hi", {turn("Partner 2", "hi")}},
      {"Partner B: hi", {turn(std::nullopt, "Partner B: hi")}},
      {"Speaker: hi", {turn(std::nullopt, "Speaker: hi")}},
      {"Partner 1234567890123: hi", {turn(std::nullopt, "Partner 1234567890123: hi")}},
      {"Therapist:  two blanks", {turn("Therapist", " two blanks")}},
      // Only the first ": " is tried; a later one stays in the text.
      {"Patient: note: this", {turn("Patient", "note: this")}},
      {"Dr Lee: hello Therapist: hi", {turn(std::nullopt, "Dr Lee: hello Therapist: hi")}},
      {"Patient: ", {turn("Patient", "")}},
      {"  indented line  ", {turn(std::nullopt, "  indented line  ")}},
      {"a\r\nb\n", {turn(std::nullopt, "a"), turn(std::nullopt, "b")}},
      {"a\rb", {turn(std::nullopt, "a\rb")}},
      {"end\r", {turn(std::nullopt, "end\r")}},
      {"Therapist: Hello\n\n \t \nPatient: Hi",
       {turn("Therapist", "Hello"), turn("Patient", "Hi")}},
      {"", {}},
      {"\n \n\t\n", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_transcript_turns(c.text), c.turns) << "text «" << c.text << "»";
  }
}

// Null and empty speakers both give a bare line, while an empty text still keeps its prefix, as in
// "Patient: ". Any speaker name is written here, generic or not, and the times 150 and 320 leave
// no trace.
TEST(FormatTurnLines, SpeakerPrefixOnlyWhenPresentAndNotEmpty) {
  std::vector<TranscriptTurn> turns = {
      turn("Therapist", "Hello"), turn("", "x"),          turn(std::nullopt, "bare"),
      turn("Patient", ""),        turn("Dr Lee", " hi "), {"Speaker A", "timed", 150, 320},
  };
  std::vector<std::string> expected = {"Therapist: Hello", "x", "bare", "Patient: ", "Dr Lee:  hi ",
                                       "Speaker A: timed"};
  EXPECT_EQ(format_turn_lines(turns), expected);
  EXPECT_EQ(flat_transcript(turns),
            "Therapist: Hello\nx\nbare\nPatient: \nDr Lee:  hi \nSpeaker A: timed");
  EXPECT_EQ(flat_transcript({}), "");
}

// Flattening cannot be undone in full. "Dr Lee: hello" comes back as one bare line because the
// label is not generic, the line break inside "two\nlines" makes two turns out of one, and all
// times are gone.
TEST(FormatTurnLines, ParsingTheFlatTextKeepsGenericSpeakersOnly) {
  std::vector<TranscriptTurn> turns = {{"Therapist", "Hello", 0, 120},
                                       {"Dr Lee", "hello", 130, 200},
                                       {std::nullopt, "two\nlines", std::nullopt, std::nullopt}};
  std::vector<TranscriptTurn> expected = {turn("Therapist", "Hello"),
                                          turn(std::nullopt, "Dr Lee: hello"),
                                          turn(std::nullopt, "two"), turn(std::nullopt, "lines")};
  EXPECT_EQ(parse_transcript_turns(flat_transcript(turns)), expected);
}

// Compares the serialized text, so key order counts. A missing speaker is written as null, whereas
// a missing time leaves its key out, each of the two times on its own.
TEST(TurnJson, WriterKeyOrderAndOptionalTimes) {
  std::vector<TranscriptTurn> turns = {{"Therapist", "Hi", 10, 250},
                                       {std::nullopt, "no times", std::nullopt, std::nullopt},
                                       {"Patient", "start only", 300, std::nullopt}};
  EXPECT_EQ(turns_json_text(turns),
            R"([{"speaker":"Therapist","text":"Hi","start_cs":10,"end_cs":250},)"
            R"({"speaker":null,"text":"no times"},)"
            R"({"speaker":"Patient","text":"start only","start_cs":300}])");
  EXPECT_EQ(turns_json_text({}), "[]");
}

// A missing key and an explicit null mean the same for the speaker and the times. The unknown key
// "confidence" does not stop the read.
TEST(TurnJson, ReaderAcceptsMissingAndNullOptionalsAndIgnoresOtherKeys) {
  auto read = turns_from_json(Json::parse(
      R"([{"text":"a"},{"speaker":null,"text":"b","start_cs":null,"end_cs":null},)"
      R"({"speaker":"Therapist","text":"c","start_cs":5,"end_cs":9,"confidence":0.9}])"));
  ASSERT_TRUE(read.has_value()) << read.error();
  std::vector<TranscriptTurn> expected = {
      turn(std::nullopt, "a"), turn(std::nullopt, "b"), {"Therapist", "c", 5, 9}};
  EXPECT_EQ(*read, expected);
}

// The error texts are compared word for word. Only `text` is required, and a value of the wrong
// kind is refused rather than converted. 18446744073709551615 is an integer but lies above the
// signed 64-bit maximum, so it is reported as an invalid value and not as an invalid type.
TEST(TurnJson, ReaderRefusesWithTheMismatch) {
  struct Case {
    std::string json;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"text":"a"})", "invalid type: map, expected a sequence"},
      {R"([{"speaker":"Therapist"}])", "missing field `text`"},
      {R"([{"text":5}])", "invalid type: integer `5`, expected a string"},
      {R"([{"text":"a","speaker":3}])", "invalid type: integer `3`, expected a string"},
      {R"([{"text":"a","start_cs":1.5}])",
       "invalid type: floating point `1.5`, expected a signed integer"},
      {R"([{"text":"a","end_cs":18446744073709551615}])",
       "invalid value: integer `18446744073709551615`, expected a signed integer"},
      {R"(["a"])", R"(invalid type: string "a", expected struct TranscriptTurn)"},
  };
  for (const auto& c : cases) {
    auto read = turns_from_json(Json::parse(c.json));
    // ASSERT ends the test here, because error() may only be called on a result that holds no
    // value.
    ASSERT_FALSE(read.has_value()) << c.json;
    EXPECT_EQ(read.error(), c.error) << c.json;
  }
}

// Here the reason for a failure is not reported: broken JSON, trailing text, a wrong shape and an
// empty string all give no value. White space around the array is accepted.
TEST(TurnJson, StoredTextThatIsNotAListOfTurnsReadsAsNothing) {
  for (std::string text : {"not json", "[{\"text\":\"a\"}] trailing", "{\"text\":\"a\"}",
                           "[{\"speaker\":\"Therapist\"}]", "[{\"text\":1}]", "", "[1]"}) {
    EXPECT_FALSE(parse_stored_turns(text).has_value()) << text;
  }
  auto spaced = parse_stored_turns(" [ {\"text\" : \"a\"} ] \n");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->size(), 1u);
  // An empty list is a valid stored value and must stay distinguishable from unreadable text,
  // which gives no value.
  auto empty = parse_stored_turns("[]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace tess
