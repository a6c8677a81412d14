// The analysis of an imported note's text: its headings, the note format they belong to, the
// session date it names, and the header of this system's own exports.
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "lib/log.hpp"
#include "note_import/internal.hpp"
#include "note_import/note_import.hpp"
#include "util/calendar.hpp"
#include "util/trim.hpp"
#include "util/utf8.hpp"

namespace tess {
namespace {

using note_import_detail::ascii_lower;
using note_import_detail::kEmDash;
using note_import_detail::is_alnum_before;
using note_import_detail::split_lines;
using note_import_detail::word_count;

// Three passes fill the table in a fixed order: full labels, then first letters, then synonyms.
// Because `add` ignores a key it already holds, an entry from an earlier pass or an earlier format
// stands, so the order of the built-in formats decides which label a shared letter means. Nothing
// called here may use import_heading_table(), whose static is still being initialised while this
// runs.
std::vector<ImportHeading> build_heading_table() {
  std::vector<ImportHeading> table;
  auto known = [&](std::string_view key) {
    return std::ranges::any_of(table, [&](const ImportHeading& h) { return h.key == key; });
  };
  auto add = [&](std::string key, std::string label, FieldRole role) {
    if (known(key)) return;  // the first format to use a key keeps it
    table.push_back({std::move(key), std::move(label), {}, role});
  };
  const auto& templates = builtin_note_templates();
  for (const auto& t : templates) {
    for (const auto& f : t.fields) {
      if (f.role == FieldRole::Other) continue;
      add(ascii_lower(f.label), ascii_lower(f.label), f.role);
    }
  }
  for (const auto& t : templates) {
    for (const auto& f : t.fields) {
      if (f.role == FieldRole::Other) continue;
      const std::string label = ascii_lower(f.label);
      const char first = label.empty() ? '\0' : label.front();
      // An empty label gives '\0', which fails this range test, so no key is made from it. A label
      // that starts with a digit or a non-ASCII byte gets no letter key either.
      if ((first >= 'a' && first <= 'z')) add(std::string(1, first), label, f.role);
    }
  }
  constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kSynonyms = {{
      {"assessment and plan", "assessment"},
      {"plan of treatment", "plan"},
      {"behaviour", "behavior"},
  }};
  for (const auto& [synonym, label] : kSynonyms) {
    // Both key and label must equal the target, so the match is the full-label entry and not a
    // letter or synonym that stands for the same label.
    auto it = std::ranges::find_if(
        table, [&](const ImportHeading& h) { return h.key == label && h.label == label; });
    if (it == table.end()) {
      // A fault of the built-in data: no import could be right with it.
      log::error("app_lib::note_import", "note_import: synonym {} names unknown label {}", synonym, label);
      std::abort();
    }
    // The role is passed by value, so it is copied before push_back can reallocate the table and
    // invalidate `it`.
    add(std::string(synonym), std::string(label), it->role);
  }
  // Filled once all keys are in, for is_heading_text: "plan of treatment" becomes
  // "planoftreatment".
  for (auto& h : table) h.letters = letters_form(h.key);
  // Keys are unique, so length and then bytes give one definite order. inline_sections relies on
  // the longer key coming first when two keys match at the same place.
  std::ranges::stable_sort(table, [](const ImportHeading& a, const ImportHeading& b) {
    if (a.key.size() != b.key.size()) return a.key.size() > b.key.size();
    return a.key < b.key;
  });
  return table;
}

// One heading with the text up to the next. `raw` includes the heading as written and `body`
// leaves it out; `label` is the field label, or empty for text in front of the first heading. For
// "Plan of Treatment: rest", line_sections gives the body "rest\n" and the label "plan".
struct Section {
  std::string raw;
  std::string body;
  std::string label;
};

// Only `text` is lowered, so `key` must already be in lower case. Bytes outside ASCII have to
// match exactly.
bool starts_with_ascii_ci(std::string_view text, std::string_view key) {
  if (text.size() < key.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != key[i]) return false;
  }
  return true;
}

// The content after a heading key at the start of `line`, or nothing when the line is no
// heading of that key. A single letter is a heading only when ":" follows it, or when white
// space, a dash and white space do ("A-fib noted" is text, "S - reports" a heading).
std::optional<std::string_view> heading_content(std::string_view line, const ImportHeading& h) {
  // An empty view and nullopt mean different things to the caller: the first is a heading with
  // nothing after it on its line, the second is ordinary text.
  if (!starts_with_ascii_ci(line, h.key)) return std::nullopt;
  const std::string_view after_key = line.substr(h.key.size());
  const std::string_view rest = trim_start_whitespace(after_key);
  const bool spaced = rest.size() != after_key.size();
  const bool single = h.key.size() == 1;
  // The key fills the whole line apart from white space. A longer key is then a heading whose text
  // follows on later lines, while a lone letter is taken as text.
  if (rest.empty()) {
    if (single) return std::nullopt;
    return std::string_view{};
  }
  std::size_t mark = 0;
  if (rest.front() == ':') {
    mark = 1;
  } else if (rest.starts_with(kEmDash) || rest.front() == '-') {
    mark = rest.front() == '-' ? 1 : kEmDash.size();
    if (single) {
      const std::string_view after_dash = rest.substr(mark);
      const bool spaced_after =
          !after_dash.empty() && trim_start_whitespace(after_dash).size() != after_dash.size();
      // For a single letter, "S -" at the end of a line also passes, since nothing follows the
      // dash; "S-reports" and "S -reports" do not.
      if (!spaced || !(spaced_after || after_dash.empty())) return std::nullopt;
    }
  } else {
    // Another character after the key means the key only begins a word or sentence: "planning"
    // leaves "ning" and "plan the visit" leaves "the visit", so neither is a heading.
    return std::nullopt;
  }
  return trim_start_whitespace(rest.substr(mark));
}

// Splits the text at lines that begin with a heading; the first table entry that accepts a line
// decides its label. Other lines join the section above them, in both raw and body. A text without
// such a line gives no sections at all, which choose_and_fill reports as not found.
std::vector<Section> line_sections(std::string_view text) {
  const auto& table = import_heading_table();
  std::vector<Section> sections;
  std::string before;  // text before the first heading
  for (std::string_view line : split_lines(text)) {
    const std::string_view stripped = trim_start_whitespace(line);
    bool heading = false;
    for (const auto& h : table) {
      auto content = heading_content(stripped, h);
      if (!content) continue;
      Section s;
      s.raw = std::string(line) + "\n";
      if (!content->empty()) s.body = std::string(*content) + "\n";
      s.label = h.label;
      sections.push_back(std::move(s));
      heading = true;
      break;
    }
    if (heading) continue;
    if (sections.empty()) {
      before += line;
      before += '\n';
      continue;
    }
    sections.back().raw += line;
    sections.back().raw += '\n';
    sections.back().body += line;
    sections.back().body += '\n';
  }
  // Text before the first heading is kept: it goes in front of the first section's text, as a
  // section of no format (the carried-along rule places it).
  if (!sections.empty() && !trim_whitespace(before).empty()) {
    sections.insert(sections.begin(), Section{before, before, std::string()});
  }
  return sections;
}

// Byte offsets into the original text: `start` is the first byte of the key, `end` the first byte
// after the key, its colon and the white space that follows.
struct InlineHeading {
  std::size_t start;
  std::size_t end;
  std::string label;
};

// An empty text would pass, but the caller's text is as long as its key, at least two bytes.
bool is_ascii_upper_word(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Finds headings in the middle of lines and headings whose letters are spaced out. The search runs
// on a copy without white space, so "B E H A V I O U R:" matches the key "behaviour", and `offset`
// leads each matched byte back to its place in the input. Both must grow together, one offset per
// byte, or the sections would be cut at wrong places.
std::vector<Section> inline_sections(std::string_view text) {
  // The text without white space, ASCII capitals lowered, with each byte's input offset.
  std::string normal;
  std::vector<std::size_t> offset;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char ch = decode_utf8_lossy_at(text, i);
    if (!is_unicode_whitespace(ch.c)) {
      for (std::size_t k = 0; k < ch.len; ++k) {
        char b = text[i + k];
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        normal += b;
        offset.push_back(i + k);
      }
    }
    i += ch.len;
  }
  auto next_non_space = [&](std::size_t from) {
    std::size_t i = from;
    while (i < text.size()) {
      const Utf8Char ch = decode_utf8_lossy_at(text, i);
      if (!is_unicode_whitespace(ch.c)) break;
      i += ch.len;
    }
    return i;
  };

  std::vector<InlineHeading> found;
  for (const auto& h : import_heading_table()) {
    // A key that contains a space can never match, because `normal` has no white space. One-letter
    // keys are recognised by line_sections only.
    if (h.key.size() < 2 || h.key.find(' ') != std::string::npos) continue;
    std::size_t from = 0;
    while (true) {
      const std::size_t at = normal.find(h.key, from);
      if (at == std::string::npos) break;
      // Moved on before the tests below, so that each `continue` still makes progress.
      from = at + h.key.size();
      const std::size_t start = offset[at];
      // Looks at the original text, where word boundaries still exist: "treatment plan:" reads
      // "treatmentplan:" in `normal`, yet "plan" passes because a space precedes it, while the
      // "plan" in "replan:" is refused.
      if (is_alnum_before(text, start)) continue;
      const std::size_t last = offset[at + h.key.size() - 1];
      const std::size_t key_end = last + 1;
      // Tested in `normal`, so white space between key and colon does not matter: "Plan :" counts.
      const bool colon = at + h.key.size() < normal.size() && normal[at + h.key.size()] == ':';
      bool heading = colon;
      if (!heading) {
        const std::size_t next = next_non_space(key_end);
        const std::string_view gap = text.substr(key_end, next - key_end);
        const bool line_break = gap.find('\n') != std::string_view::npos;
        // Only a whole word: the key written in one piece in the input.
        const std::string_view written = text.substr(start, key_end - start);
        const bool at_line_start = start == 0 || text[start - 1] == '\n';
        // Without a colon, a line break must follow and the key must be unspaced. It must also
        // start its line or be all capitals: "rest today PLAN\n" ends in a heading, "we made a
        // plan\n" does not.
        heading = line_break && written.size() == h.key.size() &&
                  (at_line_start || is_ascii_upper_word(written));
      }
      if (!heading) continue;
      std::size_t end =
          colon ? next_non_space(offset[at + h.key.size()] + 1) : next_non_space(key_end);
      found.push_back({start, end, h.label});
    }
  }
  // The sort must be stable: matches were collected in table order, so at an equal start the
  // longer key stays in front and the loop below keeps that one.
  std::ranges::stable_sort(
      found, [](const InlineHeading& a, const InlineHeading& b) { return a.start < b.start; });
  std::vector<InlineHeading> headings;
  for (auto& h : found) {
    if (!headings.empty() && headings.back().start == h.start) continue;
    headings.push_back(std::move(h));
  }
  std::vector<Section> sections;
  if (!headings.empty() && !trim_whitespace(text.substr(0, headings.front().start)).empty()) {
    const std::string before(text.substr(0, headings.front().start));
    sections.push_back({before, before, std::string()});
  }
  for (std::size_t i = 0; i < headings.size(); ++i) {
    const std::size_t next = i + 1 < headings.size() ? headings[i + 1].start : text.size();
    const auto& h = headings[i];
    Section s;
    s.raw = std::string(text.substr(h.start, next - h.start));
    // When one heading directly follows another, `end` has already skipped to the next start and
    // the body is empty. The test also keeps `next - h.end` from wrapping round if matches
    // overlap.
    s.body = h.end < next ? std::string(trim_whitespace(text.substr(h.end, next - h.end)))
                          : std::string();
    s.label = h.label;
    sections.push_back(std::move(s));
  }
  return sections;
}

// Null only for FieldRole::Other. choose_and_fill dereferences the result unchecked, so it has to
// rule out that role first.
std::string* field_of(ParsedImport& out, FieldRole role) {
  switch (role) {
    case FieldRole::Subjective:
      return &out.subjective;
    case FieldRole::Objective:
      return &out.objective;
    case FieldRole::Assessment:
      return &out.assessment;
    case FieldRole::Plan:
      return &out.plan;
    case FieldRole::Other:
      return nullptr;
  }
  return nullptr;
}

void append_line(std::string& field, std::string_view text) {
  if (!field.empty()) field += '\n';
  field += text;
}

// Picks the format that fits the headings, then distributes the sections in document order. The
// first format with all its labels present wins at once; otherwise the highest count does, and a
// tie goes to the earlier format. Labels are held in a set, so a repeated heading counts once.
ParsedImport choose_and_fill(const std::vector<Section>& sections) {
  std::set<std::string> labels;
  for (const auto& s : sections) {
    if (!s.label.empty()) labels.insert(s.label);
  }
  const NoteTemplate* chosen = nullptr;
  std::size_t best = 0;
  for (const auto& t : builtin_note_templates()) {
    std::size_t count = 0;
    for (const auto& f : t.fields) count += labels.contains(ascii_lower(f.label)) ? 1 : 0;
    if (count == t.fields.size()) {
      chosen = &t;
      break;
    }
    if (count > best) {
      best = count;
      chosen = &t;
    }
  }
  // A full match leaves the loop without updating `best`, so completeness is checked again here.
  // An incomplete format needs two labels.
  if (chosen == nullptr || (best < 2 && !std::ranges::all_of(chosen->fields, [&](const Field& f) {
                              return labels.contains(ascii_lower(f.label));
                            }))) {
    return ParsedImport{};
  }
  ParsedImport out;
  std::optional<FieldRole> last;
  std::vector<std::string> aside;
  for (const auto& s : sections) {
    auto field = std::ranges::find_if(chosen->fields, [&](const Field& f) {
      return !s.label.empty() && ascii_lower(f.label) == s.label;
    });
    // Text under a heading that the chosen format lacks, or under one of role Other, goes to the
    // last field filled. It is added as `raw`, so its heading words stay in the note.
    if (field != chosen->fields.end() && field->role != FieldRole::Other) {
      append_line(*field_of(out, field->role), trim_whitespace(s.body));
      last = field->role;
      continue;
    }
    const std::string_view raw = trim_whitespace(s.raw);
    if (raw.empty()) continue;
    if (last) {
      append_line(*field_of(out, *last), raw);
    } else {
      // No field has been filled yet, so the text waits and is put in front of the format's first
      // usable field below.
      aside.emplace_back(raw);
    }
  }
  if (!aside.empty()) {
    auto first = std::ranges::find_if(chosen->fields,
                                      [](const Field& f) { return f.role != FieldRole::Other; });
    if (first != chosen->fields.end()) {
      std::string& target = *field_of(out, first->role);
      std::string front;
      for (const auto& a : aside) append_line(front, a);
      target = target.empty() ? front : front + "\n" + target;
    }
  }
  out.note_format = chosen->id;
  out.found = true;
  return out;
}

// The fields of a date match, in the lower-cased text.
struct DateMatch {
  std::size_t at;
  int year;
  int month;
  int day;
};

// Only the first three letters count, so "sept" and "september" both give 9. The result is 0 when
// no month fits, which find_session_date rejects with its month < 1 test.
int month_number(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (name.starts_with(kMonths[i])) return static_cast<int>(i) + 1;
  }
  return 0;
}

// Case matters and only the start of the line is compared; the caller asks for a comma as well.
bool starts_with_month_name(std::string_view line) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  return std::ranges::any_of(kMonths, [&](std::string_view m) { return line.starts_with(m); });
}

}  // namespace

// Compares letters only, so digits, punctuation and spacing are ignored: "2. PLAN:" has two words
// and reduces to "plan". One-letter keys are left out, so "P" alone is no heading here.
bool is_heading_text(std::string_view line) {
  if (word_count(line) > 3) return false;
  const std::string letters = ascii_lower(letters_form(line));
  if (letters.empty()) return false;
  return std::ranges::any_of(import_heading_table(), [&](const ImportHeading& h) {
    return h.key.size() > 1 && h.letters == letters;
  });
}

// The language guarantees that a function-local static is initialised once, even when several
// threads make the first call together.
const std::vector<ImportHeading>& import_heading_table() {
  static const std::vector<ImportHeading> table = build_heading_table();
  return table;
}

std::string letters_form(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char ch = decode_utf8_lossy_at(text, i);
    if (is_unicode_alpha(ch.c)) out.append(text.substr(i, ch.len));
    i += ch.len;
  }
  return out;
}

// Headings at line starts are tried first, and the looser inline search runs only if they fit no
// format. With "Behaviour: calm Plan: rest" on one line, the first way sees a single section and
// the second sees two.
ParsedImport parse_imported_note(std::string_view text) {
  ParsedImport by_lines = choose_and_fill(line_sections(text));
  if (by_lines.found) return by_lines;
  return choose_and_fill(inline_sections(text));
}

std::optional<std::string> find_session_date(std::string_view text) {
  // Groups 1 to 3 hold month, day and year of a slash date, 4 to 6 year, month and day of a dashed
  // one, and 7 to 9 month name, day and year. The code below reads them by these numbers.
  static const RE2 kDate(
      R"((?i)\b(?:(\d{1,2})/(\d{1,2})/(\d{4})|(\d{4})-(\d{2})-(\d{2})|(jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[a-z]*\.?\s+(\d{1,2}),?\s+(\d{4}))\b)");
  constexpr std::array<std::string_view, 7> kLabels = {
      "session start", "session date", "date of session", "date of service",
      "service date",  "appointment",  "session end"};
  const std::string lower = ascii_lower(text);
  std::optional<std::string> first;
  // The input and the groups are views into `lower`, which must stay unchanged while the loop
  // runs.
  re2::StringPiece input(lower);
  std::array<re2::StringPiece, 10> groups;
  std::size_t pos = 0;
  while (pos <= lower.size() &&
         kDate.Match(input, pos, lower.size(), RE2::UNANCHORED, groups.data(), groups.size())) {
    const std::size_t at = static_cast<std::size_t>(groups[0].data() - lower.data());
    pos = at + std::max<std::size_t>(groups[0].size(), 1);
    // Only the 48 bytes or fewer in front of a date decide what it is: a date at byte 100 is
    // judged by bytes 52 to 99. The comparison keeps the unsigned subtraction from wrapping near
    // the start.
    std::size_t from = at >= 48 ? at - 48 : 0;
    // Shortened at the front to a character boundary.
    from = std::min(utf8_boundary_at_or_after(lower, from), at);
    const std::string_view context = std::string_view(lower).substr(from, at - from);
    if (context.find("birth") != std::string_view::npos ||
        context.find("dob") != std::string_view::npos) {
      continue;
    }
    auto number = [&](int g) {
      // A group is not terminated by a null byte, so atoi gets a copy. The pattern allows at most
      // four digits, which cannot overflow an int.
      return std::atoi(std::string(groups[g].data(), groups[g].size()).c_str());
    };
    int year = 0, month = 0, day = 0;
    // The first group of each alternative cannot be empty if that alternative matched, so it shows
    // which form was found. Slash dates are read month first: "03/05/2024" becomes 2024-03-05.
    if (!groups[1].empty()) {
      month = number(1), day = number(2), year = number(3);
    } else if (!groups[4].empty()) {
      year = number(4), month = number(5), day = number(6);
    } else {
      month = month_number(std::string_view(groups[7].data(), groups[7].size()));
      day = number(8), year = number(9);
    }
    // The pattern checks digits only, so "13/40/2024" gets this far; civil_days also turns down
    // days that their month lacks, such as 02/30/2024.
    if (year < 1990 || year > 2100 || month < 1 || day < 1 ||
        !civil_days(year, static_cast<unsigned>(month), static_cast<unsigned>(day))) {
      continue;
    }
    std::string date = fmt::format("{:04}-{:02}-{:02}", year, month, day);
    const bool labelled = std::ranges::any_of(
        kLabels, [&](std::string_view l) { return context.find(l) != std::string_view::npos; });
    // A labelled date ends the search even when unlabelled ones came before it; `first` is used
    // only after the whole text has been searched.
    if (labelled) return date;
    if (!first) first = std::move(date);
  }
  return first;
}

std::string strip_own_export(std::string_view text) {
  const auto lines = split_lines(text);
  auto first =
      std::ranges::find_if(lines, [](std::string_view l) { return !trim_whitespace(l).empty(); });
  if (first == lines.end()) return std::string(text);
  const std::string_view title = trim_whitespace(*first);
  // The first line that is not blank must equal one of these titles exactly, apart from
  // surrounding white space. Otherwise the text is returned untouched, line ends included.
  if (title != "Tessarine SOAP Note" && title != "Tessarine DAP Note") return std::string(text);

  // The order of the tests matters: the heading test has to come before the short-line rule, which
  // would otherwise take "SUBJECTIVE" for part of the header and drop it.
  auto header_line = [](std::string_view t) {
    if (t.empty() || t.starts_with("Tessarine ")) return true;
    if (t == "Date of service" || t == "Date of birth" || t == kEmDash) return true;
    if (t.starts_with("Session")) return true;
    if (starts_with_month_name(t) && t.find(',') != std::string_view::npos) return true;
    const auto slashes = std::ranges::count(t, '/');
    const auto dashes = std::ranges::count(t, '-');
    if (slashes == 2 || (t.size() == 10 && dashes == 2)) return true;
    // A section heading ("SUBJECTIVE") is short too, but it begins the note itself.
    if (is_heading_text(t)) return false;
    // Takes short entries such as a name for header lines; a short sentence like "Slept well."
    // ends the header instead.
    return word_count(t) <= 3 && !t.ends_with('.') && !t.ends_with('!') && !t.ends_with('?');
  };
  std::string out;
  bool in_header = true;
  bool any = false;
  for (std::string_view line : lines) {
    const std::string_view t = trim_whitespace(line);
    // Dropped wherever it stands, and it closes the header too.
    if (t.starts_with("This document is confidential")) {
      in_header = false;
      continue;
    }
    if (in_header && header_line(t)) continue;
    // The first line kept closes the header for good, so later short lines, dates and blank lines
    // of the note stay.
    in_header = false;
    // `any` rather than a test for empty output, because the first kept line can itself be blank
    // when the confidentiality line closed the header. Line feeds go only between lines, so none
    // is added at the end.
    if (any) out += '\n';
    out += line;
    any = true;
  }
  return out;
}

}  // namespace tess
