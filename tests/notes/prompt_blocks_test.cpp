/*
 * Checks how the text blocks of a note prompt are put together from a template, a transcript or
 * extracted facts, and the session type. The builders return plain strings, and the tests look at
 * openings, endings, order and the joins between parts instead of comparing whole prompts. Many
 * expected pieces come from the same constants and template fields the builders draw on, so
 * rewording those texts tends to pass while a moved part or a lost blank line fails. The speaker
 * block stands apart, as it may be absent altogether. No test depends on another, and templates
 * are copied before they are altered.
 */
#include <gtest/gtest.h>

#include "notes/prompt.hpp"

namespace tess {
namespace {

namespace texts = prompt_texts;
using Speakers = std::vector<std::optional<std::string>>;

TEST(SpeakerNamesBlock, NamesTheTherapistAndTheOthers) {
  struct Case {
    Speakers speakers;
    const char* session_type;
    std::optional<std::string> middle;  // none: no block
  };
  // The cases cover three decisions. A therapist label is recognized also as "COUNSELLOR"; without
  // one, a single named speaker among generic labels is the therapist, as with "Jane" and
  // "Patient"; with several names, the choice is left to context. The session type picks the noun
  // for the others: partners, participants or clients, with "client" when only one remains. Labels
  // that are all generic, blank or missing give no block.
  const Case cases[] = {
      {{"Dr. Lee", "Maria"},
       "individual",
       R"(None of these labels is "Therapist" — identify the therapist from context; the remaining speaker is the client.)"},
      {{"Dr. Lee", "Maria", "Tom"},
       "individual",
       R"(None of these labels is "Therapist" — identify the therapist from context; the remaining speakers are the clients.)"},
      {{"Dr. Lee", "Maria", "Tom"},
       "group",
       R"(None of these labels is "Therapist" — identify the therapist from context; the remaining speakers are the participants.)"},
      {{"Therapist", "Maria", "Tom"},
       "couples",
       R"("Therapist" is the therapist; "Maria" and "Tom" are the partners.)"},
      {{"Jane", "Patient"}, "", R"("Jane" is the therapist; "Patient" is the client.)"},
      {{"Jane", "Partner 1", "Partner 2"},
       "",
       R"("Jane" is the therapist; "Partner 1" and "Partner 2" are the clients.)"},
      {{"COUNSELLOR", "Ann", "Bo", "Cy"},
       "",
       R"("COUNSELLOR" is the therapist; "Ann", "Bo" and "Cy" are the clients.)"},
      {{"Jane"}, "", R"("Jane" is the therapist.)"},
      {{"Therapist", "Speaker A"}, "", std::nullopt},
      {{"Therapist", "Patient", "Partner 12", "Speaker 3b"}, "", std::nullopt},
      {{std::nullopt, "  ", ""}, "", std::nullopt},
      {{}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto block = speaker_names_block(c.speakers, c.session_type);
    // Presence is compared first, so that the block is read only when both sides have one.
    ASSERT_EQ(block.has_value(), c.middle.has_value()) << (block ? *block : "no block");
    if (!block) continue;
    EXPECT_TRUE(
        block->starts_with("SPEAKER NAMES: The therapist has named the speakers in this "
                           "transcript. Speakers are labeled "))
        << *block;
    // The sentence is searched together with the end of the one before and the start of the one
    // after, so extra text on either side would fail.
    EXPECT_NE(block->find(". " + *c.middle + " Refer to each named speaker by that name"),
              std::string::npos)
        << *block;
    EXPECT_TRUE(block->ends_with("this overrides the section opening rule. Do not rename anyone."));
  }
  auto two = speaker_names_block(Speakers{"Dr. Lee", "Maria"}, "");
  EXPECT_NE(two->find(R"(Speakers are labeled "Dr. Lee" and "Maria". None of these)"),
            std::string::npos);
  // Labels are trimmed before they are compared.
  auto trimmed = speaker_names_block(Speakers{"  Maria ", "Maria", "Therapist"}, "");
  // The padded "  Maria " and "Maria" become one label after trimming, so three inputs yield two
  // names and the singular "client".
  EXPECT_NE(
      trimmed->find(
          R"(labeled "Maria" and "Therapist". "Therapist" is the therapist; "Maria" is the client.)"),
      std::string::npos)
      << *trimmed;
  // A long label is not generic even when it looks like one.
  EXPECT_TRUE(speaker_names_block(Speakers{"Speaker ABCDEFGHIJKLM"}, "").has_value());
}

TEST(ProTranscriptBlock, DetailedSoapLaysOutSectionsExampleAndStandards) {
  const NoteTemplate& soap = template_by_id("soap");
  std::string block = pro_transcript_block(soap, "T: hello", "");
  EXPECT_TRUE(block.starts_with(
      "---SOAP NOTE STRUCTURE---\n\nA SOAP note has four sections:\n\nSUBJECTIVE (S): ONLY what"));
  for (const char* line : {"\n\nOBJECTIVE (O): ", "\n\nASSESSMENT (A): ", "\n\nPLAN (P): "}) {
    EXPECT_NE(block.find(line), std::string::npos) << line;
  }
  // The example is optional in a template and is read without a check here, which holds because
  // soap has one. The newlines after it are part of the match, as they separate it from the
  // standards.
  auto example = block.find("---EXAMPLE SOAP NOTE (AUDIO-BASED)---\n\n" + *soap.example + "\n\n\n");
  auto standards = block.find(std::string(texts::kCriticalStandards) + "\n\n\n---GENERATE NOTE---");
  ASSERT_NE(example, std::string::npos);
  ASSERT_NE(standards, std::string::npos);
  // Finding both parts is not enough: the example has to come before the standards, and the match
  // for the standards already includes the heading that follows them.
  EXPECT_LT(example, standards);
  EXPECT_NE(block.find("Generate a SOAP note for the following therapy session transcript.\n\n"
                       "THERAPY SESSION TRANSCRIPT:\nT: hello\n\n"),
            std::string::npos);
  // The block closes with the keys and then the recap instruction, so nothing may be added after
  // the recap without changing this check.
  EXPECT_TRUE(block.ends_with("Use exactly these keys:\n" + example_json_skeleton(soap) + "\n\n" +
                              std::string(recap_instruction_pro)));
  // The risk placeholder lives only in synthesis texts, which a one-pass block does not use.
  EXPECT_EQ(block.find("{risk_sentence}"), std::string::npos);
}

TEST(ProTranscriptBlock, CompactStyleListsFieldIdsAndNoExample) {
  const NoteTemplate& birp = template_by_id("birp");
  std::string block = pro_transcript_block(birp, "T: hi", "");
  EXPECT_TRUE(
      block.starts_with("Read the entire session transcript below from start to finish "
                        "before writing. Then write a BIRP note covering the full session"));
  EXPECT_NE(block.find("\n\nSESSION TRANSCRIPT:\nT: hi\n\nDocument events"), std::string::npos);
  // The compact style explains the fields after the JSON skeleton, one line each, as the field id
  // and its instructions. The detailed style describes them under headings at the start instead.
  EXPECT_NE(block.find(example_json_skeleton(birp) +
                       "\n\nbehavior: " + birp.fields[0].instructions + "\nintervention: "),
            std::string::npos);
  EXPECT_NE(block.find("\nresponse: "), std::string::npos);
  // The recap follows the last field line after a single newline, while the detailed block puts a
  // blank line before it.
  EXPECT_TRUE(block.ends_with("\nplan: " + birp.fields[3].instructions + "\n" +
                              std::string(recap_instruction_pro)));
  EXPECT_EQ(block.find("EXAMPLE"), std::string::npos);
}

TEST(RequestBlocks, SpeakerMarkerGuidanceOnlyInProBlocks) {
  const NoteTemplate& soap = template_by_id("soap");
  const NoteTemplate& dap = template_by_id("dap");
  // The square brackets matter: the same label without them, further down, does not bring in the
  // guidance.
  std::string marked = "[Speaker A]: hello";
  // The guidance is attached straight to the full stop, so the constant itself has to carry
  // whatever space or line break separates the two.
  EXPECT_NE(pro_transcript_block(soap, marked, "")
                .find("transcript." + std::string(texts::kSpeakerGuidanceDetailed) + "\n\nTHERAPY"),
            std::string::npos);
  EXPECT_NE(pro_transcript_block(dap, marked, "")
                .find("time spent." + std::string(texts::kSpeakerGuidanceCompact) + "\n\nSESSION"),
            std::string::npos);
  EXPECT_EQ(pro_transcript_block(dap, "Speaker A: hello", "").find("markers —"), std::string::npos);
  std::string lite = lite_transcript_block(dap, marked, "");
  EXPECT_EQ(lite.find("markers — use context"), std::string::npos);
  // Here "individual" and an empty session type have to give exactly the same text.
  EXPECT_EQ(lite, lite_transcript_block(dap, marked, "individual"));
}

TEST(RequestBlocks, CouplesOverrideOpensEveryBlockForExactlyCouples) {
  const NoteTemplate& dap = template_by_id("dap");
  const NoteTemplate& soap = template_by_id("soap");
  std::vector<std::string> none;
  // One block from each builder, with the pro builder in both its styles, because each of them has
  // to put the override first.
  for (const auto& block :
       {pro_transcript_block(dap, "x", "couples"), pro_transcript_block(soap, "x", "couples"),
        lite_transcript_block(dap, "x", "couples"), synthesis_block(dap, "f", none, "couples")}) {
    EXPECT_TRUE(block.starts_with(couples_override)) << block.substr(0, 60);
  }
  // The join is checked too: one blank line stands between the override and the usual opening.
  EXPECT_NE(pro_transcript_block(dap, "x", "couples")
                .find("(EFT, Gottman, systemic/structural).\n\nRead the entire session transcript"),
            std::string::npos);
  // The session type is matched with its exact case, so "Couples" gets the ordinary opening.
  EXPECT_FALSE(pro_transcript_block(dap, "x", "Couples").starts_with("COUPLES"));
  EXPECT_FALSE(synthesis_block(dap, "f", none, "group").starts_with("COUPLES"));
}

TEST(RequestBlocks, SectionCountWordAndLiteRecapFollowTheTemplate) {
  // Taken as a copy, so the added fields do not reach the template that other tests look up.
  NoteTemplate seven = template_by_id("soap");
  while (seven.fields.size() < 7) {
    seven.fields.push_back(seven.fields[0]);
    // The id uses the size after the push, so the four soap fields are followed by extra5, extra6
    // and extra7, and each id stays unique.
    seven.fields.back().id = "extra" + std::to_string(seven.fields.size());
  }
  // Seven is written as a digit, while two and four appear as words, so the heading needs both
  // forms.
  EXPECT_NE(pro_transcript_block(seven, "", "").find("A SOAP note has 7 sections:"),
            std::string::npos);
  NoteTemplate two = template_by_id("soap");
  two.fields.resize(2);
  EXPECT_NE(pro_transcript_block(two, "", "").find("has two sections:"), std::string::npos);

  // The lite block uses each field's lite text and a capitalized label, not the field id. In the
  // detailed style the recap is followed by its suffix before the rule about JSON values.
  std::string detailed = lite_transcript_block(template_by_id("soap"), "T", "");
  EXPECT_NE(detailed.find(std::string(recap_instruction_lite) + std::string(recap_lite_suffix) +
                          "\n\nEach JSON value must be a single paragraph"),
            std::string::npos);
  EXPECT_TRUE(
      detailed.starts_with("Generate a SOAP note from this therapy session transcript.\n\n"
                           "Subjective: " +
                           *template_by_id("soap").fields[0].lite + "\n"));
  std::string compact = lite_transcript_block(template_by_id("birp"), "T", "");
  // In the compact style the JSON rule follows directly on the recap's words, without the suffix
  // seen above.
  EXPECT_NE(compact.find("what is planned next.\n\nEach JSON value"), std::string::npos);
  EXPECT_NE(compact.find("\nIntervention: " + *template_by_id("birp").fields[1].lite + "\n"),
            std::string::npos);
  // Unlike the pro blocks, a lite block ends with the skeleton and has no recap after it.
  EXPECT_TRUE(
      compact.ends_with("TRANSCRIPT:\nT\n\nRespond with exactly one JSON object using "
                        "these keys:\n" +
                        example_json_skeleton(template_by_id("birp"))));
}

TEST(SynthesisBlock, CarriesPriorImpressionsFactsAndRiskSentence) {
  const NoteTemplate& soap = template_by_id("soap");
  std::vector<std::string> prior = {"A", "B"};
  std::string with = synthesis_block(soap, "FACTS", prior, "");
  EXPECT_NE(with.find("based only on these facts.\nPRIOR SESSION CLINICAL IMPRESSIONS (trajectory "
                      "context only"),
            std::string::npos);
  // The separator stands only between two impressions: A and B are divided by one "---" line, and
  // the facts heading follows B directly.
  EXPECT_NE(with.find("):\nA\n\n---\n\nB\n\nEXTRACTED SESSION FACTS:\nFACTS\n\n"),
            std::string::npos);
  // Without earlier impressions their heading disappears too, and the facts follow the opening
  // sentence with no gap.
  std::string without = synthesis_block(soap, "FACTS", {}, "");
  EXPECT_NE(without.find("based only on these facts.\nEXTRACTED SESSION FACTS:\nFACTS\n\n"),
            std::string::npos);
  // soap is detailed: numbered lists are ruled out too.
  EXPECT_NE(without.find("no multiple paragraphs, no numbered lists. Exception"),
            std::string::npos);
  // The compact dap template leaves out the words on numbered lists, so that rule depends on the
  // template's style.
  EXPECT_NE(
      synthesis_block(template_by_id("dap"), "F", {}, "").find("no multiple paragraphs. Exception"),
      std::string::npos);
  // Synthesis lines use the synthesis texts with the risk placeholder filled.
  EXPECT_EQ(without.find("{risk_sentence}"), std::string::npos);
  // The expected line is built with the same substitution, so it checks that the filled synthesis
  // text is used for this field and not its one-pass instructions.
  EXPECT_NE(
      without.find("\nobjective: " + substitute_risk_sentence(*soap.fields[1].synthesis) + "\n"),
      std::string::npos);
  EXPECT_TRUE(without.ends_with(std::string(recap_instruction_pro)));
  EXPECT_NE(without.find(example_json_skeleton(soap) + "\n\nsubjective: "), std::string::npos);
}

}  // namespace
}  // namespace tess
