/*
 * Pins down the wording that the notes prompts are built from: first the fixed texts, by byte
 * length and by telling fragments, then the functions that fit them to a note template or a
 * setting. The template tests look up built-in templates by id and vary copies of them, so that a
 * missing role or an added example brings out the fallback wording. Section labels steer much of
 * the result: a birp prompt has to name its own sections and leave no SOAP behind.
 */
#include <gtest/gtest.h>

#include "notes/prompt.hpp"

namespace tess {
namespace {

namespace texts = prompt_texts;

// Counts matches that do not overlap, since each search resumes after the end of the last match:
// "aa" is found twice in "aaaa", at 0 and at 2. The part must not be empty, because the search
// would then never move forward.
std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != text.npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The sizes are bytes, not characters, so a dash or quote outside ASCII counts with its full
// encoded length. An intended change of wording needs its number here changed too.
TEST(PromptTexts, FixedTextsHaveTheirExactByteLengths) {
  const std::pair<std::string_view, std::size_t> cases[] = {
      {texts::kProSystemPrompt, 1966},
      {texts::kLiteSystemPrompt, 919},
      {texts::kDiagnosesRuleFull, 278},
      {couples_override, 1377},
      {recap_instruction_pro, 452},
      {recap_instruction_lite, 268},
      {risk_sentence, 212},
      {texts::kCriticalStandards, 1208},
  };
  for (const auto& [text, size] : cases) EXPECT_EQ(text.size(), size) << text.substr(0, 40);
  EXPECT_TRUE(couples_override.ends_with("(EFT, Gottman, systemic/structural).\n\n"));
  // The literals are raw: the pro text must hold a backslash before each of these quotes, while
  // the lite text holds the quotes alone.
  EXPECT_NE(recap_instruction_pro.find(R"((using \"- \" markers,)"), std::string_view::npos);
  EXPECT_NE(recap_instruction_lite.find(R"(using "- " markers,)"), std::string_view::npos);
  EXPECT_TRUE(texts::kDiagnosesRuleFull.ends_with("Then continue: "));
  EXPECT_TRUE(texts::kDiagnosesRuleLite.ends_with("(names only, no codes). "));
  EXPECT_EQ(recap_lite_suffix, " Written so the therapist can re-orient before the next session.");
}

// Works on a copy, so the template passed in keeps its fields. Every field with the role is
// dropped.
NoteTemplate without_role(const NoteTemplate& base, FieldRole role) {
  NoteTemplate t = base;
  std::erase_if(t.fields, [&](const Field& f) { return f.role == role; });
  return t;
}

TEST(SystemPrompt, SoapAndDapUseTheTextsUnchanged) {
  for (const char* id : {"soap", "dap"}) {
    EXPECT_EQ(system_prompt(template_by_id(id), NotesModel::Pro), texts::kProSystemPrompt) << id;
    EXPECT_EQ(system_prompt(template_by_id(id), NotesModel::Lite), texts::kLiteSystemPrompt) << id;
  }
}

TEST(SystemPrompt, OtherTemplatesGetTheirNameAndLabels) {
  const NoteTemplate& birp = template_by_id("birp");
  std::string pro = system_prompt(birp, NotesModel::Pro);
  EXPECT_TRUE(
      pro.ends_with("Before you begin, you have been shown the exact section structure and "
                    "clinical standards for BIRP format. Apply those standards now."));
  EXPECT_NE(pro.find("Every BIRP section must begin with"), std::string::npos);
  EXPECT_EQ(pro.find("SOAP"), std::string::npos);

  NoteTemplate with_example = birp;
  with_example.example = "an example";
  EXPECT_TRUE(system_prompt(with_example, NotesModel::Pro)
                  .ends_with("exact structure and clinical standards for BIRP format with a real "
                             "example. Apply those standards now."));

  std::string lite = system_prompt(birp, NotesModel::Lite);
  EXPECT_TRUE(
      lite.starts_with("You are writing a BIRP note for a therapy session you just conducted."));
  EXPECT_NE(
      lite.find(
          R"(document it in Intervention as "Therapist disclosed..." NOT in Behavior as client content.)"),
      std::string::npos);
  EXPECT_NE(lite.find("- When the CLIENT shares something, that goes in Behavior."),
            std::string::npos);
  EXPECT_NE(lite.find("Every BIRP section must begin with"), std::string::npos);
  EXPECT_EQ(lite.find("SOAP"), std::string::npos);

  // With no objective field there is no Intervention label to point to. The disclosure then goes
  // to Behavior, the subjective field's label, and has to be marked there as distinct from client
  // content.
  std::string no_objective =
      system_prompt(without_role(birp, FieldRole::Objective), NotesModel::Lite);
  EXPECT_NE(
      no_objective.find(
          R"(document it in Behavior as "Therapist disclosed...", clearly distinguished from client content.)"),
      std::string::npos);
  // Without a subjective field, the words "the first section" stand where Behavior was.
  std::string no_subjective =
      system_prompt(without_role(birp, FieldRole::Subjective), NotesModel::Lite);
  EXPECT_NE(no_subjective.find(R"(NOT in the first section as client content.)"),
            std::string::npos);
  EXPECT_NE(no_subjective.find("that goes in the first section."), std::string::npos);
}

// The rule comes back as a changed copy of the template, or as nothing. The flag must be true, the
// template must have an assessment field, and that field must go by another name: soap and dap
// fail on the name, while birp passes because its field is called Response.
TEST(DiagnosesRule, AppliesOnlyWhenTheAssessmentFieldIsNotCalledAssessment) {
  for (const char* id : {"soap", "dap", "birp", "girp", "pirp", "sirp"}) {
    EXPECT_FALSE(apply_diagnoses_rule(template_by_id(id), false).has_value()) << id;
  }
  EXPECT_FALSE(apply_diagnoses_rule(template_by_id("soap"), true).has_value());
  EXPECT_FALSE(apply_diagnoses_rule(template_by_id("dap"), true).has_value());
  EXPECT_FALSE(
      apply_diagnoses_rule(without_role(template_by_id("birp"), FieldRole::Assessment), true));

  const NoteTemplate& birp = template_by_id("birp");
  auto derived = apply_diagnoses_rule(birp, true);
  ASSERT_TRUE(derived.has_value());
  // Index 2 is birp's assessment field. The rule goes in front of the old text, in full form for
  // instructions and synthesis and in short form for lite.
  const Field& before = birp.fields[2];
  const Field& after = derived->fields[2];
  EXPECT_EQ(after.instructions, std::string(texts::kDiagnosesRuleFull) + before.instructions);
  EXPECT_EQ(*after.lite, std::string(texts::kDiagnosesRuleLite) + *before.lite);
  EXPECT_EQ(*after.synthesis, std::string(texts::kDiagnosesRuleFull) + *before.synthesis);
  for (std::size_t i : {0u, 1u, 3u}) EXPECT_EQ(derived->fields[i], birp.fields[i]);

  // Every assessment field changes; absent texts start from the instructions.
  NoteTemplate two = birp;
  two.fields[2].lite.reset();
  two.fields[2].synthesis.reset();
  two.fields.push_back(two.fields[2]);
  two.fields.back().id = "second";
  auto derived_two = apply_diagnoses_rule(two, true);
  ASSERT_TRUE(derived_two.has_value());
  for (std::size_t i : {2u, 4u}) {
    // The prefix goes on the instructions as they were before the rule, so the rule does not
    // appear twice.
    EXPECT_EQ(*derived_two->fields[i].lite,
              std::string(texts::kDiagnosesRuleLite) + two.fields[2].instructions);
    EXPECT_EQ(*derived_two->fields[i].synthesis,
              std::string(texts::kDiagnosesRuleFull) + two.fields[2].instructions);
  }
}

// The setting must match "telehealth" exactly; a capital letter, an empty string or "office" gives
// the in-person text. The label is the objective field's. Since dap has no such field, it gets
// Data, and a default-built template gets Objective.
TEST(SystemLines, SessionSettingPicksTextAndLabel) {
  struct Case {
    const char* setting;
    NoteTemplate note_template;
    bool telehealth;
    std::string label;
  };
  NoteTemplate bare;
  const Case cases[] = {
      {"telehealth", template_by_id("soap"), true, "Objective"},
      {"Telehealth", template_by_id("soap"), false, "Objective"},
      {"", template_by_id("soap"), false, "Objective"},
      {"telehealth", template_by_id("birp"), true, "Intervention"},
      {"telehealth", template_by_id("dap"), true, "Data"},  // no objective field
      {"office", bare, false, "Objective"},
  };
  for (const auto& c : cases) {
    std::string line = session_setting_line(c.setting, c.note_template);
    std::string_view form = c.telehealth ? texts::kTelehealthLine : texts::kInPersonLine;
    EXPECT_TRUE(line.starts_with(form.substr(0, form.find("{0}")))) << c.setting;
    EXPECT_NE(line.find("in the " + c.label + " section, e.g."), std::string::npos) << line;
  }
}

TEST(SystemLines, DiagnosesBlockNamesTheAssessmentSectionTwice) {
  std::vector<std::string> diagnoses = {"Major depressive disorder",
                                        "Generalized anxiety disorder"};
  std::string soap = diagnoses_block(diagnoses, template_by_id("soap"));
  EXPECT_TRUE(soap.starts_with(
      "PATIENT DIAGNOSES (from problem list): Major depressive disorder; Generalized anxiety "
      "disorder. Reference these diagnoses by name in the Assessment section."));
  EXPECT_NE(soap.find("State each one at the start of the Assessment, then"), std::string::npos);
  // Exactly two, so the label must fill both places and turn up nowhere else. A default-built
  // template falls back to Assessment.
  EXPECT_EQ(occurrences(diagnoses_block(diagnoses, template_by_id("birp")), "Response"), 2u);
  EXPECT_EQ(occurrences(diagnoses_block(diagnoses, NoteTemplate{}), "Assessment"), 2u);
}

// Settings are matched by exact case, and a value without a text of its own yields nothing rather
// than a default.
TEST(SystemLines, SettingsSelectTheirTextsOrNone) {
  EXPECT_EQ(note_length_text("detailed"), std::string(texts::kNoteLengthDetailed));
  EXPECT_EQ(note_length_text("brief"), std::string(texts::kNoteLengthBrief));
  for (const char* other : {"standard", "", "Brief"})
    EXPECT_FALSE(note_length_text(other)) << other;
  EXPECT_EQ(direct_quotes_text("many"), std::string(texts::kDirectQuotesMany));
  EXPECT_EQ(direct_quotes_text("none"), std::string(texts::kDirectQuotesNone));
  for (const char* other : {"some", "", "None"}) EXPECT_FALSE(direct_quotes_text(other)) << other;

  // The typed text goes in untrimmed: the leading space of " she/her" adds to the one in the
  // sentence and leaves two.
  EXPECT_EQ(
      therapist_pronouns_line(" she/her"),
      "THERAPIST PRONOUNS:  she/her — use  she/her when referring to the therapist in the note.");
  EXPECT_EQ(additional_instructions(" Use DAP "),
            "ADDITIONAL INSTRUCTIONS FROM THE THERAPIST (follow these precisely):\n Use DAP ");
  EXPECT_EQ(
      modality_line("Psychodynamic Therapy"),
      "THERAPY MODALITY: This therapist practices Psychodynamic Therapy. Use that framework's "
      "terms only for techniques the session actually used.");
}

TEST(RiskSentence, ReplacesEveryPlaceholder) {
  EXPECT_EQ(substitute_risk_sentence("a {risk_sentence} b {risk_sentence}"),
            "a " + std::string(risk_sentence) + " b " + std::string(risk_sentence));
  EXPECT_EQ(substitute_risk_sentence("{risk}"), "{risk}");
}

}  // namespace
}  // namespace tess
