// The system prompt of each tier, the instruction lines of the system message, the diagnoses rule,
// and the prompt material made from the therapist's free-text lists.
#include <fmt/format.h>

#include <string>

#include "notes/prompt.hpp"
#include "notes/prompt/internal.hpp"
#include "notes/prompt/text_util.hpp"

namespace tess {

namespace prompt_internal {

// The first match in field order wins. The result points into the template's own field list, so it
// holds only while that template lives and its fields are not moved; null means no field has the
// role.
const Field* first_field_with_role(const NoteTemplate& note_template, FieldRole role) {
  for (const auto& f : note_template.fields) {
    if (f.role == role) return &f;
  }
  return nullptr;
}

// The search by id runs over the whole list before the role is tried, so a "goal" field placed
// after an assessment field still wins.
const Field* goal_field(const NoteTemplate& note_template) {
  for (const auto& f : note_template.fields) {
    if (f.id == "goal") return &f;
  }
  return first_field_with_role(note_template, FieldRole::Assessment);
}

// The view points into the template's label or at a literal; in the first case the template must
// outlive it.
std::string_view assessment_label(const NoteTemplate& note_template) {
  const Field* f = first_field_with_role(note_template, FieldRole::Assessment);
  return f != nullptr ? std::string_view(f->label) : std::string_view("Assessment");
}

}  // namespace prompt_internal

namespace {

using prompt_internal::first_field_with_role;
using prompt_text::fill;
using prompt_text::replace_all;
using prompt_text::trim;
namespace texts = prompt_texts;

// The prompts name this section as the place for client content; without a subjective field they
// use a neutral phrase that still reads well in the sentence.
std::string_view first_section_label(const NoteTemplate& note_template) {
  const Field* f = first_field_with_role(note_template, FieldRole::Subjective);
  return f != nullptr ? std::string_view(f->label) : texts::kFirstSectionFallback;
}

// The setting statement belongs with observations, so the objective field comes first and the
// subjective one stands in for it. The last resort is a fixed word, so the line always names a
// section.
std::string_view setting_label(const NoteTemplate& note_template) {
  if (const Field* f = first_field_with_role(note_template, FieldRole::Objective)) return f->label;
  if (const Field* f = first_field_with_role(note_template, FieldRole::Subjective)) return f->label;
  return "Objective";
}

// Plain comparisons keep the bytes of multi-byte characters out, whatever the sign of char and the
// locale.
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// The list markers a therapist types in front of an item: *, -, • (U+2022) and – (U+2013).
std::size_t leading_marker_size(std::string_view s) {
  if (s.starts_with('*') || s.starts_with('-')) return 1;
  // Both characters take three bytes in UTF-8; returning fewer would leave a broken sequence at
  // the front of the item.
  if (s.starts_with("\u2022") || s.starts_with("\u2013")) return 3;
  return 0;
}

}  // namespace

// Builds the prompt by swapping the SOAP wording inside the tier's fixed text for wording with
// this template's name and labels. replace_all returns the text unchanged when it finds no match,
// so an excerpt that drifts from the base text leaves SOAP wording in place without any error.
std::string system_prompt(const NoteTemplate& note_template, NotesModel tier) {
  std::string_view base =
      tier == NotesModel::Pro ? texts::kProSystemPrompt : texts::kLiteSystemPrompt;
  // The texts are written for SOAP; DAP shares them unchanged.
  if (note_template.id == "soap" || note_template.id == "dap") return std::string(base);
  const std::string& name = note_template.name;
  std::string section_rule = fill(texts::kSectionRuleNamed, {name});
  if (tier == NotesModel::Pro) {
    std::string text = replace_all(base, texts::kSectionRuleSoap, section_rule);
    // The closing sentence may mention an example only if the template has one to show.
    std::string_view closing =
        note_template.example ? texts::kProClosingWithExample : texts::kProClosingWithoutExample;
    return replace_all(text, texts::kProClosingSoap, fill(closing, {name}));
  }
  std::string_view first_section = first_section_label(note_template);
  const Field* objective = first_field_with_role(note_template, FieldRole::Objective);
  // With an objective field the two labels keep therapist and client content in separate sections;
  // without one, both share the first section and the text asks for a clear distinction instead.
  std::string disclosure =
      objective != nullptr ? fill(texts::kLiteDisclosureNamed, {objective->label, first_section})
                           : fill(texts::kLiteDisclosureNoObjective, {first_section});
  std::string text =
      replace_all(base, texts::kLiteOpeningSoap, fill(texts::kLiteOpeningNamed, {name}));
  text = replace_all(text, texts::kLiteDisclosureSoap, disclosure);
  text = replace_all(text, texts::kLiteClientGoesSoap,
                     fill(texts::kLiteClientGoesNamed, {first_section}));
  return replace_all(text, texts::kSectionRuleSoap, section_rule);
}

// Returns a changed copy, or nullopt when the template can be used as it is: no diagnoses, no
// assessment field, or a first assessment field labelled exactly "Assessment". The caller's
// template is not touched.
std::optional<NoteTemplate> apply_diagnoses_rule(const NoteTemplate& note_template,
                                                 bool has_diagnoses) {
  const Field* assessment = first_field_with_role(note_template, FieldRole::Assessment);
  if (assessment == nullptr || !has_diagnoses || assessment->label == "Assessment") {
    return std::nullopt;
  }
  NoteTemplate derived = note_template;
  for (auto& f : derived.fields) {
    if (f.role != FieldRole::Assessment) continue;
    // Both variants are worked out before the instructions get their prefix. A field without its
    // own lite or synthesis text falls back to the instructions, and after the prefix it would
    // carry the diagnoses rule twice.
    std::string lite = std::string(texts::kDiagnosesRuleLite) + f.lite.value_or(f.instructions);
    std::string synthesis =
        std::string(texts::kDiagnosesRuleFull) + f.synthesis.value_or(f.instructions);
    f.instructions = std::string(texts::kDiagnosesRuleFull) + f.instructions;
    f.lite = std::move(lite);
    f.synthesis = std::move(synthesis);
  }
  return derived;
}

std::string modality_line(std::string_view phrase) {
  return fill(texts::kModalityLine, {phrase});
}

// Telehealth is the one setting tested for; whatever else session_setting_from returns gets the
// in-person line.
std::string session_setting_line(std::string_view setting, const NoteTemplate& note_template) {
  std::string_view text = session_setting_from(setting) == SessionSetting::Telehealth
                              ? texts::kTelehealthLine
                              : texts::kInPersonLine;
  return fill(text, {setting_label(note_template)});
}

// Names are joined with "; ", so one that contains commas still reads as one item. An empty list
// would give the full block with nothing after the colon, so pass at least one. The joined
// temporary lives until fill has copied it.
std::string diagnoses_block(std::span<const std::string> diagnoses,
                            const NoteTemplate& note_template) {
  return fill(texts::kDiagnosesBlock, {fmt::format("{}", fmt::join(diagnoses, "; ")),
                                       prompt_internal::assessment_label(note_template)});
}

std::string therapist_pronouns_line(std::string_view pronouns) {
  return fill(texts::kTherapistPronounsLine, {pronouns});
}

// Matches the exact lower-case words; another value gives nullopt, which means no length line at
// all rather than a default one.
std::optional<std::string> note_length_text(std::string_view density) {
  if (density == "detailed") return std::string(texts::kNoteLengthDetailed);
  if (density == "brief") return std::string(texts::kNoteLengthBrief);
  return std::nullopt;
}

std::optional<std::string> direct_quotes_text(std::string_view quotes) {
  if (quotes == "many") return std::string(texts::kDirectQuotesMany);
  if (quotes == "none") return std::string(texts::kDirectQuotesNone);
  return std::nullopt;
}

// The therapist's text goes in as typed: fill does not scan inserted values, so braces in it stay
// literal.
std::string additional_instructions(std::string_view text) {
  return fill(texts::kAdditionalInstructions, {text});
}

// The placeholder holds a name instead of a number, so fill copies it through and this step can
// come before or after filling.
std::string substitute_risk_sentence(std::string_view text) {
  return replace_all(text, texts::kRiskPlaceholder, texts::kRiskSentence);
}

// Turns "- 2. Sleep better" into "Sleep better": bullets go first, then one number with its "." or
// ")". Adjacent bullets such as "--" go together. A line with nothing left, such as "2." alone,
// gives nullopt.
std::optional<std::string> strip_list_marker(std::string_view line) {
  std::string_view s = trim(line);
  while (std::size_t marker = leading_marker_size(s)) s.remove_prefix(marker);
  s = prompt_text::trim_start(s);
  std::size_t digits = 0;
  while (digits < s.size() && is_ascii_digit(s[digits])) ++digits;
  // Digits that make up the whole line are kept as the item, and the second test also keeps
  // s[digits] inside the text.
  if (digits > 0 && digits < s.size()) {
    // "2." numbers an item, but "2.5 hours" is a decimal number and stays whole.
    bool decimal = s[digits] == '.' && digits + 1 < s.size() && is_ascii_digit(s[digits + 1]);
    if (s[digits] == ')' || (s[digits] == '.' && !decimal)) {
      s.remove_prefix(digits + 1);
      s = prompt_text::trim_start(s);
    }
  }
  s = trim(s);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// Takes one item per line and skips lines that are blank or hold only a marker. Semicolons split
// only when a single item came out, so in a longer list they stay part of their items.
std::vector<std::string> parse_list_items(std::string_view text) {
  auto clean = [](std::string_view whole, char separator) {
    std::vector<std::string> items;
    for (std::string_view piece : prompt_text::split(whole, separator)) {
      if (auto item = strip_list_marker(piece)) items.push_back(std::move(*item));
    }
    return items;
  };
  auto items = clean(text, '\n');
  // A single line of items separated by semicolons is a list too.
  if (items.size() == 1 && items.front().find(';') != std::string::npos) {
    // The pieces that split returns are views, so the line needs an owner while clean copies the
    // items out. "1. Sleep; 2. Mood" arrives here as "Sleep; 2. Mood" and gives "Sleep" and
    // "Mood".
    std::string line = std::move(items.front());
    return clean(line, ';');
  }
  return items;
}

// Blank inputs add no block, so no heading stands over empty text. Trimming serves only that test;
// the text itself is inserted with its white space. The order is overview, instructions, session
// notes.
std::vector<std::string> build_context_blocks(std::string_view case_overview,
                                              std::string_view instructions,
                                              const std::optional<std::string>& session_notes) {
  std::vector<std::string> blocks;
  if (!trim(case_overview).empty())
    blocks.push_back(fill(texts::kCaseOverviewBlock, {case_overview}));
  if (!trim(instructions).empty()) {
    blocks.push_back(fill(texts::kTherapistInstructionsBlock, {instructions}));
  }
  if (session_notes && !trim(*session_notes).empty()) {
    blocks.push_back(fill(texts::kSessionNotesBlock, {*session_notes}));
  }
  return blocks;
}

std::string active_goals_block(std::string_view goals_text, std::string_view goal_label) {
  return fill(texts::kActiveGoalsBlock, {trim(goals_text), goal_label});
}

// Goals are numbered from 1 in the order given, so an answer for G2 concerns goals[1]; keep the
// order when mapping answers back.
std::string treatment_goals_block(std::span<const std::string> goals) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < goals.size(); ++i) {
    lines.push_back(fill(texts::kGoalLine, {std::to_string(i + 1), goals[i]}));
  }
  return fill(texts::kTreatmentGoalsBlock, {fmt::format("{}", fmt::join(lines, "\n"))});
}

// Three common entries, in any ASCII case, are widened to their full set of forms. Another entry,
// such as "ze/zir", serves as its own phrase, and a blank one gives no line.
std::optional<std::string> client_pronouns_line(std::string_view pronouns) {
  std::string_view entered = trim(pronouns);
  if (entered.empty()) return std::nullopt;
  std::string lower = prompt_text::ascii_lower(entered);
  std::string_view phrase = entered;
  if (lower == "he/him") {
    phrase = texts::kPronounsHeHim;
  } else if (lower == "she/her") {
    phrase = texts::kPronounsSheHer;
  } else if (lower == "they/them") {
    phrase = texts::kPronounsTheyThem;
  }
  return fill(texts::kClientPronounsLine, {entered, phrase});
}

// Keys must match exactly, lower case included; an unknown key gets the general name instead of an
// error.
std::string_view modality_display_name(std::string_view key) {
  for (const auto& [k, name] : texts::kModalityNames) {
    if (k == key) return name;
  }
  return texts::kIntegrativeTherapy;
}

// Reads a comma-separated list of keys and skips empty pieces: "cbt,,dbt" names two therapies.
// Without any key the general name is used, so the phrase is never empty.
std::string modality_phrase(std::string_view modality) {
  std::vector<std::string> names;
  for (std::string_view piece : prompt_text::split(modality, ',')) {
    std::string_view key = trim(piece);
    if (!key.empty()) names.emplace_back(modality_display_name(key));
  }
  if (names.empty()) return std::string(texts::kIntegrativeTherapy);
  if (names.size() == 1) return names.front();
  std::string last = std::move(names.back());
  names.pop_back();
  // The last name has already been taken off, so one name left means there were two. With three,
  // the first two are joined by a comma and the closing form adds ", and" before the last.
  std::string_view joined_form = names.size() == 1 ? texts::kModalityPair : texts::kModalityListEnd;
  return fill(joined_form, {fmt::format("{}", fmt::join(names, ", ")), last});
}

}  // namespace tess
