// The note generation pipeline: one model call for a note, or for a long session the facts of
// each chunk first and one synthesis call over them, then the treatment-goal steps.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <variant>

#include "lib/log.hpp"
#include "notes/note_run.hpp"
#include "notes/notes_log.hpp"
#include "util/json.hpp"
#include "util/trim.hpp"

namespace tess {
namespace {

constexpr std::string_view kExtractSystem =
    "You are extracting clinical facts from a segment of a therapy session transcript. Be brief "
    "and precise. Only extract what is explicitly stated. Do not invent, infer, or add clinical "
    "interpretation.";
constexpr std::string_view kExtractLead =
    "Extract only the clinically significant facts from this transcript segment.\nFocus on what "
    "is NEW — do not repeat facts already captured in earlier extractions.";
constexpr std::string_view kExtractCouples =
    "\nThis is a COUPLES session (therapist + two partners, labeled in the transcript). "
    "Attribute each fact to the correct partner (by their transcript label/name, else Partner 1 "
    "/ Partner 2), and capture inter-partner dynamics — communication patterns, conflict, and "
    "repair.";
constexpr std::string_view kExtractSegment =
    "\nTRANSCRIPT SEGMENT {} OF {}:\n{}\n\nList only clinically significant facts as brief "
    "bullet points covering:\n- Patient's reported feelings, symptoms, or concerns\n- Key topics "
    "discussed\n- Therapeutic interventions or techniques used\n- Medications mentioned (be "
    "precise: started/considering/discontinued/averse to)\n- Plans, goals, or homework "
    "discussed\n- Safety concerns (if any)\n\nIf nothing new or clinically significant appears "
    "in this segment, write \"Nothing new.\"\nDo not write notes — just extract facts.";

std::string extraction_user_message(const NotePrompt& prompt, std::string_view earlier,
                                    std::size_t i, std::size_t n, std::string_view chunk) {
  std::string user(kExtractLead);
  if (session_type_from(prompt.session_type) == SessionType::Couples) user += kExtractCouples;
  if (prompt.speaker_names_block) user += "\n\n" + *prompt.speaker_names_block;
  if (prompt.client_pronouns_line) user += "\n\n" + *prompt.client_pronouns_line;
  if (!earlier.empty()) {
    user += fmt::format("\nFACTS EXTRACTED FROM EARLIER IN THE SESSION:\n{}\n", earlier);
  }
  user += fmt::format(fmt::runtime(kExtractSegment), i, n, chunk);
  return user;
}

std::string join_blocks(const std::vector<std::string>& parts, std::size_t from) {
  std::string out;
  for (std::size_t k = from; k < parts.size(); ++k) {
    if (!out.empty()) out += "\n\n";
    out += parts[k];
  }
  return out;
}

// The facts of every chunk, each extraction seeing the facts of the three chunks before it.
std::expected<std::string, std::string> extract_facts(const NotePrompt& prompt,
                                                      const TwoPassRoute& route,
                                                      const LlmCallConfig& config,
                                                      const NoteSink& sink,
                                                      std::vector<NoteGenStats>& stats) {
  const std::size_t n = route.chunks.size();
  log::warn(kNotesLog, "notes gen: {} chunk(s) of ≤{} words", n, route.chunk_words);
  std::vector<std::string> labelled;
  std::string earlier;
  for (std::size_t i = 1; i <= n; ++i) {
    if (sink.emit_extraction_progress) {
      sink.emit_extraction_progress(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(n));
    }
    const auto start = std::chrono::steady_clock::now();
    const std::string user = extraction_user_message(prompt, earlier, i, n, route.chunks[i - 1]);
    auto outcome = call_llama_extract(config, kExtractSystem, user, config.extract_max_tokens);
    if (!outcome) return std::unexpected(outcome.error());
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    stats.push_back(call_stats(fmt::format("extract:{}/{}", i, n), *outcome,
                               static_cast<std::uint64_t>(wall.count()), config.extract_max_tokens,
                               config));
    labelled.push_back(fmt::format("[Chunk {}]\n{}", i, outcome->content));
    earlier = join_blocks(labelled, labelled.size() > 3 ? labelled.size() - 3 : 0);
  }
  std::string facts = join_blocks(labelled, 0);
  if (sink.store_extractions) sink.store_extractions(facts);
  return facts;
}

// Whether the answer is a note whose sections the run would store are all blank: every section
// of a whole note, or the one section a field run asked for. An answer that is no note at all is
// left to the run's own refusal.
bool is_empty_note(const NotePrompt& prompt, std::string_view text) {
  const ParsedNoteAnswer parsed = parse_note_answer(*prompt.note_template, text);
  if (!parsed.answer_was_json) return false;
  const CurrentNote sections{parsed.subjective, parsed.objective, parsed.assessment, parsed.plan,
                             parsed.recap};
  const auto blank = [&](FieldRole role) {
    return trim_whitespace(note_text_for_role(sections, role)).empty();
  };
  if (const auto* field = std::get_if<FieldRoute>(&prompt.route)) {
    auto target = std::ranges::find(prompt.note_template->fields, field->field_id, &Field::id);
    return target != prompt.note_template->fields.end() && target->role != FieldRole::Other &&
           blank(target->role);
  }
  return blank(FieldRole::Subjective) && blank(FieldRole::Objective) &&
         blank(FieldRole::Assessment) && blank(FieldRole::Plan);
}

// The sections of the answer that cannot stand; a field run is judged by its own field alone.
std::vector<FaultyField> answer_faults(const NotePrompt& prompt, const ParsedNoteAnswer& parsed) {
  std::vector<FaultyField> faults = faulty_fields(*prompt.note_template, parsed);
  if (const auto* field = std::get_if<FieldRoute>(&prompt.route)) {
    std::erase_if(faults, [&](const FaultyField& f) {
      return f.field_id != field->field_id || f.fault == FieldFault::Copy;
    });
  }
  return faults;
}

std::string describe_faults(const std::vector<FaultyField>& faults) {
  std::string out;
  for (const auto& f : faults) {
    out += fmt::format("{}{} ({})", out.empty() ? "" : ", ", f.field_id, field_fault_word(f.fault));
  }
  return out;
}

struct MendedAnswer {
  std::string text;
  std::vector<std::string> unwritten;  // field ids left empty
};

// The last answer with each section that cannot stand taken from the earlier attempt when that
// one's can, else emptied; a recap that holds a placeholder emptied too (the run makes one from
// the sections). `attempts` holds every answer that was a JSON object, in order.
MendedAnswer mend_answer(const NotePrompt& prompt, const std::vector<std::string>& attempts,
                         std::string last_text) {
  MendedAnswer out{std::move(last_text), {}};
  if (attempts.empty()) return out;  // no object at all: the run refuses the answer
  const bool last_is_object = attempts.back() == out.text;
  // A retry that lost the object leaves the first answer, mended on its own.
  if (!last_is_object) out.text = attempts.back();
  const NoteTemplate& note_template = *prompt.note_template;
  ParsedNoteAnswer mended = parse_note_answer(note_template, out.text);
  const std::vector<FaultyField> faults = answer_faults(prompt, mended);
  const bool recap_placeholder = holds_template_placeholder(mended.recap);
  if (faults.empty() && !recap_placeholder) return out;
  Json value = parse_answer_value(out.text);
  std::optional<ParsedNoteAnswer> earlier;
  if (last_is_object && attempts.size() > 1) {
    earlier = parse_note_answer(note_template, attempts.front());
  }
  for (const auto& fault : faults) {
    std::string& section = *role_section(mended, fault.role);
    section = earlier ? *role_section(*earlier, fault.role) : std::string();
    const bool usable = std::ranges::none_of(answer_faults(prompt, mended), [&](const auto& f) {
      return f.field_id == fault.field_id;
    });
    if (!usable) {
      section.clear();
      out.unwritten.push_back(fault.field_id);
    }
    value[fault.field_id] = section;
  }
  if (recap_placeholder) {
    for (const char* key : {"recap", "session_recap", "summary", "session_summary"}) {
      if (auto it = value.find(key); it != value.end() && it->is_string()) *it = "";
    }
  }
  out.text = dump_json(value);
  return out;
}

}  // namespace

std::string build_synthesis_user_message(const NotePrompt& prompt, std::string_view facts) {
  const auto* route = std::get_if<TwoPassRoute>(&prompt.route);
  if (route == nullptr) return {};
  std::vector<std::string> parts = route->context_blocks;
  const NoteTemplate& effective =
      prompt.derived_template ? *prompt.derived_template : *prompt.note_template;
  parts.push_back(synthesis_block(effective, facts, route->prior_notes, prompt.session_type));
  if (prompt.client_pronouns_line) parts.push_back(*prompt.client_pronouns_line);
  return join_blocks(parts, 0);
}

std::expected<NoteAnswer, std::string> generate_note_answer(const NotePrompt& prompt,
                                                            const LlmCallConfig& config,
                                                            const NoteSink& sink) {
  NoteAnswer out;
  std::string system = prompt.system;
  std::string user;
  std::string_view stage;
  if (const auto* single = std::get_if<SinglePassRoute>(&prompt.route)) {
    user = single->user;
    stage = "single";
  } else if (const auto* two = std::get_if<TwoPassRoute>(&prompt.route)) {
    std::string facts;
    if (two->cached_extractions) {
      facts = *two->cached_extractions;
    } else {
      auto extracted = extract_facts(prompt, *two, config, sink, out.stats);
      if (!extracted) return std::unexpected(extracted.error());
      facts = std::move(*extracted);
    }
    user = build_synthesis_user_message(prompt, facts);
    stage = "synthesis";
  } else if (const auto* revision = std::get_if<RevisionRoute>(&prompt.route)) {
    user = revision->user;
    if (!revision->with_session_material) system = prompt.base_system;
    stage = "revision";
  } else {
    user = std::get<FieldRoute>(prompt.route).user;
    stage = "field";
  }
  // Every answer that held an object is kept: a section the retry spoils may stand in the first.
  std::vector<std::string> attempts;
  const AnswerCheck check = [&](std::string_view content) -> std::optional<std::string> {
    attempts.emplace_back(content);
    const auto faults = answer_faults(prompt, parse_note_answer(*prompt.note_template, content));
    if (faults.empty()) return std::nullopt;
    return fmt::format("left field(s) unusable: {}", describe_faults(faults));
  };
  auto answer = call_llama_with_retry(system, user, config, prompt.answer_schema,
                                      sink.emit_note_token, stage, out.stats, check,
                                      sink.note_attempt);
  if (!answer) return std::unexpected(answer.error());
  MendedAnswer mended = mend_answer(prompt, attempts, std::move(*answer));
  // Checked before the goal steps, whose sentences would make an empty answer look written.
  if (is_empty_note(prompt, mended.text)) {
    log::warn(kNotesLog, "notes gen: {} answer held only empty sections ({} chars)", stage,
              mended.text.size());
    return std::unexpected(std::string(
        std::holds_alternative<FieldRoute>(prompt.route) ? kFieldUnwritten : kEmptyNote));
  }
  if (!mended.unwritten.empty()) {
    log::warn(kNotesLog, "notes gen: {} answer left {} field(s) empty after the retry: {}",
              stage, mended.unwritten.size(), fmt::join(mended.unwritten, ", "));
  }
  out.text = std::move(mended.text);
  out.unwritten_fields = std::move(mended.unwritten);
  if (std::holds_alternative<FieldRoute>(prompt.route) && prompt.carried_goals_sentence) {
    out.text = carry_goals_sentence(out.text, *prompt.carried_goals_sentence);
  }
  if (prompt.goal_selection) {
    out.text = apply_inline_goal_selection(out.text, *prompt.goal_selection, out.stats);
  }
  return out;
}

}  // namespace tess
