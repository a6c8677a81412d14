/*
 * Checks the small text helpers behind the prompts: cleaning and splitting goal lists, composing
 * context and goal blocks, wording pronoun and modality lines, and counting words. Most tests are
 * tables of input and expected output run through one function, with the input printed on failure.
 * Unlike tests that compare one helper with another, these spell out the expected text, so a
 * change of wording shows up here. The inputs concentrate on blank text, mixed line endings and
 * characters outside ASCII.
 */
#include <gtest/gtest.h>

#include "notes/prompt.hpp"

namespace tess {
namespace {

using Items = std::vector<std::string>;

// The line is trimmed, then a run of adjacent markers is removed, then one item number ending in a
// dot or bracket. The order shows in two rows: "* 3) x" loses both, but "1) - item" keeps its dash
// because markers are not looked for again after the number. A line with nothing left gives no
// value. A digit right after the dot means a decimal, so "2.5 hours" stays whole, while "2. 5
// walks" loses its "2." and "10.Return" its "10.".
TEST(StripListMarker, RemovesMarkersAndItemNumbersOnly) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"- Reduce panic attacks", "Reduce panic attacks"},
      {"  2) Improve sleep ", "Improve sleep"},
      {"\u2013\u2022- item", "item"},
      {"\u2022 \u2013 item", "\u2013 item"},  // markers must follow each other
      {"10. Return to work", "Return to work"},
      {"10.Return to work", "Return to work"},
      {"-", std::nullopt},
      {"  ", std::nullopt},
      {"3.", std::nullopt},
      {"1) - item", "- item"},
      {"3 sessions a week", "3 sessions a week"},
      {"* 3) x", "x"},
      // Decimal numbers are the item's text, not its number.
      {"2.5 hours of exercise weekly", "2.5 hours of exercise weekly"},
      {"- 1.5 litres of water", "1.5 litres of water"},
      {"2. 5 walks a week", "5 walks a week"},
      {"\u3000- item\u00A0", "item"},  // Unicode white space is trimmed
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(strip_list_marker(line), expected) << line;
}

// Semicolons separate items only when the text is a single line. With two lines, "Sleep; rest"
// stays one item. Pieces that are empty after cleaning are dropped, so "Sleep;" gives one item and
// a lone dash gives none.
TEST(ParseListItems, SplitsLinesOrOneLineAtSemicolons) {
  const std::pair<const char*, Items> cases[] = {
      {"1. Sleep\n2. Anxiety", {"Sleep", "Anxiety"}},
      {"Sleep; anxiety; work stress", {"Sleep", "anxiety", "work stress"}},
      {"Sleep; rest\nAnxiety", {"Sleep; rest", "Anxiety"}},
      {"Sleep;", {"Sleep"}},
      {"\n\n - \n", {}},
      {"", {}},
      {"- a\r\n- b\r\n", {"a", "b"}},
      {"2.5 hours of exercise weekly\n3. Sleep by 11",
       {"2.5 hours of exercise weekly", "Sleep by 11"}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_list_items(text), expected) << text;
}

// Blankness decides only whether a block appears; the text of a block that does appear keeps its
// outer spaces, as in "Use DAP wording ". The order is overview, instructions, then session notes.
TEST(ContextBlocks, OnlyNonBlankInputsInFixedOrderUntrimmed) {
  EXPECT_EQ(build_context_blocks("   ", "", std::string("\t")), Items{});
  EXPECT_EQ(build_context_blocks("", "Use DAP wording ", std::nullopt),
            Items{"THERAPIST INSTRUCTIONS (follow precisely):\nUse DAP wording "});
  Items all = build_context_blocks(" Overview", "Rules", std::string("Focus on sleep"));
  // The elements are indexed next, so the size check has to end the test on failure.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0],
            "PATIENT CASE OVERVIEW (background context \u2014 do not reproduce verbatim in the "
            "note):\n Overview");
  EXPECT_EQ(all[1], "THERAPIST INSTRUCTIONS (follow precisely):\nRules");
  EXPECT_EQ(all[2], "Session notes from the therapist for this generation:\nFocus on sleep");
}

// Twelve goals take the numbering into two digits, which must appear without padding. The closing
// check also proves that G12 is the last entry, followed by a blank line and the selection rules.
TEST(GoalBlocks, NumberGoalsAndQuoteTheTrimmedText) {
  Items goals;
  for (int i = 1; i <= 12; ++i) goals.push_back("goal " + std::to_string(i));
  std::string block = treatment_goals_block(goals);
  EXPECT_TRUE(block.starts_with(
      "TREATMENT GOALS (written by the therapist for this client):\nG1: goal 1\nG2: goal 2\n"));
  EXPECT_NE(block.find("\nG12: goal 12\n\nGOAL SELECTION: In \"goals_worked_on\""),
            std::string::npos);

  // Here the therapist's own numbering is kept and only the outer white space goes, unlike the
  // G-numbered list above. The second argument is the section name that the rules refer to.
  std::string active = active_goals_block("\n 1. Sleep\n2. Work \n", "Goal");
  EXPECT_TRUE(active.starts_with(
      "ACTIVE TREATMENT GOALS (written by the therapist for this client):\n1. Sleep\n2. Work\n\n"
      "RULES FOR USING THE GOALS:"));
  EXPECT_NE(active.find("reference it in the Goal section."), std::string::npos);
}

// Known forms are recognised without regard to case or outer spaces, yet the line repeats them as
// typed, so "She/Her" keeps its capitals. An unknown form such as "ze/zir" is used for the phrase
// as well, and blank input gives no line.
TEST(ClientPronouns, KnownFormsGetTheirPhraseOthersAreUsedAsEntered) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"She/Her",
       "CLIENT PRONOUNS: the client uses She/Her. Whenever a pronoun refers to the "
       "client, use only she, her, hers, herself."},
      {" he/him ",
       "CLIENT PRONOUNS: the client uses he/him. Whenever a pronoun refers to the "
       "client, use only he, him, his, himself."},
      {"they/them",
       "CLIENT PRONOUNS: the client uses they/them. Whenever a pronoun refers to the "
       "client, use only they, them, their, themselves (with plural verbs: \"they "
       "report\")."},
      {"ze/zir",
       "CLIENT PRONOUNS: the client uses ze/zir. Whenever a pronoun refers to the "
       "client, use only ze/zir."},
      {"   ", std::nullopt},
  };
  for (const auto& [pronouns, start] : cases) {
    auto line = client_pronouns_line(pronouns);
    ASSERT_EQ(line.has_value(), start.has_value()) << pronouns;
    // The blank row has passed once both sides are empty; there is no text to compare.
    if (!line) continue;
    EXPECT_TRUE(line->starts_with(*start)) << *line;
    EXPECT_TRUE(line->ends_with(" People the client talks about keep their own pronouns."))
        << *line;
  }
}

// Keys are split at commas and trimmed. Two names are joined by "and", three take commas with a
// final ", and". Keys are case-sensitive, so "CBT" is not recognised and ends in the same fallback
// as blank input.
TEST(ModalityPhrase, NamesKeysAndJoinsThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"cbt", "Cognitive Behavioral Therapy (CBT)"},
      {"cbt, act",
       "Cognitive Behavioral Therapy (CBT) and Acceptance and Commitment Therapy (ACT)"},
      {"cbt,dbt,emdr",
       "Cognitive Behavioral Therapy (CBT), Dialectical Behavior Therapy (DBT), and EMDR (Eye "
       "Movement Desensitization and Reprocessing)"},
      {" gottman , eft ",
       "Gottman Method Couples Therapy and Emotionally Focused Therapy (EFT) for couples"},
      {"", "Integrative Therapy"},
      {" , ,", "Integrative Therapy"},
      {"CBT", "Integrative Therapy"},
      {"other", "Integrative Therapy"},
      {"integrative", "Integrative Therapy"},
      {"psychodynamic,person-centered", "Psychodynamic Therapy and Person-Centered Therapy"},
  };
  for (const auto& [modality, phrase] : cases)
    EXPECT_EQ(modality_phrase(modality), phrase) << modality;
}

// Separators include the ideographic space, the Ogham space mark and the no-break space, so three
// of them between four letters give 4 words. Multi-byte letters do not break a word. In the last
// row the space also ends the hex escape; a "b" directly after it would be read as another digit.
TEST(Words, CountsRunsBetweenUnicodeWhiteSpace) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"", 0},
      {"   \n\t", 0},
      {"one", 1},
      {" a  b\nc ", 3},
      {"a\u3000b\u1680c\u00A0d", 4},
      {"caf\u00E9 na\u00EFve", 2},
      {"a\xFF b", 2},  // a stray byte is part of a word
  };
  for (const auto& [text, count] : cases) EXPECT_EQ(words(text), count) << text;
}

}  // namespace
}  // namespace tess
