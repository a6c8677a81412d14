// The sections of a model's answer that cannot stand as clinical text: empty ones, template
// placeholders and copies of another section.
#include <algorithm>
#include <array>
#include <cctype>

#include <re2/re2.h>

#include "notes/answer.hpp"
#include "util/trim.hpp"

namespace tess {
namespace {

// The words of a bracket's text: runs of ASCII letters and digits, lower-cased.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (!word.empty()) {
      out.push_back(std::exchange(word, {}));
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::ranges::find(list, word) != list.end();
}

// First words that tell the writer what to put there.
constexpr std::array<std::string_view, 16> kInstructions = {
    "insert", "enter",   "add",     "fill",     "describe",  "specify", "include", "list",
    "write",  "type",    "provide", "document", "summarize", "summarise", "state", "choose"};
// Words that name a blank to fill, wherever they stand.
constexpr std::array<std::string_view, 14> kBlanks = {
    "name",     "names", "date", "time", "age",      "dob",     "pronoun",
    "pronouns", "tbd",   "tba",  "placeholder", "specific", "details", "xx"};
// A role or a part of a note standing alone.
constexpr std::array<std::string_view, 14> kAlone = {
    "client",    "patient",   "therapist",    "clinician",  "counselor", "counsellor", "provider",
    "diagnosis", "goal",      "intervention", "medication", "symptom",   "symptoms",   "homework"};

// The text for comparing two sections: letter case and runs of white space aside.
std::string comparable(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : trim_whitespace(text)) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// Text with nothing but filler: ASCII punctuation and white space, and the ellipsis and dashes
// that typography makes of them. Any other character, a letter of any script included, is text.
bool only_filler(std::string_view text) {
  // The ellipsis, the en dash and the em dash in UTF-8.
  constexpr std::array<std::string_view, 3> kTypographic = {"\xE2\x80\xA6", "\xE2\x80\x93",
                                                            "\xE2\x80\x94"};
  bool any = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto mark = std::ranges::find_if(
        kTypographic, [&](std::string_view m) { return text.substr(i).starts_with(m); });
    if (mark != kTypographic.end()) {
      any = true;
      i += mark->size();
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80 || std::isalnum(c)) return false;
    if (!std::isspace(c)) any = true;
    ++i;
  }
  return any;
}

}  // namespace

std::string* role_section(ParsedNoteAnswer& answer, FieldRole role) {
  switch (role) {
    case FieldRole::Subjective:
      return &answer.subjective;
    case FieldRole::Objective:
      return &answer.objective;
    case FieldRole::Assessment:
      return &answer.assessment;
    case FieldRole::Plan:
      return &answer.plan;
    default:
      return nullptr;
  }
}

const std::string* role_section(const ParsedNoteAnswer& answer, FieldRole role) {
  return role_section(const_cast<ParsedNoteAnswer&>(answer), role);
}

bool is_template_placeholder(std::string_view bracketed) {
  const auto words = words_of(bracketed);
  // Nothing but blanks, dots, an ellipsis, underscores or dashes; or x's for a blank.
  if (words.empty() || std::ranges::all_of(words, [](const std::string& w) {
        return w.find_first_not_of('x') == std::string::npos;
      })) {
    return true;
  }
  if (listed(kInstructions, words.front())) return true;
  if (std::ranges::any_of(words, [](const std::string& w) { return listed(kBlanks, w); })) {
    return true;
  }
  return words.size() == 1 && listed(kAlone, words.front());
}

bool holds_template_placeholder(std::string_view text) {
  if (only_filler(text)) return true;
  for (std::size_t open = text.find('['); open != std::string_view::npos;
       open = text.find('[', open + 1)) {
    const std::size_t close = text.find(']', open + 1);
    if (close == std::string_view::npos) return false;
    // The innermost span: "[[Name]]" is judged by "Name".
    const std::size_t inner_open = text.rfind('[', close);
    if (is_template_placeholder(text.substr(inner_open + 1, close - inner_open - 1))) return true;
  }
  return false;
}

bool is_markup_section(std::string_view text) {
  // A tag: "<" then a name (or "/" and a name, or "!" for a comment or doctype), up to ">".
  static const RE2 kTag(R"(<(?:/?[A-Za-z][A-Za-z0-9-]*(?:\s[^<>]*)?/?|![^<>]*)>)");
  static const RE2 kScript(R"((?i)<\s*(?:script|style|iframe|object|embed)\b)");
  if (RE2::PartialMatch(text, kScript)) return true;
  std::string rest(text);
  if (RE2::GlobalReplace(&rest, kTag, "") == 0) return false;
  return trim_whitespace(rest).empty() || only_filler(rest);
}

bool is_lone_timestamp(std::string_view text) {
  // A clock time with optional seconds, fraction and AM/PM, a date, or a date and time, each
  // maybe in brackets or parentheses, and a range of two of them.
  static const RE2 kStamp(
      R"((?i)[\[(]?\s*(?:(?:\d{4}-\d{2}-\d{2}(?:[T ]\d{1,2}:\d{2}(?::\d{2}(?:[.,]\d+)?)?)?Z?)|)"
      R"((?:\d{1,2}:\d{2}(?::\d{2})?(?:[.,]\d+)?(?:\s*[ap]\.?m\.?)?))\s*[\])]?)"
      R"((?:\s*(?:-|–|—|to|-->)\s*[\[(]?\s*\d{1,2}:\d{2}(?::\d{2})?(?:[.,]\d+)?(?:\s*[ap]\.?m\.?)?\s*[\])]?)?)"
      R"([.:]?)");
  return RE2::FullMatch(std::string(trim_whitespace(text)), kStamp);
}

std::string_view field_fault_word(FieldFault fault) {
  switch (fault) {
    case FieldFault::Empty:
      return "empty";
    case FieldFault::Placeholder:
      return "placeholder";
    case FieldFault::Markup:
      return "markup";
    case FieldFault::Timestamp:
      return "timestamp";
    default:
      return "copy";
  }
}

bool same_section_text(std::string_view a, std::string_view b) {
  const std::string left = comparable(a);
  return !left.empty() && left == comparable(b);
}

std::vector<FaultyField> faulty_fields(const NoteTemplate& note_template,
                                       const ParsedNoteAnswer& answer) {
  std::vector<FaultyField> out;
  std::vector<FieldRole> seen;
  for (const auto& field : note_template.fields) {
    const FieldRole role = field.role;
    if (role == FieldRole::Other || std::ranges::find(seen, role) != seen.end()) continue;
    seen.push_back(role);
    if (field.fill != FieldFill::Model) continue;
    const std::string& text = *role_section(answer, role);
    std::optional<FieldFault> fault;
    if (trim_whitespace(text).empty()) {
      fault = FieldFault::Empty;
    } else if (is_markup_section(text)) {
      fault = FieldFault::Markup;
    } else if (is_lone_timestamp(text)) {
      fault = FieldFault::Timestamp;
    } else if (holds_template_placeholder(text)) {
      fault = FieldFault::Placeholder;
    } else {
      for (std::size_t k = 0; k + 1 < seen.size(); ++k) {
        if (same_section_text(text, *role_section(answer, seen[k]))) fault = FieldFault::Copy;
      }
    }
    if (fault) out.push_back({field.id, role, *fault});
  }
  return out;
}

}  // namespace tess
