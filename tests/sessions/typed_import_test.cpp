#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sessions/sessions.hpp"
#include "util/rtf.hpp"
#include "sessions/sessions_fixture.hpp"
#include "support/audio_fixtures.hpp"

namespace tess::testing {
namespace {

class TypedImportTest : public SessionsTest {
 protected:
  std::int64_t session_count() {
    auto n = db->with([](SqlConnection& c) {
      return c.query_one<std::int64_t>("SELECT COUNT(*) FROM sessions;");
    });
    EXPECT_TRUE(n.has_value());
    return n.value_or(-1);
  }

  std::filesystem::path file(const std::string& name, const std::string& bytes) {
    const auto path = t.home() / name;
    write_bytes(path, bytes);
    return path;
  }

  std::filesystem::path fifo(const std::string& name) {
    const auto path = t.home() / name;
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
  }

  // Imports the file as after the user picked it in the open dialog.
  Answer import(const std::filesystem::path& path,
                const std::string& command = "cmd_import_transcript") {
    t.grant(DialogKind::Open, path);
    return t.call(command, {{"patientId", patient}, {"filePath", path.string()}});
  }

  Json typed(Json extra) {
    Json args = {{"patientId", patient},
                 {"text", "Therapist: How are you?\nPatient: Fine."},
                 {"sessionType", "individual"},
                 {"sessionSetting", "telehealth"}};
    for (auto& [key, value] : extra.items()) args[key] = value;
    return args;
  }
};

TEST_F(TypedImportTest, SrtExampleBecomesTwoLinesAndItsTurns) {
  const auto path = file("visit.srt",
                         "1\n00:00:01,000 --> 00:00:04,000\nTherapist: Hello.\n\n2\n"
                         "00:00:05,000 --> 00:00:07,500\nClient: Hi.");
  Answer answer = import(path);
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["transcript"], "Therapist: Hello.\nClient: Hi.");
  EXPECT_EQ(answer.value["transcript_turns"].dump(),
            R"([{"speaker":"Therapist","text":"Hello."},{"speaker":null,"text":"Client: Hi."}])");
  EXPECT_EQ(answer.value["status"], "transcribed");
  EXPECT_EQ(answer.value["source"], "imported-transcript");
  EXPECT_EQ(answer.value["session_type"], "individual");
  EXPECT_EQ(answer.value["num_speakers"], 2);
  EXPECT_EQ(answer.value["session_setting"], "in-person");
  EXPECT_EQ(answer.value["cpt_code"], "90837");
  EXPECT_TRUE(answer.value["audio_path"].is_null());
  EXPECT_EQ(answer.value["times_explicit"], false);

  auto events = t.events().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "transcription-done");
  EXPECT_EQ(events[0].payload.dump(), Json({{"session", answer.value}}).dump());

  // The second name runs the same import.
  Answer dev = import(path, "cmd_dev_import_transcript");
  ASSERT_TRUE(dev.ok) << dev.value;
  EXPECT_EQ(dev.value["transcript"], answer.value["transcript"]);
  EXPECT_NE(dev.value["id"], answer.value["id"]);
}

TEST(SubtitleLines, SrtFilter) {
  struct Case {
    std::string line;
    bool text;
  };
  const std::vector<Case> cases = {
      {"00:00:01,000 --> 00:00:04,000", false},
      {"  00:00:01,000 --> 00:00:04,000\r", false},
      // Forms that subtitle programs write: timings too, never text of the session.
      {"00:00:01.000 --> 00:00:04.000", false},
      {"00:00:01,000 --> 00:00:04,000 X1:40", false},
      {"0:00:01,000 --> 00:00:04,000", false},
      // Not timings (the file that holds them is refused, see ImportFailuresCreateNothing).
      {"00:61:01,000 --> 00:00:04,000", true},
      {"00:00:01,000 -> 00:00:04,000", true},
      {"12", false},
      {" 7 ", false},
      {"\xEF\xBB\xBF"
       "1",
       true},                      // a byte-order mark is not white space
      {"\xD9\xA1\xD9\xA2", true},  // only ASCII digits are digits
      {"", false},
      {" \t", false},
      {"Therapist: Hello.", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_srt_text_line(c.line), c.text) << c.line;
}

TEST(SubtitleLines, VttFilter) {
  struct Case {
    std::string line;
    bool text;
  };
  const std::vector<Case> cases = {
      {"WEBVTT", false},
      {" WEBVTT ", false},
      {"WEBVTT - Intake", true},
      {"NOTE a remark", false},
      {"NOTEBOOK", false},
      {"STYLE", false},
      {"REGION id", false},
      {"note lower case", true},
      {"00:01.000 --> 00:02.000", false},
      {"a-->b", false},
      {"1", true},
      {"cue-7", true},
      {"", false},
      {"  Hello  ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_vtt_text_line(c.line), c.text) << c.line;
}

TEST(RtfToText, ReadsTheTextAReaderSees) {
  struct Case {
    std::string rtf;
    std::string text;
  };
  const std::vector<Case> cases = {
      // Tables of fonts, colours and styles and \* destinations show nothing.
      {"{\\rtf1\\ansi{\\fonttbl\\f0\\fswiss Helvetica;}\\f0\\pard\nHello\\par\nWorld\\par\n}",
       "Hello\nWorld"},
      {"{\\rtf1{\\colortbl;\\red0\\green0\\blue0;}{\\stylesheet{\\s0 Normal;}}Hi}", "Hi"},
      {"{\\*\\generator Word;}Hi", "Hi"},
      {"{\\info{\\title Secret}{\\author Dr X}}Body", "Body"},
      {"a{\\pict\\pngblip 89504e47}b{\\object{\\objdata 0102}}c", "abc"},
      {"x\\bin4 {}\\zy", "xy"},  // the four raw bytes are not read as RTF
      // Escaped braces and backslashes are text.
      {"\\{a\\}b\\\\c", "{a}b\\c"},
      // Hexadecimal escapes in code page 1252 unless the document names another.
      {"don\\'92t", "don\xE2\x80\x99t"},
      {"\\'e9t\\'e9", "\xC3\xA9t\xC3\xA9"},
      {"\\'93quoted\\'94 \\'80", "\xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x82\xAC"},
      {"{\\rtf1\\ansi\\ansicpg1251 \\'cf\\'f0\\'e8}", "\xD0\x9F\xD1\x80\xD0\xB8"},
      // \uN with its stand-ins: one by default, \ucN of them otherwise; negative values and
      // surrogate pairs.
      {"it\\u8217?s", "it\xE2\x80\x99s"},
      {"{\\uc2 \\u8212\\'97\\'97 x}", "\xE2\x80\x94 x"},
      {"\\uc0 \\u233 t\\u233 ", "\xC3\xA9t\xC3\xA9"},
      {"\\u-3913?", "\xEF\x82\xB7"},
      {"\\u-10179?\\u-8704?", "\xF0\x9F\x98\x80"},
      // Paragraphs come from \par and \line; the file's own line breaks only wrap its source.
      {"one\ntwo\\line three\\par four", "onetwo\nthree\nfour"},
      {"a\\tab b", "a\tb"},
      {"\\b bold\\b0  x", "bold x"},  // one blank goes with the word
      {"a}b{c}d", "abcd"},            // a surplus closing brace loses no text
      {"x\\par\n\n", "x"},
      {"tail\\", "tail"},
      {"caf\xC3\xA9 \\b\xC3\xA9t\xC3\xA9", "caf\xC3\xA9 \xC3\xA9t\xC3\xA9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rtf_to_text(c.rtf), c.text) << c.rtf;
}

// Shapes whose reduction once cut a character in two and left bytes that are not UTF-8.
TEST(RtfToText, NeverCutsACharacter) {
  struct Case {
    std::string rtf;
    std::string text;
  };
  const std::vector<Case> cases = {
      // A backslash before a non-ASCII character: the meaningless control symbol takes the
      // whole character with it.
      {"{\\rtf1 caf\\\xC3\xA9}", "caf"},
      {"\x5c\xd5\x9b", ""},
      {"a\\\xF0\x9F\x98\x80" "b", "ab"},
      // Escaped bytes under the UTF-8 code page: whole sequences are characters, a stray byte
      // is U+FFFD.
      {"{\\rtf1\\ansicpg65001 x \\'ff y}", "x \xEF\xBF\xBD y"},
      {"{\\rtf1\\ansicpg65001 \\'c3\\'a9t\\'c3}", "\xC3\xA9t\xEF\xBF\xBD"},
      // The stand-ins of \uN are counted in characters, so a non-ASCII one goes whole.
      {"{\\rtf1\\uc1\\u8212 \xC3\xA9}", "\xE2\x80\x94"},
      {"{\\rtf1\\uc2\\u8212 \xC3\xA9\xE2\x82\xACz}", "\xE2\x80\x94z"},
      // A byte that begins no UTF-8 sequence in the text itself is a byte of the code page.
      {"caf\xE9 \x93x\x94", "caf\xC3\xA9 \xE2\x80\x9Cx\xE2\x80\x9D"},
      {"\xC3", "\xC3\x83"},
  };
  for (const auto& c : cases) {
    const std::string text = rtf_to_text(c.rtf);
    EXPECT_EQ(text, c.text) << c.rtf;
    EXPECT_TRUE(is_valid_utf8(text)) << c.rtf;
  }
}

TEST_F(TypedImportTest, FilesAreReducedByTheirExtension) {
  struct Case {
    std::string name;
    std::string content;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"SESSION.SRT", "1\r\n00:00:01,000 --> 00:00:02,000\r\nTherapist: One.\r\n",
       "Therapist: One."},
      {"session.srt.txt", "1\n00:00:01,000 --> 00:00:02,000\nTherapist: One.\n",
       "1\n00:00:01,000 --> 00:00:02,000\nTherapist: One."},
      // The byte-order mark is no part of the text, so the cue number before it is one.
      {"bom.srt",
       "\xEF\xBB\xBF"
       "1\n00:00:01,000 --> 00:00:02,000\nHi\n",
       "Hi"},
      {"bom.txt",
       "\xEF\xBB\xBF"
       "Therapist: Hi\n",
       "Therapist: Hi"},
      {"intake.vtt",
       "WEBVTT\n\nNOTE made by a tool\n\n1\n00:00.000 --> 00:02.000\nTherapist: Hello\n",
       "1\nTherapist: Hello"},
      {"titled.VTT", "WEBVTT - Intake\n\n00:00.000 --> 00:02.000\nHi\n", "WEBVTT - Intake\nHi"},
      {"notes.md", "\n\n# Visit\r\n\r\n  Therapist: Hi\r\n\n", "# Visit\r\n\r\n  Therapist: Hi"},
      {"plain.txt", "  plain text  ", "plain text"},
      {"letter.rtf", "{\\rtf1 Dear\\par\nPatient: Hello\\par\n}", "Dear\nPatient: Hello"},
      // Carriage returns alone end the lines of a subtitle file from older Mac tools.
      {"mac.srt",
       "1\r00:00:01,000 --> 00:00:02,000\rTherapist: One.\r\r2\r00:00:03,000 --> "
       "00:00:04,000\rClient: Two.\r",
       "Therapist: One.\nClient: Two."},
      {"settings.srt", "1\n00:00:01.000 --> 00:00:02.500 X1:10 X2:90\nHi\n", "Hi"},
      // Control characters are no words: NUL, the other C0 controls, DEL and C1 go.
      {"controls.txt", std::string("Therapist:\x01 Hi\0 there\x7f\xC2\x85!", 25),
       "Therapist: Hi there!"},
      {"controls.srt", std::string("1\n00:00:01,000 --> 00:00:02,000\nHi\0\x1b[31m\n", 41),
       "Hi[31m"},
      // A parameter's digits belong to its control word, however many there are.
      {"digits.rtf", "{\\rtf1\\fs" + std::string(5000, '9') + " Hello\\par}", "Hello"},
  };
  for (const auto& c : cases) {
    Answer answer = import(file(c.name, c.content));
    ASSERT_TRUE(answer.ok) << c.name << ": " << answer.value;
    EXPECT_EQ(answer.value["transcript"], c.stored) << c.name;
  }
}

TEST_F(TypedImportTest, ImportFailuresCreateNothing) {
  struct Case {
    std::string name;
    std::filesystem::path path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing", t.home() / "absent.txt", "Failed to read file: No such file or directory"},
      {"a folder",
       [&] {
         std::filesystem::create_directory(t.home() / "folder.txt");
         return t.home() / "folder.txt";
       }(),
       "Failed to read file: Is a directory"},
      {"a pipe nobody writes to", fifo("waiting.txt"), "Failed to read file: not a regular file"},
      {"no extension", file("noextension", "plain text"),
       "Unsupported file type. Supported transcript formats: .txt, .md, .vtt, .srt, .rtf"},
      {"not UTF-8", file("latin1.txt", "caf\xE9"),
       "Failed to read file: the file is not valid UTF-8 text"},
      {"only cues", file("cues.srt", "1\n00:00:01,000 --> 00:00:02,000\n\n2\n"),
       "The file appears to be empty after parsing."},
      {"only header", file("empty.vtt", "WEBVTT\n\nNOTE nothing\n"),
       "The file appears to be empty after parsing."},
      {"only blanks", file("blank.txt", " \n\t\r\n"),
       "The file appears to be empty after parsing."},
      {"only tables", file("fonts.rtf", "{\\rtf1{\\fonttbl\\f0 Arial;}}"),
       "The file appears to be empty after parsing."},
      {"100,000 NULs", file("nul.txt", std::string(100000, '\0')),
       "The file appears to be empty after parsing."},
      {"malformed SRT timing", file("bad.srt", "1\n00:00:01,000 --> 00:0x:02,000\nHi\n"),
       "This SRT file cannot be read: the cue timing on line 2 is malformed."},
      {"SRT with no timing", file("words.srt", "Therapist: Hi.\nClient: Hello.\n"),
       "This file is not an SRT subtitle file: none of its lines is a cue timing."},
      {"binary named .srt", file("noise.srt", std::string("\x01\x02 --> \x03", 8)),
       "This file is not an SRT subtitle file: none of its lines is a cue timing."},
      {"0-byte SRT", file("zero.srt", ""),
       "This file is not an SRT subtitle file: none of its lines is a cue timing."},
  };
  for (const auto& c : cases) {
    Answer answer = import(c.path);
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(answer.value, c.error) << c.name;
  }
  t.grant(DialogKind::Open, t.home() / "a.txt");
  Answer nobody = t.call("cmd_import_transcript",
                         {{"patientId", "nobody"}, {"filePath", file("a.txt", "Hi").string()}});
  EXPECT_FALSE(nobody.ok);
  EXPECT_EQ(nobody.value, "Patient not found");
  EXPECT_EQ(session_count(), 0);
  EXPECT_TRUE(t.events().events().empty());
}

TEST_F(TypedImportTest, TypedSessionIsTrimmedAndCountsSpeakersByType) {
  struct Case {
    std::string type;
    int speakers;
  };
  for (const auto& c : {Case{"couples", 3}, Case{"group", 2}, Case{"individual", 2}}) {
    Answer answer = t.call("cmd_create_typed_session",
                           typed({{"text", "\n\n  Therapist: Hi\n\n"}, {"sessionType", c.type}}));
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["num_speakers"], c.speakers) << c.type;
    EXPECT_EQ(answer.value["transcript"], "Therapist: Hi");
    EXPECT_EQ(answer.value["source"], "typed");
    EXPECT_EQ(answer.value["status"], "transcribed");
    EXPECT_EQ(answer.value["session_setting"], "telehealth");
  }
  EXPECT_EQ(t.call("cmd_create_typed_session", typed({{"sessionType", "group"}})).value["cpt_code"],
            "90853");
}

TEST_F(TypedImportTest, TypedSessionWithOfficeAndTimes) {
  exec("INSERT INTO offices (id, name, is_default) VALUES ('o1', 'Main', 1);");
  exec("INSERT INTO offices (id, name) VALUES ('o2', 'Annex');");
  Answer answer =
      t.call("cmd_create_typed_session", typed({{"officeId", "o2"},
                                                {"startedAt", "2026-03-05T09:00:00-05:00"},
                                                {"endedAt", "2026-03-05T09:50:00-05:00"},
                                                {"cptCode", " 90834 "}}));
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["office_id"], "o2");
  EXPECT_EQ(answer.value["times_explicit"], true);
  EXPECT_EQ(answer.value["started_at"], "2026-03-05 14:00:00Z");
  EXPECT_EQ(answer.value["ended_at"], "2026-03-05 14:50:00Z");
  EXPECT_EQ(answer.value["recorded_at"], "2026-03-05 14:00:00Z");
  EXPECT_EQ(answer.value["cpt_code"], "90834");

  // The event carries the session as it was transcribed, before the office and the times.
  auto event = t.events().wait_for("transcription-done");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ((*event)["session"]["id"], answer.value["id"]);
  EXPECT_EQ((*event)["session"]["office_id"], "o1");
  EXPECT_EQ((*event)["session"]["times_explicit"], false);
  EXPECT_EQ((*event)["session"]["status"], "transcribed");
}

TEST_F(TypedImportTest, RefusedTypedSessionsLeaveNoSessionBehind) {
  exec("INSERT INTO offices (id, name, archived_at) VALUES ('o-old', 'Old', datetime('now'));");
  struct Case {
    Json extra;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"text", " \n\t\n "}}, "Typed notes are empty."},
      {{{"officeId", "o-old"}}, "That office no longer exists. Pick another."},
      {{{"officeId", "missing"}}, "That office no longer exists. Pick another."},
      {{{"startedAt", "2026-03-05T10:00:00Z"}, {"endedAt", "2026-03-05T10:00:00Z"}},
       "Session end time must be after the start time."},
      {{{"startedAt", "soon"}, {"endedAt", "later"}}, "Not a valid timestamp: soon"},
      {{{"startedAt", "2026-03-05T10:00:00Z"}, {"endedAt", "2026-03-05T10:59:60Z"}},
       "Not a valid timestamp: 2026-03-05T10:59:60Z"},
      // A lone time, even an impossible one, is refused instead of being replaced by the clock.
      {{{"startedAt", "9999-12-31T23:59:60Z"}}, "Enter both a start and an end time (or neither)."},
      {{{"endedAt", "2026-03-05T10:00:00Z"}}, "Enter both a start and an end time (or neither)."},
      {{{"startedAt", "0000-01-01T10:00:00Z"}, {"endedAt", "0000-01-01T11:00:00Z"}},
       "Not a possible session time: 0000-01-01T10:00:00Z. A session date must be between 1900 and one year from today."},
      {{{"startedAt", "9999-12-31T10:00:00Z"}, {"endedAt", "9999-12-31T11:00:00Z"}},
       "Not a possible session time: 9999-12-31T10:00:00Z. A session date must be between 1900 and one year from today."},
      {{{"cptCode", "12345"}}, "Unknown CPT code: 12345"},
      {{{"patientId", "nobody"}}, "Patient not found"},
      {{{"sessionType", "Couples"}}, "Not an accepted value for the session type."},
  };
  for (const auto& c : cases) {
    Answer answer = t.call("cmd_create_typed_session", typed(c.extra));
    EXPECT_FALSE(answer.ok) << c.extra;
    EXPECT_EQ(answer.value, c.error) << c.extra;
  }
  EXPECT_EQ(session_count(), 0);
  EXPECT_TRUE(t.events().events().empty());
}

}  // namespace
}  // namespace tess::testing
