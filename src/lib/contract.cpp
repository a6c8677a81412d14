/*
 * Reads the small TypeScript type syntax in which commands declare their arguments and answers,
 * and uses it in three ways. contract_faults reports malformed declarations, answer_admitted
 * compares a JSON answer with a type, and typescript_client writes the declarations out as source
 * text without checking them itself. Types are scanned as text and never turned into a tree: the
 * helpers track brackets and quotes by hand, and answer_admitted and alternative_admits call each
 * other on ever smaller pieces of the type.
 */
#include "lib/contract.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "util/trim.hpp"

namespace tess {
namespace {

bool is_identifier_start(char ch) {
  // The cast matters: a negative char passed to the cctype functions is undefined behaviour.
  return std::isalpha(static_cast<unsigned char>(ch)) != 0 || ch == '_';
}
bool is_identifier_char(char ch) {
  return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '_';
}

// The alternatives of a union at the top level, that is outside brackets and quoted literals.
std::vector<std::string_view> top_level_alternatives(std::string_view type) {
  // The pieces are views into `type`, so its text must outlive them. `Opt<A | B> | null` gives
  // `Opt<A | B>` and `null`, as the first bar sits at depth 1.
  std::vector<std::string_view> out;
  int depth = 0;
  char quote = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < type.size(); ++i) {
    const char ch = type[i];
    if (quote != 0) {
      if (ch == quote) quote = 0;
    } else if (ch == '\'' || ch == '"') {
      quote = ch;
    } else if (ch == '<' || ch == '{' || ch == '(' || ch == '[') {
      ++depth;
    } else if (ch == '>' || ch == '}' || ch == ')' || ch == ']') {
      --depth;
    } else if (ch == '|' && depth == 0) {
      out.push_back(trim_ascii(type.substr(start, i - start)));
      start = i + 1;
    }
  }
  // The last piece is added even without a bar, so a result of size one means the type is not a
  // union.
  out.push_back(trim_ascii(type.substr(start)));
  return out;
}

// Why a type is not well formed, or empty when it is.
std::string type_fault(std::string_view type) {
  // Each text is the end of a sentence; contract_faults puts the command and the type's role in
  // front of it.
  if (trim_ascii(type).empty()) return "is empty";
  // A stack of the closers still awaited. In `Opt<{ a: string>` it holds `>}` when `>` arrives,
  // and since `}` is due first, that is a fault.
  std::string open;
  char quote = 0;
  for (char ch : type) {
    if (quote != 0) {
      if (ch == quote) quote = 0;
      continue;
    }
    switch (ch) {
      case '\'':
      case '"': quote = ch; break;
      case '<': open.push_back('>'); break;
      case '{': open.push_back('}'); break;
      case '(': open.push_back(')'); break;
      case '[': open.push_back(']'); break;
      case '>':
      case '}':
      case ')':
      case ']':
        if (open.empty() || open.back() != ch) return fmt::format("closes a bracket with {}", ch);
        open.pop_back();
        break;
      default:
        // Identifier characters, digits included, and this short list are all that may stand
        // outside quotes; `=>` is refused at its `=`. Inside quotes any character passes.
        if (!is_identifier_char(ch) && std::string_view(" |;:,?-").find(ch) == std::string_view::npos) {
          return fmt::format("holds {}", ch);
        }
    }
  }
  if (quote != 0) return "leaves a quoted literal open";
  if (!open.empty()) return "leaves a bracket open";
  return {};
}

bool is_camel_case_key(std::string_view key) {
  // `sessionId` passes; `SessionId` fails on its first letter and `session_id` on the underscore.
  if (key.empty() || std::islower(static_cast<unsigned char>(key.front())) == 0) return false;
  return std::ranges::all_of(key, [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0; });
}

// The names a type refers to that the client takes from the record types: capitalised
// identifiers outside quoted literals, less the client's own aliases and TypeScript's built-ins.
void collect_record_names(std::string_view type, std::set<std::string>& names) {
  // A declaration that uses a further built-in, such as `Pick`, needs it added here, or the client
  // would import it from ./records.
  static const std::set<std::string_view> kNotRecords = {"Opt", "None", "Record", "Partial"};
  char quote = 0;
  for (std::size_t i = 0; i < type.size();) {
    const char ch = type[i];
    if (quote != 0) {
      if (ch == quote) quote = 0;
      ++i;
    } else if (ch == '\'' || ch == '"') {
      quote = ch;
      ++i;
    } else if (is_identifier_start(ch)) {
      // The whole identifier is taken at once, so the capital inside `sessionNote` does not start
      // a name `Note`.
      std::size_t end = i;
      while (end < type.size() && is_identifier_char(type[end])) ++end;
      const std::string_view name = type.substr(i, end - i);
      if (std::isupper(static_cast<unsigned char>(name.front())) != 0 && !kNotRecords.contains(name)) {
        names.emplace(name);
      }
      i = end;
    } else {
      ++i;
    }
  }
}

std::string arguments_type(const CommandSpec& spec) {
  // `None` is the alias that typescript_client declares for an object without keys. Otherwise a
  // string `id` and an omittable string `note` give `{ id: string; note?: string }`.
  if (spec.args.empty()) return "None";
  std::string out = "{ ";
  for (std::size_t i = 0; i < spec.args.size(); ++i) {
    const ArgSpec& arg = spec.args[i];
    if (i > 0) out += "; ";
    out += fmt::format("{}{}: {}", arg.key, arg.presence == Presence::Omittable ? "?" : "",
                       arg.type);
  }
  return out + " }";
}

constexpr std::size_t kLineWidth = 100;

// One entry of the table; an entry too long for a line puts each type on a line of its own, and
// each argument too when the argument type still does not fit.
std::string client_entry(const CommandSpec& spec) {
  const std::string args = arguments_type(spec);
  const std::string line = fmt::format("  {}: Cmd<{}, {}>;", spec.name, args, spec.result);
  // The width leaves out the line break, so an entry of exactly 100 characters stays on one line.
  if (line.size() <= kLineWidth) return line + "\n";
  std::string out = fmt::format("  {}: Cmd<\n", spec.name);
  // The 5 counts four blanks of indent and the closing comma: 95 characters of arguments still
  // fit, 96 are split up.
  if (args.size() + 5 <= kLineWidth) {
    out += fmt::format("    {},\n", args);
  } else {
    out += "    {\n";
    for (const ArgSpec& arg : spec.args) {
      out += fmt::format("      {}{}: {};\n", arg.key, arg.presence == Presence::Omittable ? "?" : "",
                         arg.type);
    }
    out += "    },\n";
  }
  out += fmt::format("    {}\n  >;\n", spec.result);
  return out;
}

// The type inside one pair of outer parentheses, or the type itself.
std::string_view without_parentheses(std::string_view type) {
  type = trim_ascii(type);
  if (type.size() >= 2 && type.front() == '(' && type.back() == ')') {
    int depth = 0;
    for (std::size_t i = 0; i < type.size(); ++i) {
      if (type[i] == '(') ++depth;
      // The first parenthesis closes before the end, as in `(A) | (B)`, so the outer two are no
      // pair and must stay.
      if (type[i] == ')' && --depth == 0 && i + 1 < type.size()) return type;
    }
    return trim_ascii(type.substr(1, type.size() - 2));
  }
  return type;
}

bool alternative_admits(std::string_view type, const Json& answer) {
  type = without_parentheses(type);
  if (type == "null") return answer.is_null();
  // JSON has no undefined, so no answer can match this alternative, not even null.
  if (type == "undefined") return false;
  if (type == "string") return answer.is_string();
  if (type == "number") return answer.is_number();
  if (type == "boolean") return answer.is_boolean();
  if (type == "unknown") return true;
  if (type.size() >= 2 && (type.front() == '\'' || type.front() == '"')) {
    return answer.is_string() && answer.get_ref<const std::string&>() == type.substr(1, type.size() - 2);
  }
  // This comes before the object test below, which would otherwise demand an object for
  // `Record<string, number>[]`. The count is needed because removing parentheses can bare a union:
  // `(A | B[])` becomes `A | B[]`, which ends in brackets without being an array.
  if (type.ends_with("[]") && top_level_alternatives(type).size() == 1) {
    if (!answer.is_array()) return false;
    const std::string_view element = type.substr(0, type.size() - 2);
    return std::ranges::all_of(answer, [&](const Json& item) { return answer_admitted(element, item); });
  }
  // Five characters are wrapping, `Opt<` and `>`: `Opt<number>` has 11, so the 6 of `number`
  // remain.
  if (type.starts_with("Opt<") && type.ends_with('>')) {
    return answer.is_null() || answer_admitted(type.substr(4, type.size() - 5), answer);
  }
  // Only the outer shape is tested; the fields and their values are not looked at.
  if (type.starts_with("Record<") || type.starts_with('{')) return answer.is_object();
  return true;  // a record type of the interface's own
}

}  // namespace

bool answer_admitted(std::string_view type, const Json& answer) {
  return std::ranges::any_of(top_level_alternatives(type), [&](std::string_view alternative) {
    return alternative_admits(alternative, answer);
  });
}

// CallContext::contract_fault relies on this: a handler that requires a key whose type admits null
// breaks its contract.
bool type_admits_null(std::string_view type) {
  const std::string_view whole = trim_ascii(type);
  if (whole.starts_with("Opt<") && whole.ends_with('>') && top_level_alternatives(whole).size() == 1) {
    return true;
  }
  return std::ranges::any_of(top_level_alternatives(whole), [](std::string_view alternative) {
    return alternative == "null" || alternative == "undefined";
  });
}

std::vector<std::string> contract_faults(std::span<const CommandSpec> table) {
  std::vector<std::string> faults;
  std::set<std::string_view> names;
  for (const CommandSpec& spec : table) {
    if (!names.insert(spec.name).second) faults.push_back(fmt::format("{}: named twice", spec.name));
    // An empty answer type is more than a gap in the client: the dispatcher then skips its
    // contract checks for that command's keys and answer.
    if (spec.result.empty()) {
      faults.push_back(fmt::format("{}: declares no answer type", spec.name));
    } else if (auto fault = type_fault(spec.result); !fault.empty()) {
      faults.push_back(fmt::format("{}: the answer type {}", spec.name, fault));
    }
    // Started afresh for each command, so two commands may share a key but one may not repeat it.
    std::set<std::string_view> keys;
    for (const ArgSpec& arg : spec.args) {
      if (!is_camel_case_key(arg.key)) {
        faults.push_back(fmt::format("{}: key {} is not a camelCase name", spec.name, arg.key));
      }
      if (!keys.insert(arg.key).second) {
        faults.push_back(fmt::format("{}: key {} is declared twice", spec.name, arg.key));
      }
      if (auto fault = type_fault(arg.type); !fault.empty()) {
        faults.push_back(fmt::format("{}: the type of {} {}", spec.name, arg.key, fault));
      }
    }
  }
  return faults;
}

std::string typescript_client(std::span<const CommandSpec> table) {
  // The names are gathered in a pass of their own because the import precedes the entries. The set
  // sorts them and drops repeats, so reordering the table leaves the import unchanged.
  std::set<std::string> records;
  for (const CommandSpec& spec : table) {
    collect_record_names(spec.result, records);
    for (const ArgSpec& arg : spec.args) collect_record_names(arg.type, records);
  }
  std::string out =
      "// Written by scripts/contract.sh from the back end's command table, where each command\n"
      "// declares its arguments and its answer: edit the declarations there, not this file.\n"
      "// An argument marked optional may be left out or sent as null; the back end treats both\n"
      "// alike.\n\nimport type {\n";
  for (const std::string& name : records) out += fmt::format("  {},\n", name);
  out +=
      "} from './records';\n\n"
      "type None = Record<string, never>;\n"
      "type Cmd<A, R> = { args: A; result: R };\n"
      "type Opt<T> = T | null | undefined;\n\n"
      "export interface Commands {\n";
  for (const CommandSpec& spec : table) out += client_entry(spec);
  out +=
      "}\n\n"
      "export type CommandName = keyof Commands;\n"
      "export type CommandArgs<K extends CommandName> = Commands[K]['args'];\n"
      "export type CommandResult<K extends CommandName> = Commands[K]['result'];\n";
  return out;
}

}  // namespace tess
