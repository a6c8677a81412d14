// Reading the model's answer: from raw answer text to the four section texts, the recap and the
// risk value, with the clean-ups the model's habits call for; and the treatment-goal steps that
// turn the model's own goal choice into a sentence of the note.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/notes_model.hpp"
#include "lib/app.hpp"
#include "note_templates/note_templates.hpp"
#include "notes/prompt.hpp"
#include "notes/records.hpp"

namespace tess {

struct ParsedNoteAnswer {
  std::string subjective;
  std::string objective;
  std::string assessment;
  std::string plan;
  std::string recap;
  std::optional<Json> risk;
  bool answer_was_json = false;
  bool recap_synthesized = false;
};

ParsedNoteAnswer parse_note_answer(const NoteTemplate& note_template, std::string_view answer);
// The section of a role from subjective to plan; nothing for role other.
std::string* role_section(ParsedNoteAnswer& answer, FieldRole role);
const std::string* role_section(const ParsedNoteAnswer& answer, FieldRole role);
std::string extract_role_field_text(const NoteTemplate& note_template, const Json& answer_value,
                                    FieldRole role);
// Asterisks removed, blank lines dropped, the whole trimmed.
std::string clean_answer_text(std::string_view text);
// Replaces every U+2000 + code (code 0 to 63) by one ASCII character.
std::string replace_punctuation_char(std::string_view text, unsigned code, char replacement);
std::string normalize_quotes(std::string_view text);
// Bullets run together on one line, each put on a line of its own.
std::string split_run_on_bullets(std::string_view recap);
// Up to two sentences of each section as bullets.
std::string synthesize_recap_from_sections(std::string_view subjective, std::string_view assessment,
                                           std::string_view plan);

// --- Sections that cannot stand as clinical text ----------------------------------------

// A small model fills a form it cannot fill with the form itself: "[Client's Name]", a literal
// "[]", "[Insert date]", or the subjective section again under plan. Such a section is no
// clinical text, so the run treats it like an empty one.
//
// A bracketed span is a template placeholder when what it holds is
// - blank or filler only (dots, an ellipsis, underscores, dashes, x's): "[]", "[...]", "[___]";
// - an instruction to the writer, by its first word: "[Insert date]", "[Describe the plan]";
// - a blank to fill, by any of its words: "[Client's Name]", "[Date of session]", "[TBD]",
//   "[specific stressor]";
// - a role or a part of a note alone: "[Client]", "[Therapist]", "[Intervention]".
// Everything else in brackets is the text's own and stays: lower-case transcript annotations
// ("[inaudible]", "[crosstalk]", "[laughs]"), editorial marks ("[sic]"), codes and numbers
// ("[F41.1]", "[1]"), and any other phrase ("[GAD-7 score of 12]").
// A whole text of filler alone ("...", "…", "- ...") is the answer skeleton's own placeholder
// copied back, and counts as one too.
bool is_template_placeholder(std::string_view bracketed);  // the text between the brackets
bool holds_template_placeholder(std::string_view text);

// A section that is markup ("<script src=...></script>", "<p></p>": nothing but tags once the
// tags are taken out, or any script or style element) or a time stamp alone ("00:12:34",
// "[14:02]", "2:30 PM", "2026-03-05 14:22:00") is no clinical text either: a model that echoes
// its input or the transcript's clock writes these, and a section like that is never a draft.
bool is_markup_section(std::string_view text);
bool is_lone_timestamp(std::string_view text);

enum class FieldFault { Empty, Placeholder, Copy, Markup, Timestamp };
// "empty", "placeholder", "copy", "markup", "timestamp"
std::string_view field_fault_word(FieldFault fault);

struct FaultyField {
  std::string field_id;
  FieldRole role = FieldRole::Other;
  FieldFault fault = FieldFault::Empty;
  bool operator==(const FaultyField&) const = default;
};

// The model-filled fields of role subjective to plan (the first of each role, as the answer is
// read) whose section is empty, holds a template placeholder, is markup or a time stamp alone,
// or repeats an earlier section of the note word for word (white space and letter case aside); in template order.
std::vector<FaultyField> faulty_fields(const NoteTemplate& note_template,
                                       const ParsedNoteAnswer& answer);
// Whether the text repeats the other word for word, white space and letter case aside.
bool same_section_text(std::string_view a, std::string_view b);

// --- Treatment goals ---------------------------------------------------------------------

std::vector<std::string> goal_keys_for_range(std::size_t first, std::size_t last);
std::vector<std::size_t> goal_indices_from_yes_no(const Json& report, std::size_t goal_count);
std::vector<std::size_t> goal_indices_from_ids(const Json& report, std::size_t goal_count);
std::vector<std::string> labels_by_index(std::span<const std::string> goals,
                                         std::span<const std::size_t> selection);
void append_goals_addressed(Json& answer, std::string_view field_id,
                            std::span<const std::string> goals,
                            std::span<const std::size_t> selection);
// Reads and removes the answer's "goals_worked_on" and writes the goals sentence; appends the
// "goal-select" record to `stats` once the answer parsed.
std::string apply_inline_goal_selection(std::string_view answer, const GoalSelection& selection,
                                        std::vector<NoteGenStats>& stats);
// Puts the field's earlier goals sentence back when the new text lacks one.
std::string carry_goals_sentence(std::string_view answer, const CarriedGoalsSentence& carried);

}  // namespace tess
