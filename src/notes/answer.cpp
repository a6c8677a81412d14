// Parsing and clean-up of the model's answer, and the treatment-goal steps applied to it.
#include "notes/answer.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "domain/notes_model.hpp"
#include "lib/log.hpp"
#include "notes/prompt/text_util.hpp"
#include "notes/notes_log.hpp"
#include "util/trim.hpp"
#include "util/utf8.hpp"
#include "util/util.hpp"
#include "util/json.hpp"

namespace tess {
namespace {

// The answer read as an object; nothing when it is not one.
std::optional<Json> answer_object(std::string_view answer) {
  Json value = parse_answer_value(answer);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::string compact(const Json& value) {
  return dump_json(value);
}

// The value must already be known to be a string, since get_ref throws on another type; each
// caller tests is_string first.
std::string clean_value(const Json& value) {
  return normalize_quotes(clean_answer_text(value.get_ref<const std::string&>()));
}

// Keys to try, in order, when the template's own field id is missing from the answer. The spans
// refer to static arrays and so outlive the call. Other has no such keys and gets an empty span,
// which makes the caller's loop do nothing.
std::span<const std::string_view> legacy_keys(FieldRole role) {
  static constexpr std::string_view kSubjective[] = {"subjective", "data"};
  static constexpr std::string_view kObjective[] = {"objective"};
  static constexpr std::string_view kAssessment[] = {"assessment"};
  static constexpr std::string_view kPlan[] = {"plan"};
  switch (role) {
    case FieldRole::Subjective:
      return kSubjective;
    case FieldRole::Objective:
      return kObjective;
    case FieldRole::Assessment:
      return kAssessment;
    case FieldRole::Plan:
      return kPlan;
    default:
      return {};
  }
}

// The sentences of a text: a ".", "!" or "?" followed by white space ends one.
std::vector<std::string> sentences(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  auto flush = [&] {
    auto t = trim_whitespace(current);
    if (!t.empty()) out.emplace_back(t);
    current.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    auto [code, size] = prompt_text::decode_at(text, i);
    current.append(text.substr(i, size));
    i += size;
    // The white space test keeps "Slept 6.5 hours." in one piece, as the first point is followed
    // by a digit. In "Wait... then left." only the third point ends a sentence.
    if ((code == '.' || code == '!' || code == '?') && i < text.size()) {
      auto next = prompt_text::decode_at(text, i);
      if (next.code != prompt_text::kInvalid && is_unicode_whitespace(next.code)) flush();
    }
  }
  // Text left after the last break, including a final sentence with nothing behind it, is added
  // here.
  flush();
  return out;
}

// Drops closing points and semicolons because append_goals_addressed joins labels with "; " and
// adds its own full stop. "Sleep better.;" becomes "Sleep better".
std::string goal_label(std::string_view goal) {
  while (!goal.empty() && (goal.back() == '.' || goal.back() == ';')) goal.remove_suffix(1);
  return std::string(trim_whitespace(goal));
}

}  // namespace

// Uses the first template field with the role and returns its cleaned text, or an empty string
// when neither its id nor a legacy key holds a string.
std::string extract_role_field_text(const NoteTemplate& note_template, const Json& value,
                                    FieldRole role) {
  const Field* field = nullptr;
  for (const auto& f : note_template.fields) {
    if (f.role == role) {
      field = &f;
      break;
    }
  }
  if (field == nullptr || !value.is_object()) return {};
  // A string under the field's own id wins even when it is empty; legacy keys are tried only if
  // the id is absent or holds another type.
  if (auto it = value.find(field->id); it != value.end() && it->is_string()) {
    return clean_value(*it);
  }
  for (std::string_view key : legacy_keys(role)) {
    auto it = value.find(std::string(key));
    if (it == value.end() || !it->is_string()) continue;
    log::warn(kNotesLog, "notes parse: template {} field '{}' missing — took legacy key '{}'",
              note_template.id, field->id, key);
    return clean_value(*it);
  }
  return {};
}

ParsedNoteAnswer parse_note_answer(const NoteTemplate& note_template, std::string_view answer) {
  ParsedNoteAnswer out;
  Json value = parse_answer_value(answer);
  out.answer_was_json = !value.is_discarded() && value.is_object();
  // An empty object lets the lookups below run unchanged and find nothing, so a failed parse gives
  // empty sections with answer_was_json false.
  if (!out.answer_was_json) value = Json::object();
  out.subjective = extract_role_field_text(note_template, value, FieldRole::Subjective);
  out.objective = extract_role_field_text(note_template, value, FieldRole::Objective);
  out.assessment = extract_role_field_text(note_template, value, FieldRole::Assessment);
  out.plan = extract_role_field_text(note_template, value, FieldRole::Plan);
  // Tried in this order, and blank values are passed over: {"recap": "", "summary": "Calmer."}
  // gives "Calmer."
  for (const char* key : {"recap", "session_recap", "summary", "session_summary"}) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) continue;
    std::string recap = clean_value(*it);
    if (!trim_whitespace(recap).empty()) {
      out.recap = std::move(recap);
      break;
    }
  }
  out.recap = split_run_on_bullets(out.recap);
  // Objective text alone does not trigger a made-up recap, as the synthesis draws only on the
  // other three sections. recap_synthesized tells the caller that the recap was not taken from the
  // answer.
  if (trim_whitespace(out.recap).empty() &&
      (!trim_whitespace(out.subjective).empty() || !trim_whitespace(out.assessment).empty() ||
       !trim_whitespace(out.plan).empty())) {
    out.recap = synthesize_recap_from_sections(out.subjective, out.assessment, out.plan);
    out.recap_synthesized = true;
  }
  // Handed on as it stands, without the text clean-up or a type check here.
  if (auto it = value.find("risk"); it != value.end()) out.risk = *it;
  return out;
}

// Removes every asterisk, then blank lines, then outer white space. "**Plan**\n\n* rest" becomes
// "Plan\n rest": the indent of an inner line stays. Asterisks go first so that a line made only of
// them counts as blank. Working by bytes is sound because no multi-byte UTF-8 character contains
// the asterisk byte.
std::string clean_answer_text(std::string_view text) {
  std::string without;
  without.reserve(text.size());
  for (char c : text) {
    if (c != '*') without.push_back(c);
  }
  std::string joined;
  for (std::string_view line : prompt_text::split_lines(without)) {
    if (trim_whitespace(line).empty()) continue;
    if (!joined.empty()) joined.push_back('\n');
    joined.append(line);
  }
  return std::string(trim_whitespace(joined));
}

// `code` is an offset from U+2000, so 0x19 means U+2019. Offsets above 63 return the text
// unchanged, which limits the reach to U+2000 through U+203F.
std::string replace_punctuation_char(std::string_view text, unsigned code, char replacement) {
  if (code > 63) return std::string(text);
  std::string encoded;
  append_utf8(encoded, 0x2000 + code);
  return prompt_text::replace_all(text, encoded, std::string_view(&replacement, 1));
}

// Turns curly single and double quotes, and the prime and double prime, into the plain ASCII
// quotes.
std::string normalize_quotes(std::string_view text) {
  std::string out = replace_punctuation_char(text, 0x18, '\'');
  out = replace_punctuation_char(out, 0x19, '\'');
  out = replace_punctuation_char(out, 0x1C, '"');
  out = replace_punctuation_char(out, 0x1D, '"');
  out = replace_punctuation_char(out, 0x32, '\'');
  return replace_punctuation_char(out, 0x33, '"');
}

std::string split_run_on_bullets(std::string_view recap) {
  const auto head = trim_start_whitespace(recap);
  std::string out(recap);
  // Only a recap that already starts as a bullet list is split, so a dash after a sentence in
  // ordinary prose is left alone.
  if (head.size() < 2 || !head.starts_with("- ")) return out;
  // Needs end punctuation before the dash and white space after it. "- Slept well. - Ate more."
  // becomes two lines, while "follow-up" is untouched. A bullet already on its own line matches
  // too, and is rewritten to the same form. The pattern is compiled once.
  static const RE2 kRunOn(R"(([.!?])\s*-\s+)");
  RE2::GlobalReplace(&out, kRunOn, "\\1\n- ");
  return out;
}

std::string synthesize_recap_from_sections(std::string_view subjective, std::string_view assessment,
                                           std::string_view plan) {
  std::vector<std::string> bullets;
  for (std::string_view section : {subjective, assessment, plan}) {
    auto found = sentences(section);
    // At most two sentences per section, so the recap has no more than six bullets; a blank
    // section adds none.
    for (std::size_t i = 0; i < found.size() && i < 2; ++i) {
      std::string text = found[i];
      if (char_count(text) > 160) {
        // 159 characters plus the ellipsis keep the sentence within 160, and trimming first avoids
        // a space before the ellipsis.
        text = std::string(trim_whitespace(truncate_chars(text, 159))) + "…";
      }
      bullets.push_back("- " + text);
    }
  }
  return fmt::format("{}", fmt::join(bullets, "\n"));
}

// --- Treatment goals ---------------------------------------------------------------------

std::vector<std::string> goal_keys_for_range(std::size_t first, std::size_t last) {
  std::vector<std::string> out;
  // Both ends are included: 2 and 4 give G2, G3, G4. A `last` below `first` gives an empty list.
  for (std::size_t i = first; i <= last && last >= first; ++i) out.push_back(fmt::format("G{}", i));
  return out;
}

// Goal keys count from 1 and the returned positions from 0, so "G1": "yes" yields 0. Only the
// exact text "yes" counts. Walking the known goals, not the report, ignores keys beyond goal_count
// and keeps the result ascending.
std::vector<std::size_t> goal_indices_from_yes_no(const Json& report, std::size_t goal_count) {
  std::vector<std::size_t> out;
  if (!report.is_object()) return out;
  for (std::size_t p = 0; p < goal_count; ++p) {
    auto it = report.find(fmt::format("G{}", p + 1));
    if (it != report.end() && it->is_string() && it->get_ref<const std::string&>() == "yes") {
      out.push_back(p);
    }
  }
  return out;
}

// Reads the list form of the report. Asking for each known goal in turn removes repeats and sorts:
// with three goals, ["G3", "G1", "G3", "G9"] yields 0 and 2.
std::vector<std::size_t> goal_indices_from_ids(const Json& report, std::size_t goal_count) {
  std::vector<std::size_t> out;
  if (!report.is_array()) return out;
  for (std::size_t p = 0; p < goal_count; ++p) {
    const std::string id = fmt::format("G{}", p + 1);
    const bool named = std::ranges::any_of(report, [&](const Json& element) {
      return element.is_string() && element.get_ref<const std::string&>() == id;
    });
    if (named) out.push_back(p);
  }
  return out;
}

std::vector<std::string> labels_by_index(std::span<const std::string> goals,
                                         std::span<const std::size_t> selection) {
  std::vector<std::string> out;
  for (std::size_t p : selection) {
    // Positions beyond the goal list are skipped.
    if (p < goals.size()) out.push_back(goal_label(goals[p]));
  }
  return out;
}

// Changes `answer` in place, and leaves it untouched when no label results. Goals "Sleep better."
// and "Reduce panic;" add "Treatment goals addressed: Sleep better; Reduce panic."
void append_goals_addressed(Json& answer, std::string_view field_id,
                            std::span<const std::string> goals,
                            std::span<const std::size_t> selection) {
  const auto labels = labels_by_index(goals, selection);
  if (labels.empty()) return;
  const std::string key(field_id);
  std::string existing;
  // A missing or non-string value counts as no text, so the sentence then becomes the whole field.
  if (auto it = answer.find(key); it != answer.end() && it->is_string()) existing = *it;
  const std::string sentence =
      fmt::format("Treatment goals addressed: {}.", fmt::join(labels, "; "));
  answer[key] = existing.empty() ? sentence : existing + " " + sentence;
}

// Takes the goals report out of the answer, records the selection in `stats`, and adds the chosen
// goals as a sentence to the field named by the selection. An answer that is not an object comes
// back unchanged and adds no record.
std::string apply_inline_goal_selection(std::string_view answer, const GoalSelection& selection,
                                        std::vector<NoteGenStats>& stats) {
  auto object = answer_object(answer);
  if (!object) {
    log::warn(kNotesLog, "notes gen: inline goal selection skipped (note output did not parse)");
    return std::string(answer);
  }
  std::optional<Json> report;
  if (auto it = object->find("goals_worked_on"); it != object->end()) {
    // The report is moved out before the erase, which invalidates the iterator. The key is removed
    // whatever its type, so it does not stay in the note.
    report = std::move(*it);
    object->erase(it);
  }
  const std::size_t n = selection.goals.size();
  // Unset means there was no readable report; an empty list means the report chose no goal. The
  // record below keeps the two apart.
  std::optional<std::vector<std::size_t>> picked;
  if (report && report->is_object()) picked = goal_indices_from_yes_no(*report, n);
  if (report && report->is_array()) picked = goal_indices_from_ids(*report, n);

  // Starts from the latest record so that its other fields carry over. Counts and times are zeroed
  // because the selection came with the note answer, whose own record already holds them.
  NoteGenStats record = stats.empty() ? NoteGenStats{} : stats.back();
  record.stage = "goal-select";
  record.prompt_n = record.cache_n = record.predicted_n = 0;
  record.prompt_ms = record.predicted_ms = record.wall_ms = 0;
  record.goals_matched.reset();
  if (picked) {
    std::vector<std::uint64_t> numbers;
    // Stored counting from 1, to match the G1 form of the ids.
    for (std::size_t p : *picked) numbers.push_back(p + 1);
    record.goals_matched = std::move(numbers);
  }
  stats.push_back(std::move(record));

  if (picked) {
    log::warn(kNotesLog, "notes gen: inline goal selection kept {}/{} goal(s)", picked->size(),
              n);
    append_goals_addressed(*object, selection.field_id, selection.goals, *picked);
  }
  return compact(*object);
}

// Adds an earlier goals sentence to a new answer. Text that is not an object, or a field that
// already has such a sentence, returns the answer exactly as given.
std::string carry_goals_sentence(std::string_view answer, const CarriedGoalsSentence& carried) {
  auto object = answer_object(answer);
  if (!object) return std::string(answer);
  std::string existing;
  if (auto it = object->find(carried.field_id); it != object->end() && it->is_string()) {
    existing = *it;
  }
  // This wording must stay the same as the one append_goals_addressed writes, or the sentence
  // would be added a second time.
  if (existing.find("Treatment goals addressed:") != std::string::npos) return std::string(answer);
  (*object)[carried.field_id] =
      existing.empty() ? carried.sentence : existing + " " + carried.sentence;
  return compact(*object);
}

}  // namespace tess
