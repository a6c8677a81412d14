// What a template says about the model's answer: the schemas the server constrains it with, the
// example skeleton the prompt shows, and the stored note quoted back as JSON.
#include <fmt/format.h>

#include "note_templates/note_templates.hpp"
#include "util/json.hpp"

namespace tess {
namespace {

constexpr std::string_view kRecapKey = "recap";
constexpr std::string_view kGoalsKey = "goals_worked_on";

Json string_property() {
  return Json{{"type", "string"}};
}

// {"type":"object","properties":…,"required":…,"additionalProperties":false}, in that order.
Json object_schema(Json properties, Json required) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  schema["additionalProperties"] = false;
  return schema;
}

// Gives the schema and the example skeleton the same keys in the same order: the model-filled
// field ids, then the recap. Metadata fields are left out, so the model is not asked for them.
std::vector<std::string> answer_keys(const NoteTemplate& note_template) {
  auto keys = model_field_ids(note_template);
  keys.emplace_back(kRecapKey);
  return keys;
}

}  // namespace

std::string_view note_text_for_role(const CurrentNote& note, FieldRole role) {
  switch (role) {
    case FieldRole::Subjective:
      return note.subjective;
    case FieldRole::Objective:
      return note.objective;
    case FieldRole::Assessment:
      return note.assessment;
    case FieldRole::Plan:
      return note.plan;
    case FieldRole::Other:
      break;
  }
  return {};
}

std::vector<std::string> model_field_ids(const NoteTemplate& note_template) {
  std::vector<std::string> ids;
  for (const auto& f : note_template.fields) {
    if (f.fill == FieldFill::Model) ids.push_back(f.id);
  }
  return ids;
}

Json template_answer_schema(const NoteTemplate& note_template) {
  auto keys = answer_keys(note_template);
  // A repeated id keeps its first place in "properties"; "required" lists every occurrence.
  Json properties = Json::object();
  for (const auto& key : keys) properties[key] = string_property();
  return object_schema(std::move(properties), Json(keys));
}

void build_goal_yes_no_properties(std::span<const std::string> goal_ids, Json& properties) {
  for (const auto& id : goal_ids) {
    Json property = Json::object();
    property["type"] = "string";
    property["enum"] = Json::array({"yes", "no"});
    properties[id] = std::move(property);
  }
}

// For goals G1 and G2 the answer gains "goals_worked_on": {"G1": "yes", "G2": "no"}, with both ids
// required. goal_indices_from_yes_no looks the entries up again by keys of the form G1, so ids of
// another form would not be found there.
Json whole_note_answer_schema(const NoteTemplate& note_template,
                              std::span<const std::string> goal_ids) {
  Json schema = template_answer_schema(note_template);
  // Without goals the key is left out altogether; adding it would make the model return an empty
  // goals object.
  if (goal_ids.empty()) return schema;
  Json goal_properties = Json::object();
  build_goal_yes_no_properties(goal_ids, goal_properties);
  std::vector<std::string> goal_required(goal_ids.begin(), goal_ids.end());
  // The outer schema refuses unlisted keys, so the goals key has to stand in both places: in
  // "required" alone no answer could satisfy the schema, in "properties" alone the model could
  // omit it.
  schema["properties"][std::string(kGoalsKey)] =
      object_schema(std::move(goal_properties), Json(goal_required));
  schema["required"].push_back(kGoalsKey);
  return schema;
}

Json section_answer_schema(std::string_view field_id) {
  Json properties = Json::object();
  properties[std::string(field_id)] = string_property();
  return object_schema(std::move(properties), Json::array({field_id}));
}

std::string example_json_skeleton(const NoteTemplate& note_template) {
  std::vector<std::string> parts;
  for (const auto& key : answer_keys(note_template)) {
    parts.push_back(fmt::format("\"{}\": \"...\"", key));
  }
  // Doubled braces print as one literal brace, so the outer pair encloses the joined parts.
  return fmt::format("{{{}}}", fmt::join(parts, ", "));
}

std::string current_note_json(const NoteTemplate& note_template, const CurrentNote& note) {
  Json object = Json::object();
  for (const auto& f : note_template.fields) {
    // Metadata fields are not the model's to write, and Other has no stored text to quote.
    if (f.fill == FieldFill::Metadata || f.role == FieldRole::Other) continue;
    // The text is chosen by role but filed under the field's id, so two fields with the same role
    // both show the same stored text.
    object[f.id] = std::string(note_text_for_role(note, f.role));
  }
  object[std::string(kRecapKey)] = note.recap;
  // Note text is the user's; bytes that are not UTF-8 are replaced rather than failing the prompt.
  return dump_json(object);
}

}  // namespace tess
