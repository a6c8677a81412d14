// The note prompt builder: chooses the route of a note, decides whether the session needs two
// passes, cuts long transcripts into chunks and places every block of text.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "notes/prompt.hpp"
#include "notes/prompt/internal.hpp"
#include "notes/prompt/text_util.hpp"

namespace tess {
namespace {

using prompt_text::fill;
using prompt_text::join;
using prompt_text::trim;
namespace texts = prompt_texts;

// Where a session stops fitting into one pass, and how a long one is cut.
struct TierLimits {
  std::uint64_t max_tokens;    // transcript + scaffold tokens
  std::uint64_t max_words;     // transcript words, when tokens were not counted
  double chunk_token_divisor;  // tokens of transcript one chunk may carry
  std::uint64_t default_chunk_words;
};

constexpr TierLimits kLiteLimits{18064, 10000, 15987.6, 8000};
constexpr TierLimits kProLimits{26256, 15000, 23360.4, 12000};

bool has_text(const std::string& s) {
  return !s.empty();
}
bool has_text(const std::optional<std::string>& s) {
  return s && !trim(*s).empty();
}

// The recap alone does not make a note.
bool note_has_text(const std::optional<CurrentNote>& note) {
  return note && (has_text(note->subjective) || has_text(note->objective) ||
                  has_text(note->assessment) || has_text(note->plan));
}

const Field* field_by_id(const NoteTemplate& note_template, const std::optional<std::string>& id) {
  if (!id) return nullptr;
  for (const auto& f : note_template.fields) {
    if (f.id == *id) return &f;
  }
  return nullptr;
}

// The tier's limits, with the token limit replaced when the caller asks for another (the chunk
// size follows it in the same proportion).
TierLimits effective_limits(const NotePromptInput& input, TierLimits limits) {
  if (!input.two_pass_tokens || *input.two_pass_tokens == 0) return limits;
  const double scale =
      static_cast<double>(*input.two_pass_tokens) / static_cast<double>(limits.max_tokens);
  limits.max_tokens = *input.two_pass_tokens;
  limits.chunk_token_divisor *= scale;
  limits.max_words = static_cast<std::uint64_t>(static_cast<double>(limits.max_words) * scale);
  limits.default_chunk_words = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(static_cast<double>(limits.default_chunk_words) * scale));
  return limits;
}

bool needs_two_passes(const NotePromptInput& input, std::uint64_t word_count,
                      const TierLimits& limits) {
  if (input.token_counts) {
    // Written so that huge counts cannot wrap around.
    const auto& counts = *input.token_counts;
    return counts.transcript > limits.max_tokens ||
           counts.scaffold > limits.max_tokens - counts.transcript;
  }
  return word_count > limits.max_words;
}

std::uint64_t chunk_word_budget(const NotePromptInput& input, std::uint64_t word_count,
                                const TierLimits& limits) {
  if (!input.token_counts) return limits.default_chunk_words;
  double chunks = std::max(1.0, std::ceil(static_cast<double>(input.token_counts->transcript) /
                                          limits.chunk_token_divisor));
  double budget = std::max(1.0, std::ceil(static_cast<double>(word_count) / chunks));
  return static_cast<std::uint64_t>(budget);
}

// A line of more than `budget` words cut at word boundaries into pieces of at most `budget`
// words, so that a transcript without line breaks still fits its chunks.
std::vector<std::string_view> split_long_line(std::string_view line, std::uint64_t budget) {
  std::vector<std::string_view> pieces;
  std::size_t piece_start = std::string_view::npos;
  std::size_t word_end = 0;
  std::uint64_t count = 0;
  bool in_word = false;
  for (std::size_t i = 0; i <= line.size();) {
    bool space = true;
    std::size_t size = 1;
    if (i < line.size()) {
      auto [code, n] = prompt_text::decode_at(line, i);
      size = n;
      space = code != prompt_text::kInvalid && prompt_text::is_unicode_space(code);
    }
    if (!space && !in_word) {
      if (count == budget) {
        pieces.push_back(line.substr(piece_start, word_end - piece_start));
        piece_start = std::string_view::npos;
        count = 0;
      }
      if (piece_start == std::string_view::npos) piece_start = i;
      ++count;
    }
    if (space && in_word) word_end = i;
    in_word = !space;
    i += size;
  }
  if (piece_start != std::string_view::npos) {
    pieces.push_back(line.substr(piece_start, word_end - piece_start));
  }
  return pieces;
}

// Whole lines (trimmed, blank ones dropped) packed in order into chunks of at most `budget`
// words; a line longer than the budget is cut at word boundaries first.
std::vector<std::string> chunk_transcript(std::string_view transcript, std::uint64_t budget) {
  std::vector<std::string> chunks;
  std::vector<std::string_view> current;
  std::uint64_t total = 0;
  auto close = [&] {
    chunks.push_back(fmt::format("{}", fmt::join(current, "\n")));
    current.clear();
  };
  std::vector<std::string_view> lines;
  for (std::string_view raw : prompt_text::split_lines(transcript)) {
    std::string_view line = trim(raw);
    if (line.empty()) continue;
    if (budget > 0 && words(line) > budget) {
      for (auto piece : split_long_line(line, budget)) lines.push_back(piece);
    } else {
      lines.push_back(line);
    }
  }
  for (std::string_view line : lines) {
    std::uint64_t w = words(line);
    if (total + w > budget && !current.empty()) {
      close();
      total = 0;
    }
    current.push_back(line);
    total += w;
  }
  if (!current.empty()) close();
  return chunks;
}

// The context blocks that open the user message, then `last`.
std::string user_message(const NotePromptInput& input,
                         const std::optional<std::string>& session_notes, std::string last) {
  auto parts = build_context_blocks(input.case_overview, input.custom_instructions, session_notes);
  parts.push_back(std::move(last));
  return join(parts, "\n\n");
}

RevisionRoute build_revision(const NoteTemplate& note_template, const NotePromptInput& input,
                             const std::optional<std::string>& request_block) {
  std::string note_json = current_note_json(note_template, *input.existing_note);
  std::string skeleton = example_json_skeleton(note_template);
  const std::string& instruction = *input.pre_prompt;
  if (!request_block) {
    // Without the session material the model may only rework what the note already says.
    return {fill(texts::kRevisionWithoutMaterial, {note_json, instruction, skeleton}), false};
  }
  std::string revision = fill(texts::kRevisionWithMaterial, {note_json, instruction, skeleton});
  return {user_message(input, std::nullopt, *request_block + revision), true};
}

std::string build_field_regeneration(const NoteTemplate& note_template, const Field& field,
                                     const NotePromptInput& input,
                                     const std::optional<std::string>& request_block) {
  std::string_view intro =
      request_block ? texts::kFieldIntroWithMaterial : texts::kFieldIntroWithoutMaterial;
  std::string instruction =
      has_text(input.pre_prompt) ? fill(texts::kFieldInstructionPart, {*input.pre_prompt}) : "";
  std::string regenerate =
      fill(texts::kRegenerateSection, {field.id, field.label, intro, instruction,
                                       current_note_json(note_template, *input.existing_note)});
  return user_message(input, std::nullopt, request_block.value_or("") + regenerate);
}

// The goals sentence the regenerated goal field must keep, taken from its stored text.
std::optional<std::string> carry_goals_sentence_of(const Field& field, const Field* goal,
                                                   const CurrentNote& note) {
  if (goal == nullptr || field.id != goal->id) return std::nullopt;
  std::string_view stored = note_text_for_role(note, field.role);
  std::size_t at = stored.find(texts::kGoalsAddressedMarker);
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(trim(stored.substr(at)));
}

}  // namespace

std::uint64_t two_pass_token_limit(NotesModel tier) {
  return (tier == NotesModel::Lite ? kLiteLimits : kProLimits).max_tokens;
}

namespace {

// The goals block of the system message, and the goals the model is to choose from when it
// selects them itself (never while one field is regenerated).
struct GoalsPart {
  std::string_view text;
  std::optional<std::string> block;
  std::vector<std::string> choices;
};

GoalsPart goals_part(const NotePromptInput& input, const Field* goal, bool field_mode) {
  GoalsPart out;
  out.text = input.treatment_goals ? trim(*input.treatment_goals) : "";
  if (out.text.empty()) return out;
  if (!input.inline_goal_selection) {
    out.block = active_goals_block(out.text,
                                   goal != nullptr ? std::string_view(goal->label) : "Assessment");
  } else if (!field_mode) {
    out.choices = parse_list_items(out.text);
    if (!out.choices.empty()) out.block = treatment_goals_block(out.choices);
  }
  return out;
}

// The system message without the speaker names block.
std::string base_system_message(const NotePromptInput& input, const NoteTemplate& note_template,
                                const std::optional<std::string>& goals_block,
                                const std::optional<std::string>& client_pronouns) {
  std::vector<std::string> parts;
  parts.push_back(system_prompt(note_template, input.tier));
  parts.push_back(modality_line(modality_phrase(input.modality)));
  parts.push_back(session_setting_line(input.session_setting, note_template));
  if (!input.diagnoses.empty()) parts.push_back(diagnoses_block(input.diagnoses, note_template));
  if (goals_block) parts.push_back(*goals_block);
  if (client_pronouns) parts.push_back(*client_pronouns);
  if (input.therapist_pronouns) parts.push_back(therapist_pronouns_line(*input.therapist_pronouns));
  if (auto text = note_length_text(input.note_density)) parts.push_back(std::move(*text));
  if (auto text = direct_quotes_text(input.note_quotes)) parts.push_back(std::move(*text));
  if (!trim(input.custom_instructions).empty()) {
    parts.push_back(additional_instructions(input.custom_instructions));
  }
  return join(parts, "\n\n");
}

// The block that carries the session's material: the transcript in one pass, the cached facts
// of a long session, nothing for a long session still to be cut into chunks.
std::optional<std::string> request_block_of(const NotePromptInput& input,
                                            const NoteTemplate& effective, bool two_pass,
                                            const std::optional<std::string>& cached) {
  if (two_pass) {
    if (!cached) return std::nullopt;
    return synthesis_block(effective, *cached, input.prior_notes, input.session_type);
  }
  if (input.tier == NotesModel::Pro) {
    return pro_transcript_block(effective, input.transcript, input.session_type);
  }
  return lite_transcript_block(effective, input.transcript, input.session_type);
}

// What the route is chosen from, worked out by build_note_prompt.
struct RouteInputs {
  const NoteTemplate& note_template;
  const Field* target_field;
  bool field_mode;
  const Field* goal;
  std::string_view goals_text;
  bool two_pass;
  const std::optional<std::string>& cached;
  const std::optional<std::string>& request_block;
  const TierLimits& limits;
};

// The route, the first that applies: one field, a revision, two passes, one pass.
void choose_route(const NotePromptInput& input, const RouteInputs& r, NotePrompt& out) {
  auto with_pronouns = [&](std::string user) {
    if (out.client_pronouns_line) user += "\n\n" + *out.client_pronouns_line;
    return user;
  };
  if (r.field_mode) {
    out.route = FieldRoute{with_pronouns(build_field_regeneration(r.note_template, *r.target_field,
                                                                  input, r.request_block)),
                           *input.field_id};
    if (input.inline_goal_selection && !r.goals_text.empty()) {
      if (auto sentence = carry_goals_sentence_of(*r.target_field, r.goal, *input.existing_note)) {
        out.carried_goals_sentence = CarriedGoalsSentence{r.target_field->id, std::move(*sentence)};
      }
    }
  } else if (note_has_text(input.existing_note) && has_text(input.pre_prompt)) {
    RevisionRoute revision = build_revision(r.note_template, input, r.request_block);
    revision.user = with_pronouns(std::move(revision.user));
    out.route = std::move(revision);
  } else if (r.two_pass) {
    TwoPassRoute route;
    route.context_blocks =
        build_context_blocks(input.case_overview, input.custom_instructions, input.pre_prompt);
    route.prior_notes = input.prior_notes;
    route.cached_extractions = r.cached;
    route.chunk_words = chunk_word_budget(input, out.word_count, r.limits);
    if (!r.cached) route.chunks = chunk_transcript(input.transcript, route.chunk_words);
    out.route = std::move(route);
  } else {
    out.route =
        SinglePassRoute{with_pronouns(user_message(input, input.pre_prompt, *r.request_block))};
  }
}

// The schema of the answer: one section, or the whole note with the goal ids to choose from.
Json answer_schema_of(const NotePromptInput& input, const NoteTemplate& note_template,
                      bool field_mode, const std::optional<GoalSelection>& goal_selection) {
  if (field_mode) return section_answer_schema(*input.field_id);
  std::vector<std::string> goal_ids;
  if (goal_selection) {
    for (std::size_t i = 1; i <= goal_selection->goals.size(); ++i) {
      goal_ids.push_back(fmt::format("G{}", i));
    }
  }
  return whole_note_answer_schema(note_template, goal_ids);
}

}  // namespace

NotePrompt build_note_prompt(const NotePromptInput& input) {
  NotePrompt out;
  const NoteTemplate& note_template = template_by_id(input.template_id);
  const TierLimits limits =
      effective_limits(input, input.tier == NotesModel::Lite ? kLiteLimits : kProLimits);
  out.token_counts = input.token_counts;
  out.template_id = note_template.id;
  out.session_type = input.session_type;
  out.note_template = &note_template;
  out.tier = input.tier;

  // Only the request blocks see the diagnoses rule; everything else uses the template as it is.
  out.derived_template = apply_diagnoses_rule(note_template, !input.diagnoses.empty());
  const NoteTemplate& effective = out.derived_template ? *out.derived_template : note_template;
  out.speaker_names_block = speaker_names_block(input.turn_speakers, input.session_type);

  const Field* target_field = field_by_id(note_template, input.field_id);
  const bool field_mode = target_field != nullptr && note_has_text(input.existing_note);
  const Field* goal = prompt_internal::goal_field(note_template);
  const GoalsPart goals = goals_part(input, goal, field_mode);
  if (!goals.choices.empty() && goal != nullptr) {
    out.goal_selection = GoalSelection{goals.choices, goal->id};
  }
  if (input.client_pronouns) {
    out.client_pronouns_line = client_pronouns_line(*input.client_pronouns);
  }

  out.base_system =
      base_system_message(input, note_template, goals.block, out.client_pronouns_line);
  out.system = out.speaker_names_block ? out.base_system + "\n\n" + *out.speaker_names_block
                                       : out.base_system;

  out.word_count = words(input.transcript);
  const bool two_pass = needs_two_passes(input, out.word_count, limits);
  std::optional<std::string> cached;
  if (input.cached_extractions && !input.cached_extractions->empty()) {
    cached = input.cached_extractions;
  }
  const std::optional<std::string> request_block =
      request_block_of(input, effective, two_pass, cached);

  choose_route(input,
               RouteInputs{note_template, target_field, field_mode, goal, goals.text, two_pass,
                           cached, request_block, limits},
               out);
  out.answer_schema = answer_schema_of(input, note_template, field_mode, out.goal_selection);
  return out;
}

}  // namespace tess
