/*
 * Checks the JSON built from a note template: the schema the model's answer must follow, the
 * example skeleton for the prompt and the current note as compact text. All three follow the order
 * of the template's fields and put the recap after them. Results are often compared as exact
 * strings, so key order and spacing are part of what is tested, not only the JSON values.
 */
#include <gtest/gtest.h>

#include "note_templates/note_templates.hpp"

namespace tess {
namespace {

// The initialiser is positional and must follow the member order of `Field`. The id is used for
// the first two members alike.
Field model_field(std::string id, FieldRole role) {
  return Field{id, id, role, FieldFill::Model, "i", std::nullopt, std::nullopt, "h", true};
}

// Model fields around a metadata field and a field of role other.
NoteTemplate mixed_template() {
  NoteTemplate t;
  t.id = "mixed";
  t.fields = {model_field("first", FieldRole::Subjective),
              model_field("meta", FieldRole::Objective), model_field("aside", FieldRole::Other),
              model_field("last", FieldRole::Plan)};
  // The index refers to "meta" in the list above, so that field must stay second.
  t.fields[1].fill = FieldFill::Metadata;
  return t;
}

TEST(AnswerSchema, SoapSchemaIsTheExactTextSentToTheServer) {
  EXPECT_EQ(
      template_answer_schema(template_by_id("soap")).dump(),
      R"({"type":"object","properties":{"subjective":{"type":"string"},"objective":{"type":"string"},"assessment":{"type":"string"},"plan":{"type":"string"},"recap":{"type":"string"}},"required":["subjective","objective","assessment","plan","recap"],"additionalProperties":false})");
  // Without goals the whole-note schema is the plain template schema, with no empty
  // `goals_worked_on` object.
  EXPECT_EQ(whole_note_answer_schema(template_by_id("soap"), {}),
            template_answer_schema(template_by_id("soap")));
}

TEST(AnswerSchema, RequiredKeysFollowEachTemplate) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"dap", {"data", "assessment", "plan", "recap"}},
      {"birp", {"behavior", "intervention", "response", "plan", "recap"}},
      {"girp", {"goal", "intervention", "response", "plan", "recap"}},
      {"pirp", {"problem", "intervention", "response", "plan", "recap"}},
      {"sirp", {"situation", "intervention", "response", "plan", "recap"}},
  };
  for (const auto& [id, keys] : cases) {
    Json schema = template_answer_schema(template_by_id(id));
    EXPECT_EQ(schema["required"], Json(keys)) << id;
    // The property names are walked separately because their order matters as well as the order of
    // `required`.
    std::vector<std::string> properties;
    for (auto it = schema["properties"].begin(); it != schema["properties"].end(); ++it) {
      properties.push_back(it.key());
    }
    EXPECT_EQ(properties, keys) << id;
  }
}

TEST(AnswerSchema, GoalSelectionAddsGoalsWorkedOnLast) {
  std::vector<std::string> goals = {"G1", "G2", "G3"};
  Json schema = whole_note_answer_schema(template_by_id("girp"), goals);
  std::vector<std::string> keys;
  for (auto it = schema.begin(); it != schema.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"type", "properties", "required", "additionalProperties"}));
  EXPECT_EQ(schema["required"],
            Json({"goal", "intervention", "response", "plan", "recap", "goals_worked_on"}));
  // `back()` takes the last property, and the check of its key below ties it to `goals_worked_on`.
  // Every goal is itself required and limited to "yes" or "no", so an answer cannot leave one out.
  EXPECT_EQ(schema["properties"].back(),
            Json::parse(R"({"type":"object","properties":{)"
                        R"("G1":{"type":"string","enum":["yes","no"]},)"
                        R"("G2":{"type":"string","enum":["yes","no"]},)"
                        R"("G3":{"type":"string","enum":["yes","no"]}},)"
                        R"("required":["G1","G2","G3"],"additionalProperties":false})"));
  EXPECT_EQ(std::prev(schema["properties"].end()).key(), "goals_worked_on");
}

// A single section is asked for without a recap.
TEST(AnswerSchema, SectionSchemaHasOneRequiredProperty) {
  EXPECT_EQ(
      section_answer_schema("plan").dump(),
      R"({"type":"object","properties":{"plan":{"type":"string"}},"required":["plan"],"additionalProperties":false})");
}

TEST(AnswerSchema, SkeletonListsModelFieldsThenRecap) {
  // The skeleton has a space after each colon and comma, unlike the compact `dump()` text, so it
  // needs its own literal.
  EXPECT_EQ(
      example_json_skeleton(template_by_id("soap")),
      R"({"subjective": "...", "objective": "...", "assessment": "...", "plan": "...", "recap": "..."})");
  EXPECT_EQ(example_json_skeleton(template_by_id("dap")),
            R"({"data": "...", "assessment": "...", "plan": "...", "recap": "..."})");
}

TEST(AnswerSchema, MetadataFieldsAreLeftOutAndOtherRolesHaveNoNoteText) {
  // "aside" is filled by the model, so it is in the schema and the skeleton, but role Other has no
  // text in `CurrentNote` and it drops out of the current note. "meta" appears in none of them.
  NoteTemplate t = mixed_template();
  EXPECT_EQ(model_field_ids(t), (std::vector<std::string>{"first", "aside", "last"}));
  EXPECT_EQ(template_answer_schema(t)["required"], Json({"first", "aside", "last", "recap"}));
  EXPECT_EQ(example_json_skeleton(t),
            R"({"first": "...", "aside": "...", "last": "...", "recap": "..."})");
  // The values are subjective, objective, assessment, plan and recap. "O" is not written because
  // the only objective field here is the metadata one.
  CurrentNote note{"S", "O", "A", "P", "R"};
  EXPECT_EQ(current_note_json(t, note), R"({"first":"S","last":"P","recap":"R"})");

  // The recap does not depend on the fields, so a template without any still asks for it.
  NoteTemplate empty;
  EXPECT_EQ(example_json_skeleton(empty), R"({"recap": "..."})");
  EXPECT_EQ(template_answer_schema(empty)["required"], Json({"recap"}));
}

TEST(CurrentNoteJson, IsCompactEscapedAndKeyedByFieldId) {
  EXPECT_EQ(current_note_json(template_by_id("soap"), CurrentNote{}),
            R"({"subjective":"","objective":"","assessment":"","plan":"","recap":""})");
  // The trailing space after "left" must survive: the text is escaped, not trimmed.
  CurrentNote note{"She said \"no\"\nthen left ", "", "A\\B", "P", "- one\n- two"};
  EXPECT_EQ(
      current_note_json(template_by_id("dap"), note),
      R"({"data":"She said \"no\"\nthen left ","assessment":"A\\B","plan":"P","recap":"- one\n- two"})");
  // Two fields of one role both carry that role's text.
  NoteTemplate twice;
  twice.fields = {model_field("a", FieldRole::Plan), model_field("b", FieldRole::Plan)};
  EXPECT_EQ(current_note_json(twice, note), R"({"a":"P","b":"P","recap":"- one\n- two"})");
  // Bytes that are not UTF-8 do not stop the prompt.
  CurrentNote broken{"bad \xFF byte", "", "", "", ""};
  // The byte FF is replaced by U+FFFD, whose UTF-8 form is EF BF BD, and the text around it is
  // kept.
  EXPECT_EQ(
      current_note_json(template_by_id("dap"), broken),
      "{\"data\":\"bad \xEF\xBF\xBD byte\",\"assessment\":\"\",\"plan\":\"\",\"recap\":\"\"}");
}

}  // namespace
}  // namespace tess
