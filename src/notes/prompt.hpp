// Assembly of the note prompt: from what the note run knows about one session to the system
// message, the user message (or the material of the two-pass pipeline), the answer schema and the
// side information the run needs afterwards. Everything here is pure and never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/notes_model.hpp"
#include "domain/session.hpp"
#include "lib/app.hpp"
#include "note_templates/note_templates.hpp"
#include "notes/prompt/texts.hpp"

namespace tess {

struct NotePromptInput {
  std::optional<TokenCounts> token_counts;
  std::string transcript;
  // The speaker label of each transcript turn, in turn order (absent for an unlabelled turn).
  std::vector<std::optional<std::string>> turn_speakers;
  std::string session_type;
  std::string session_setting;
  std::string template_id;
  std::string note_density;
  std::string note_quotes;
  std::string custom_instructions;
  std::string modality;
  std::vector<std::string> diagnoses;
  std::string case_overview;
  std::vector<std::string> prior_notes;
  std::optional<std::string> client_pronouns;
  std::optional<std::string> therapist_pronouns;
  std::optional<std::string> pre_prompt;
  std::optional<CurrentNote> existing_note;
  std::optional<std::string> cached_extractions;
  std::optional<std::string> field_id;
  std::optional<std::string> treatment_goals;
  NotesModel tier = NotesModel::Pro;
  // Read by the note run only; the builder ignores both.
  bool replace_all = false;
  Json field_meta = Json::object();
  bool inline_goal_selection = false;
  // Replaces the tier's token count above which a session takes two passes (tests shorten it).
  std::optional<std::uint64_t> two_pass_tokens;
};

struct GoalSelection {
  std::vector<std::string> goals;  // goal i (from 1) has the id "G" followed by i
  std::string field_id;            // the field that receives the goals sentence
};

struct CarriedGoalsSentence {
  std::string field_id;
  std::string sentence;
};

struct SinglePassRoute {
  std::string user;
};

struct TwoPassRoute {
  std::vector<std::string> chunks;  // empty when the cached extractions are used
  std::vector<std::string> context_blocks;
  std::vector<std::string> prior_notes;
  std::optional<std::string> cached_extractions;
  std::uint64_t chunk_words = 0;
};

struct RevisionRoute {
  std::string user;
  bool with_session_material = false;
};

struct FieldRoute {
  std::string user;
  std::string field_id;
};

using NoteRoute = std::variant<SinglePassRoute, TwoPassRoute, RevisionRoute, FieldRoute>;

struct NotePrompt {
  std::optional<TokenCounts> token_counts;
  std::string base_system;  // the system message without the speaker names block
  std::string system;
  std::string template_id;  // after the fall-back to soap
  std::string session_type;
  std::optional<NoteTemplate> derived_template;
  std::optional<std::string> speaker_names_block;
  std::optional<std::string> client_pronouns_line;
  std::optional<GoalSelection> goal_selection;
  std::optional<CarriedGoalsSentence> carried_goals_sentence;
  NoteRoute route;
  Json answer_schema;
  const NoteTemplate* note_template = nullptr;  // one of the shared built-ins
  std::uint64_t word_count = 0;
  NotesModel tier = NotesModel::Pro;
};

// The whole prompt of one note request. Never fails; only the template fall-back may log.
NotePrompt build_note_prompt(const NotePromptInput& input);

// The tier's token count of transcript and scaffold above which a session takes two passes.
std::uint64_t two_pass_token_limit(NotesModel tier);

// Number of maximal runs of characters that are not Unicode white space.
std::uint64_t words(std::string_view text);

// --- System prompt and fixed instruction texts ----------------------------------------------

inline constexpr std::string_view couples_override = prompt_texts::kCouplesOverride;
inline constexpr std::string_view recap_instruction_pro = prompt_texts::kRecapInstructionPro;
inline constexpr std::string_view recap_instruction_lite = prompt_texts::kRecapInstructionLite;
inline constexpr std::string_view recap_lite_suffix = prompt_texts::kRecapLiteSuffix;
inline constexpr std::string_view risk_sentence = prompt_texts::kRiskSentence;

std::string system_prompt(const NoteTemplate& note_template, NotesModel tier);
// The template with the diagnoses sentence required of its assessment fields; none when the rule
// does not apply (no diagnoses, no assessment field, or one already labelled "Assessment").
std::optional<NoteTemplate> apply_diagnoses_rule(const NoteTemplate& note_template,
                                                 bool has_diagnoses);
std::string modality_line(std::string_view phrase);
std::string session_setting_line(std::string_view setting, const NoteTemplate& note_template);
std::string diagnoses_block(std::span<const std::string> diagnoses,
                            const NoteTemplate& note_template);
std::string therapist_pronouns_line(std::string_view pronouns);
std::optional<std::string> note_length_text(std::string_view density);
std::optional<std::string> direct_quotes_text(std::string_view quotes);
std::string additional_instructions(std::string_view text);
std::string substitute_risk_sentence(std::string_view text);

// --- Speaker names and request blocks ------------------------------------------------------

// Labels the model should use when the therapist has named the speakers; none when every label
// is generic.
std::optional<std::string> speaker_names_block(std::span<const std::optional<std::string>> speakers,
                                               std::string_view session_type);
std::string pro_transcript_block(const NoteTemplate& note_template, std::string_view transcript,
                                 std::string_view session_type);
std::string lite_transcript_block(const NoteTemplate& note_template, std::string_view transcript,
                                  std::string_view session_type);
std::string synthesis_block(const NoteTemplate& note_template, std::string_view facts,
                            std::span<const std::string> prior_notes,
                            std::string_view session_type);

// --- Therapist lists and context blocks ------------------------------------------------------

std::optional<std::string> strip_list_marker(std::string_view line);
std::vector<std::string> parse_list_items(std::string_view text);
std::vector<std::string> build_context_blocks(std::string_view case_overview,
                                              std::string_view instructions,
                                              const std::optional<std::string>& session_notes);
std::string active_goals_block(std::string_view goals_text, std::string_view goal_label);
std::string treatment_goals_block(std::span<const std::string> goals);
std::optional<std::string> client_pronouns_line(std::string_view pronouns);
std::string_view modality_display_name(std::string_view key);
std::string modality_phrase(std::string_view modality);

}  // namespace tess
