// Note templates: one note format held as data (its sections, the column each section is stored
// in, the writing instructions for the model), the six built-in templates, and what follows from
// a template for the model's answer (schema, example skeleton, the current note as JSON).
#pragma once

#include <array>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app.hpp"
#include "lib/dispatcher.hpp"

namespace tess {

// The note section, and so the session column, that stores a field's text.
enum class FieldRole : std::uint8_t { Subjective, Objective, Assessment, Plan, Other };
// Who writes a field: the language model, or nobody in the prompt (metadata).
enum class FieldFill : std::uint8_t { Model, Metadata };
// How the Pro-tier prompt lays out the sections.
enum class NoteStyle : std::uint8_t { Detailed, Compact };

std::string_view field_role_name(FieldRole role);
std::string_view field_fill_name(FieldFill fill);
std::string_view note_style_name(NoteStyle style);

struct Field {
  std::string id;
  std::string label;
  FieldRole role = FieldRole::Other;
  FieldFill fill = FieldFill::Model;
  std::string instructions;
  std::optional<std::string> lite;
  std::optional<std::string> synthesis;
  std::string hint;
  bool required = false;

  bool operator==(const Field&) const = default;
};

struct RecapSpec {
  std::string style;

  bool operator==(const RecapSpec&) const = default;
};

struct NoteTemplate {
  std::string id;
  std::uint32_t schema_version = 0;
  std::string name;
  std::string description;
  std::vector<Field> fields;
  RecapSpec recap;
  std::optional<std::string> example;
  NoteStyle style = NoteStyle::Compact;

  bool operator==(const NoteTemplate&) const = default;
};

// The JSON form sent to the interface, keys in declaration order; absent texts are null.
Json to_json(const Field& field);
Json to_json(const RecapSpec& recap);
Json to_json(const NoteTemplate& note_template);

// Reads one template from its JSON text. Strict: a key repeated within one object, a missing
// required key, a value of the wrong type or an unknown enum name is refused with the first such
// error met; unknown keys are skipped with their values.
std::expected<NoteTemplate, std::string> read_note_template(std::string_view json_text);

// The six built-in templates (soap, dap, birp, girp, pirp, sirp), parsed on first use and shared
// read-only for the life of the process.
const std::vector<NoteTemplate>& builtin_note_templates();

// The ids of the built-in templates, in their listing order.
inline constexpr std::array<std::string_view, 6> kBuiltinTemplateIds = {"soap", "dap",  "birp",
                                                                        "girp", "pirp", "sirp"};

// The built-in template with exactly this id, else soap (with a warning in the log).
const NoteTemplate& template_by_id(std::string_view id);

// Registers cmd_list_note_templates.
std::vector<CommandSpec> note_template_commands();

// The texts of a note as stored in the four section columns, plus its recap.
struct CurrentNote {
  std::string subjective;
  std::string objective;
  std::string assessment;
  std::string plan;
  std::string recap;
};

// The note's text for a role; empty for Other, which has no column.
std::string_view note_text_for_role(const CurrentNote& note, FieldRole role);

// Ids of the fields the model writes, in template order.
std::vector<std::string> model_field_ids(const NoteTemplate& note_template);

// The schema of a whole-note answer: one string per model-filled field plus "recap".
Json template_answer_schema(const NoteTemplate& note_template);

// Adds one {"type":"string","enum":["yes","no"]} property per goal id.
void build_goal_yes_no_properties(std::span<const std::string> goal_ids, Json& properties);

// The whole-note schema; with goal ids it also asks for "goals_worked_on".
Json whole_note_answer_schema(const NoteTemplate& note_template,
                              std::span<const std::string> goal_ids);

// The schema of an answer that regenerates one section.
Json section_answer_schema(std::string_view field_id);

// The one-line example answer: {"subjective": "...", ..., "recap": "..."}.
std::string example_json_skeleton(const NoteTemplate& note_template);

// The current note as compact JSON keyed by field id, plus "recap".
std::string current_note_json(const NoteTemplate& note_template, const CurrentNote& note);

}  // namespace tess
