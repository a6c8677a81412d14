// The template record's JSON forms, the strict reader, the built-in list and its lookup.
#include "note_templates/note_templates.hpp"

#include "lib/panic.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "lib/log.hpp"
#include "util/embedded.hpp"

namespace tess {
namespace {

constexpr std::string_view kLogTarget = "app_lib::note_templates";

// These tables are indexed by enumerator value when writing, and a match's index is cast back to
// the enum when reading. Their order must therefore follow the enum declarations: FieldRole::Plan
// is 3 and kRoleNames[3] is "plan". A new enumerator needs its name at the same position.
constexpr std::array<std::string_view, 5> kRoleNames = {"subjective", "objective", "assessment",
                                                        "plan", "other"};
constexpr std::array<std::string_view, 2> kFillNames = {"model", "metadata"};
constexpr std::array<std::string_view, 2> kStyleNames = {"detailed", "compact"};

// The built-in table, in lookup and listing order.
constexpr const auto& kBuiltinIds = kBuiltinTemplateIds;

// Writes null for an absent text, so the key is still present in the output; optional_text reads
// that null back as absent.
Json optional_text_json(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// --- Reading -------------------------------------------------------------------------------

using ReadError = std::string;

// One JSON object being read, with the place it stands in the template for error texts.
class ObjectReader {
 public:
  // Keeps a reference to the object, not a copy, so the JSON value must outlive the reader and the
  // pointers that find and required return.
  ObjectReader(const Json& object, std::string where) : object_(object), where_(std::move(where)) {}

  const std::string& where() const { return where_; }

  // The value under `key`, or nullptr when the key is absent.
  const Json* find(std::string_view key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

  // Checks presence only. The typed readers below build on it and add their own type check, so a
  // missing key and a wrong type give different messages.
  std::expected<const Json*, ReadError> required(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr)
      return std::unexpected(fmt::format("missing key `{}` in {}", key, where_));
    return value;
  }

  ReadError wrong_type(std::string_view key, std::string_view expected) const {
    return fmt::format("`{}` in {} must be {}", key, where_, expected);
  }

  std::expected<std::string, ReadError> text(std::string_view key) const {
    auto value = required(key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) return std::unexpected(wrong_type(key, "a string"));
    return (*value)->get<std::string>();
  }

  // An absent key and null both read as no text.
  std::expected<std::optional<std::string>, ReadError> optional_text(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<std::string>{};
    if (!value->is_string()) return std::unexpected(wrong_type(key, "a string or null"));
    return std::optional<std::string>(value->get<std::string>());
  }

  std::expected<bool, ReadError> boolean(std::string_view key) const {
    auto value = required(key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_boolean()) return std::unexpected(wrong_type(key, "a boolean"));
    return (*value)->get<bool>();
  }

  std::expected<std::uint32_t, ReadError> unsigned32(std::string_view key) const {
    auto value = required(key);
    if (!value) return std::unexpected(value.error());
    const Json& v = **value;
    // The parser stores non-negative integers as unsigned, so -1 and 1.0 both fail the first test.
    // The range is checked in 64 bits before narrowing: 4294967295 is accepted, 4294967296 is
    // refused instead of wrapping to 0.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= UINT32_MAX) {
      return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    }
    return std::unexpected(wrong_type(key, "a non-negative integer below 2^32"));
  }

  // An enum is its lower-case name, or the one-key object form {"name": null}.
  template <typename E, std::size_t N>
  std::expected<E, ReadError> enumeration(std::string_view key,
                                          const std::array<std::string_view, N>& names) const {
    auto value = required(key);
    if (!value) return std::unexpected(value.error());
    return enum_value<E>(key, **value, names);
  }

  // Works on a value already in hand, so that an optional key such as "style" can be looked up
  // with find first and still share the name matching with enumeration.
  template <typename E, std::size_t N>
  std::expected<E, ReadError> enum_value(std::string_view key, const Json& v,
                                         const std::array<std::string_view, N>& names) const {
    std::string name;
    if (v.is_string()) {
      name = v.get<std::string>();
    } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
      // The size test comes before begin() is dereferenced, as an empty object has no first entry.
      // {"plan": null} reads the same as "plan", while {"plan": 1} is refused as a wrong type.
      name = v.begin().key();
    } else {
      return std::unexpected(wrong_type(key, "a string"));
    }
    for (std::size_t i = 0; i < N; ++i) {
      // The match is exact and case-sensitive, and its index becomes the enum value.
      if (names[i] == name) return static_cast<E>(i);
    }
    return std::unexpected(fmt::format("unknown value `{}` for `{}` in {}, expected one of `{}`",
                                       name, key, where_, fmt::join(names, "`, `")));
  }

 private:
  const Json& object_;
  std::string where_;
};

// Reads `expr` (an expected) into `var`, or returns its error from the enclosing reader.
#define TEMPLATE_READ(var, expr)                                 \
  auto var##_read_ = (expr);                                     \
  if (!var##_read_) return std::unexpected(var##_read_.error()); \
  auto var = std::move(*var##_read_)

// Reads one entry of "fields". The index serves only the error texts, for example "missing key
// `hint` in fields[2]".
std::expected<Field, ReadError> read_field(const Json& value, std::size_t index) {
  std::string where = fmt::format("fields[{}]", index);
  if (!value.is_object()) return std::unexpected(fmt::format("{} must be an object", where));
  ObjectReader r(value, std::move(where));
  // The order of these reads decides which error is reported: each one returns on failure, so an
  // entry lacking both "label" and "hint" names only "label".
  TEMPLATE_READ(id, r.text("id"));
  TEMPLATE_READ(label, r.text("label"));
  TEMPLATE_READ(role, r.enumeration<FieldRole>("role", kRoleNames));
  TEMPLATE_READ(fill, r.enumeration<FieldFill>("fill", kFillNames));
  TEMPLATE_READ(instructions, r.text("instructions"));
  TEMPLATE_READ(lite, r.optional_text("lite"));
  TEMPLATE_READ(synthesis, r.optional_text("synthesis"));
  TEMPLATE_READ(hint, r.text("hint"));
  TEMPLATE_READ(required, r.boolean("required"));
  return Field{std::move(id),
               std::move(label),
               role,
               fill,
               std::move(instructions),
               std::move(lite),
               std::move(synthesis),
               std::move(hint),
               required};
}

// Builds the template from parsed JSON, returning at the first failed read. Repeated keys can no
// longer be seen at this stage, which is why read_note_template looks for them during the parse.
std::expected<NoteTemplate, ReadError> read_template_object(const Json& value) {
  if (!value.is_object()) return std::unexpected(ReadError("the template must be a JSON object"));
  ObjectReader r(value, "the template");
  TEMPLATE_READ(id, r.text("id"));
  TEMPLATE_READ(schema_version, r.unsigned32("schema_version"));
  TEMPLATE_READ(name, r.text("name"));
  TEMPLATE_READ(description, r.text("description"));
  TEMPLATE_READ(fields_json, r.required("fields"));
  // fields_json points into `value`, which the caller keeps alive for the whole read, so the array
  // is walked in place without a copy.
  if (!fields_json->is_array()) return std::unexpected(r.wrong_type("fields", "an array"));
  std::vector<Field> fields;
  // An empty array passes and gives a template without fields; one bad entry refuses the whole
  // template.
  for (std::size_t i = 0; i < fields_json->size(); ++i) {
    TEMPLATE_READ(field, read_field((*fields_json)[i], i));
    fields.push_back(std::move(field));
  }
  TEMPLATE_READ(recap_json, r.required("recap"));
  if (!recap_json->is_object()) return std::unexpected(r.wrong_type("recap", "an object"));
  // The temporary reader lives until the end of this expression, and text returns its own string,
  // so nothing refers to the reader afterwards.
  TEMPLATE_READ(recap_style, ObjectReader(*recap_json, "recap").text("style"));
  TEMPLATE_READ(example, r.optional_text("example"));
  // An absent "style" means Compact. An explicit null is not the same as absent here: enum_value
  // refuses it as a wrong type, unlike the optional texts.
  NoteStyle style = NoteStyle::Compact;
  if (const Json* style_json = r.find("style")) {
    TEMPLATE_READ(read_style, r.enum_value<NoteStyle>("style", *style_json, kStyleNames));
    style = read_style;
  }
  return NoteTemplate{std::move(id),      schema_version,
                      std::move(name),    std::move(description),
                      std::move(fields),  RecapSpec{std::move(recap_style)},
                      std::move(example), style};
}

#undef TEMPLATE_READ

// --- The built-in list ---------------------------------------------------------------------

std::vector<NoteTemplate> parse_builtins() {
  // Reads the built-ins through the same strict reader as any other template text, in the order of
  // kBuiltinIds. That order becomes the listing order, and a single unreadable template is fatal
  // rather than being left out.
  std::vector<NoteTemplate> list;
  for (std::string_view id : kBuiltinIds) {
    auto text = embedded_file(fmt::format("note_templates/{}.json", id));
    // A file that is not embedded is turned into the same error type as a failed read, so the one
    // check below reports both.
    auto parsed = text ? read_note_template(*text)
                       : std::expected<NoteTemplate, std::string>(
                             std::unexpected(std::string("the file is not embedded")));
    if (!parsed) {
      fatal(
          fmt::format("built-in note template `{}` is invalid JSON: {}", id, parsed.error()));
    }
    list.push_back(std::move(*parsed));
  }
  return list;
}

// Compares ids exactly, so "SOAP" does not find "soap". The pointer refers into the static list
// and stays valid for later use; nullptr means that no built-in has the id.
const NoteTemplate* find_builtin(std::string_view id) {
  for (const auto& t : builtin_note_templates()) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

// Sends the whole list in table order, with the full content of each template.
CommandResult list_note_templates(CallContext&) {
  Json list = Json::array();
  for (const auto& t : builtin_note_templates()) list.push_back(to_json(t));
  return list;
}

}  // namespace

std::string_view field_role_name(FieldRole role) {
  return kRoleNames[static_cast<std::size_t>(role)];
}
std::string_view field_fill_name(FieldFill fill) {
  return kFillNames[static_cast<std::size_t>(fill)];
}
std::string_view note_style_name(NoteStyle style) {
  return kStyleNames[static_cast<std::size_t>(style)];
}

// Writes the same keys that read_field reads, so the output can be read back to an equal field. A
// key added to one side has to be added to the other.
Json to_json(const Field& field) {
  Json out = Json::object();
  out["id"] = field.id;
  out["label"] = field.label;
  out["role"] = field_role_name(field.role);
  out["fill"] = field_fill_name(field.fill);
  out["instructions"] = field.instructions;
  out["lite"] = optional_text_json(field.lite);
  out["synthesis"] = optional_text_json(field.synthesis);
  out["hint"] = field.hint;
  out["required"] = field.required;
  return out;
}

Json to_json(const RecapSpec& recap) {
  Json out = Json::object();
  out["style"] = recap.style;
  return out;
}

// The counterpart of read_template_object. "example" and "style" are written even when they hold
// no text or the default, though the reader lets both be absent.
Json to_json(const NoteTemplate& note_template) {
  Json fields = Json::array();
  for (const auto& f : note_template.fields) fields.push_back(to_json(f));
  Json out = Json::object();
  out["id"] = note_template.id;
  out["schema_version"] = note_template.schema_version;
  out["name"] = note_template.name;
  out["description"] = note_template.description;
  out["fields"] = std::move(fields);
  out["recap"] = to_json(note_template.recap);
  out["example"] = optional_text_json(note_template.example);
  out["style"] = note_style_name(note_template.style);
  return out;
}

// Parses the text, refuses repeated keys, then hands the value to read_template_object. Failures
// come back as text for the caller, and parser exceptions are caught here.
std::expected<NoteTemplate, std::string> read_note_template(std::string_view json_text) {
  // The plain parser keeps the last of two equal keys; track the keys of every open object so a
  // repeat is refused instead of silently replacing the first value.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  // Called by the parser for each event. Returning true keeps the value; false would drop it from
  // the result.
  auto watch_keys = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        // Every object gets its own key set, so "id" may stand in the template and again in each
        // field. Only a second "id" inside the same object fails to insert.
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!duplicate && !open_objects.empty() &&
            !open_objects.back().insert(parsed.get<std::string>()).second) {
          // Only the first repeat is kept, as it is the one to report.
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    return true;
  };
  Json value;
  try {
    value = Json::parse(json_text.begin(), json_text.end(), watch_keys);
  } catch (const Json::parse_error& e) {
    // A repeat met before the syntax error is the first error of the text.
    if (duplicate) return std::unexpected(fmt::format("duplicate key `{}`", *duplicate));
    std::string_view what = e.what();
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != what.npos) {
      what.remove_prefix(close + 2);
    }
    // `what` views text owned by the exception, so it is copied before the handler ends.
    return std::unexpected(std::string(what));
  }
  // Tested before the template is read, so a repeated key is reported ahead of a missing key or a
  // wrong type.
  if (duplicate) return std::unexpected(fmt::format("duplicate key `{}`", *duplicate));
  return read_template_object(value);
}

const std::vector<NoteTemplate>& builtin_note_templates() {
  // A function-local static: concurrent first callers wait for the one parse.
  static const std::vector<NoteTemplate> list = parse_builtins();
  return list;
}

// Always yields a usable template: callers get soap for an unknown id and have only the log to
// tell them. The reference points into the static list, so it may be kept.
const NoteTemplate& template_by_id(std::string_view id) {
  if (const NoteTemplate* found = find_builtin(id)) return *found;
  tess::log::warn(kLogTarget, "note_templates: unknown template id {}; falling back to {}", id,
                  "soap");
  // The fallback is itself a lookup, so dropping "soap" from kBuiltinTemplateIds would make every
  // unknown id fatal.
  if (const NoteTemplate* soap = find_builtin("soap")) return *soap;
  fatal("soap built-in must exist");
}

std::vector<CommandSpec> note_template_commands() {
  return {
      {"cmd_list_note_templates", Mode::Sync, list_note_templates, Lane::Shared, {}, "unknown[]"},
  };
}

}  // namespace tess
