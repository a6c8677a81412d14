/*
 * Feeds literal text to the functions that turn an imported note into fields and a session date,
 * and compares the results exactly. Nearly all tests are tables of input and expected output, with
 * no state shared between them. The steps depend on each other's line breaks: headings such as a
 * bare "Subjective" are recognised on a line of their own, so the reflow of PDF text has to keep
 * them apart for the parser to find them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "note_import/note_import.hpp"

namespace tess {
namespace {

// Longer keys come before shorter ones, and keys of equal length are in alphabetical order. Thus
// "assessment and plan" stands ahead of "assessment", and a search that takes the first match does
// not stop at the shorter heading and leave "and plan" in the body.
TEST(ImportHeadingTable, HoldsEveryLabelFirstLettersAndSynonymsLongestFirst) {
  using R = FieldRole;
  // Each row is key, label, role. A spelling variant shares its label, as "behaviour" does with
  // "behavior". Where two labels begin with the same letter, the letter has one meaning: "s" is
  // subjective, not situation, and "p" is plan, not problem.
  const std::vector<std::tuple<std::string, std::string, R>> expected = {
      {"assessment and plan", "assessment", R::Assessment},
      {"plan of treatment", "plan", R::Plan},
      {"intervention", "intervention", R::Objective},
      {"assessment", "assessment", R::Assessment},
      {"subjective", "subjective", R::Subjective},
      {"behaviour", "behavior", R::Subjective},
      {"objective", "objective", R::Objective},
      {"situation", "situation", R::Subjective},
      {"behavior", "behavior", R::Subjective},
      {"response", "response", R::Assessment},
      {"problem", "problem", R::Subjective},
      {"data", "data", R::Subjective},
      {"goal", "goal", R::Subjective},
      {"plan", "plan", R::Plan},
      {"a", "assessment", R::Assessment},
      {"b", "behavior", R::Subjective},
      {"d", "data", R::Subjective},
      {"g", "goal", R::Subjective},
      {"i", "intervention", R::Objective},
      {"o", "objective", R::Objective},
      {"p", "plan", R::Plan},
      {"r", "response", R::Assessment},
      {"s", "subjective", R::Subjective},
  };
  const auto& table = import_heading_table();
  // The loop indexes `expected` by the table's size, so a mismatch must end the test here.
  ASSERT_EQ(table.size(), expected.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].key, std::get<0>(expected[i])) << i;
    EXPECT_EQ(table[i].label, std::get<1>(expected[i])) << i;
    EXPECT_EQ(table[i].role, std::get<2>(expected[i])) << i;
  }
  // `letters` is the key without its spaces.
  EXPECT_EQ(table[0].letters, "assessmentandplan");
}

struct NoteCase {
  std::string name;
  std::string text;
  std::string format;
  // When false, the format falls back to "soap" and the four texts are expected empty; the parser
  // does not place the text itself.
  bool found;
  // Fields are filed by role, not by label: the data of a DAP note and the behavior of a BIRP note
  // are both expected in `subjective`.
  std::string subjective, objective, assessment, plan;
};

// The extra-section case shows the choice. Its text has all four BIRP headings but only three of
// SOAP's, so BIRP wins. "Subjective: early" then precedes the first BIRP heading and is kept,
// heading included, in front of "fidgety", while "Assessment: stable" stays in the text of the
// response.
TEST(ParseImportedNote, ChoosesTheFormatWhoseHeadingsTheNoteUses) {
  const std::vector<NoteCase> cases = {
      {"soap letters", "S: sad\nO: tearful\nA: low mood\nP: walk daily", "soap", true, "sad",
       "tearful", "low mood", "walk daily"},
      {"dap", "Data: slept badly\nAssessment: worse\nPlan: review", "dap", true, "slept badly", "",
       "worse", "review"},
      {"birp letters", "B: fidgety\nI: CBT\nR: engaged\nP: homework", "birp", true, "fidgety",
       "CBT", "engaged", "homework"},
      {"a lone plan", "Plan: see again", "soap", false, "", "", "", ""},
      {"synonyms", "Subjective: ok\nAssessment and Plan: stable\nPlan of Treatment - monthly",
       "soap", true, "ok", "", "stable", "monthly"},
      {"behaviour spelled the British way",
       "Behaviour: calm\nIntervention: MI\nResponse: open\nPlan: more", "birp", true, "calm", "MI",
       "open", "more"},
      {"plurals are no headings", "Goals: sleep\nInterventions: CBT\nPlan: x", "soap", false, "",
       "", "", ""},
      {"bare heading lines and multi-line bodies",
       "Subjective\nfelt fine\nslept well\nObjective\ncalm\nAssessment\nstable\nPlan\nsame", "soap",
       true, "felt fine\nslept well", "calm", "stable", "same"},
      {"planning and plan of care stay text",
       "S: one\nO: two\nA: three\nPlanning a trip\nPlan of care: x\nP: four", "soap", true, "one",
       "two", "three\nPlanning a trip\nPlan of care: x", "four"},
      // A single letter with a hyphen straight after it begins a word, not a section.
      {"single letters need a colon or a spaced dash",
       "S: reports chest flutter\nA-fib noted last year\nI-statements practiced\nB-12 low\n"
       "O - alert\nA \xE2\x80\x94 anxious\nP: follow up",
       "soap", true,
       "reports chest flutter\nA-fib noted last year\nI-statements practiced\nB-12 low", "alert",
       "anxious", "follow up"},
      {"an extra section rides along with the one before it",
       "Subjective: early\nB: fidgety\nI: CBT\nR: engaged\nAssessment: stable\nP: homework", "birp",
       true, "Subjective: early\nfidgety", "CBT", "engaged\nAssessment: stable", "homework"},
      // What stands before the first heading is kept, in front of the first field.
      {"text before the first heading",
       "Client seen in office.\nMood fair.\nS: tired\nO: calm\nA: ok\nP: rest", "soap", true,
       "Client seen in office.\nMood fair.\ntired", "calm", "ok", "rest"},
      {"running text with capitals at line ends",
       "Visit notes SUBJECTIVE\nfelt anxious OBJECTIVE\nfidgeting ASSESSMENT\nGAD PLAN\nCBT",
       "soap", true, "Visit notes\nfelt anxious", "fidgeting", "GAD", "CBT"},
      {"running text with colons", "Intake. Subjective: sad. Objective: flat. Plan: call.", "soap",
       true, "Intake.\nsad.", "flat.", "", "call."},
      {"lower case at a line end is no heading", "we talked about the subjective\nand more", "soap",
       false, "", "", "", ""},
      {"markdown headings", "## Subjective\nsad\n## Plan\nwalk", "soap", false, "", "", "", ""},
  };
  // A lone "Plan" does not make a note structured, which is why the plurals case fails too:
  // "Goals" and "Interventions" are not headings, so only its plan counts.
  for (const auto& c : cases) {
    const ParsedImport p = parse_imported_note(c.text);
    EXPECT_EQ(p.note_format, c.format) << c.name;
    EXPECT_EQ(p.found, c.found) << c.name;
    EXPECT_EQ(p.subjective, c.subjective) << c.name;
    EXPECT_EQ(p.objective, c.objective) << c.name;
    EXPECT_EQ(p.assessment, c.assessment) << c.name;
    EXPECT_EQ(p.plan, c.plan) << c.name;
  }
}

// A labelled date beats an earlier unlabelled one; without a label the first acceptable date wins.
// Slashed dates are month first, so 3/4/2024 is March 4. Impossible days are passed over and the
// search goes on: 2/30/2024 is skipped and 2/29/2024, a leap day, is taken. 1989-05-05 is a real
// day with no birth word near it, so it is its year that rules it out.
TEST(FindSessionDate, PrefersLabelledDatesAndSkipsBirthsAndImpossibleDays) {
  // In the second case the visit date starts at byte 23, inside the 48-byte reach of "dob"; in the
  // third it starts at byte 74 and is accepted.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Seen 3/4/2024 for follow-up", "2024-03-04"},
      {"DOB: 01/02/1985. Visit 2024-05-06", std::nullopt},  // still within 48 bytes of "dob"
      {"DOB: 01/02/1985. The client arrived on time and was seen for the visit on 2024-05-06",
       "2024-05-06"},
      {"Date of birth March 3, 1992. Referred by her physician for anxiety; seen Apr. 7, 2024",
       "2024-04-07"},
      {"Written 2024-01-10. Date of service: 2024-01-08", "2024-01-08"},
      {"Appointment Sept 9 2023", "2023-09-09"},
      {"Seen 2024-02-30 and 1989-05-05", std::nullopt},
      {"Seen 2/30/2024, again 2/29/2024", "2024-02-29"},
      {"first 2024-01-01 then 2024-02-02", "2024-01-01"},
      {"no date here", std::nullopt},
      {"year 2101-01-01 is too late", std::nullopt},
  };
  for (const auto& [text, date] : cases) EXPECT_EQ(find_session_date(text), date) << text;
}

TEST(StripOwnExport, DropsTheHeaderOfOurExportButNoSectionHeading) {
  const std::string exported =
      "Tessarine SOAP Note\n\nAlex Doe\nDate of service\nMarch 5, 2026\nSession 10:00 AM\n"
      "\xE2\x80\x94\nSUBJECTIVE\nFelt better this week.\nPLAN\nContinue.\n"
      "This document is confidential and privileged.";
  // Everything through the dash line goes, and so does the closing confidentiality sentence, while
  // the first heading stays for the parser.
  EXPECT_EQ(strip_own_export(exported), "SUBJECTIVE\nFelt better this week.\nPLAN\nContinue.");
  // "SOAP Note" in the title is not enough to count as our export; such text comes back unchanged.
  const std::string other = "Clinic SOAP Note\nAlex Doe\nS: fine";
  EXPECT_EQ(strip_own_export(other), other);
}

TEST(ReflowPdfText, JoinsPrintedLinesIntoParagraphsAndKeepsHeadingsApart) {
  // A line is joined to the next with a space unless it ends in a stop, a heading is involved or a
  // blank line follows. "she said she was" joins "tired today.", but "Plan of Treatment" keeps its
  // line without a stop.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Intro text SUBJECTIVE\nSUBJECTIVE\nshe said she was\ntired today.\n\nNew para.",
       "Intro text SUBJECTIVE\nSUBJECTIVE\nshe said she was tired today.\n\nNew para."},
      {"one.\ntwo", "one.\ntwo"},
      {"Plan of Treatment\nweekly", "Plan of Treatment\nweekly"},
      {"He said \"no.\"\n\nThen", "He said \"no.\"\n\nThen"},
      {"  \r\nlead\r\n  tail  ", "lead tail"},
      // A gap on the page is a new paragraph even after a line without a stop.
      {"Session date: March 5, 2024\n\nSubjective: fine",
       "Session date: March 5, 2024\n\nSubjective: fine"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(reflow_pdf_text(in), out) << in;
}

// One word with a semicolon is taken for a leftover table entry, but several words with one are
// kept, so that prose ending in a semicolon is not lost. Blank lines and words in non-ASCII
// letters also count as content.
TEST(RtfContentLines, DropsTableRemainsOnly) {
  EXPECT_FALSE(is_rtf_content_line("Arial;"));
  EXPECT_FALSE(is_rtf_content_line(";;;"));
  EXPECT_TRUE(is_rtf_content_line("Times New Roman;"));
  EXPECT_TRUE(is_rtf_content_line("   "));
  EXPECT_TRUE(is_rtf_content_line("Plan: rest"));
  EXPECT_TRUE(is_rtf_content_line("\xC3\xA9t\xC3\xA9"));
}

}  // namespace
}  // namespace tess
