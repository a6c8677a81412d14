// The commands that change a session's stored note (save, finalize, reopen) and the
// practice-wide note settings that shape every generated note.
#include "notes/note_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "db/db.hpp"
#include "lib/log.hpp"
#include "llama_sidecar/llama_sidecar.hpp"
#include "note_templates/note_templates.hpp"
#include "notes/case_overview.hpp"
#include "notes/note_store.hpp"
#include "notes/prompt/text_util.hpp"
#include "notes/records.hpp"
#include "notes/notes_log.hpp"
#include "sessions/sessions.hpp"
#include "util/json.hpp"
#include "util/trim.hpp"

namespace tess {
namespace {

bool is_builtin_template(std::string_view id) {
  return std::ranges::find(kBuiltinTemplateIds, id) != kBuiltinTemplateIds.end();
}

}  // namespace

// One bad entry makes the whole map unreadable; nothing is salvaged entry by entry. Members other
// than the three known ones are dropped without error: {"plan":{"source":"edited","at":5,"x":1}}
// comes back as plan with only source and at. An empty object is readable and gives an empty map,
// which differs from the nothing returned for bad text.
std::optional<std::map<std::string, Json>> read_field_meta_map(std::string_view text) {
  // A member given twice makes the map unreadable, as any other misfit does.
  const Json parsed = parse_json_unique_keys(text);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  std::map<std::string, Json> out;
  for (const auto& [field_id, entry] : parsed.items()) {
    if (!entry.is_object()) return std::nullopt;
    auto source = entry.find("source");
    auto at = entry.find("at");
    auto version = entry.find("prompt_version");
    if (source == entry.end() || !source->is_string()) return std::nullopt;
    // The time must be written as an integer; 5.0 parses as a floating-point number and is refused
    // along with the whole map.
    if (at == entry.end() || !at->is_number_integer()) return std::nullopt;
    // A missing version and a null one are both accepted and mean the same, so neither leaves a
    // prompt_version in the copy.
    if (version != entry.end() && !version->is_null() && !version->is_string()) return std::nullopt;
    // The entry is rebuilt from the checked members instead of copied, so unknown members are not
    // carried over into the next stored text.
    Json kept = Json::object();
    kept["source"] = *source;
    kept["at"] = *at;
    if (version != entry.end() && version->is_string()) kept["prompt_version"] = *version;
    out.emplace(field_id, std::move(kept));
  }
  return out;
}

// Fields that are not in changed_ids keep their stored entry. With plan and recap stored as
// generated and only plan changed at 70, plan becomes edited at 70 and recap stays as it was. The
// same time goes on every changed field of one save.
std::string edited_field_meta(std::optional<std::string_view> stored,
                              const std::vector<std::string>& changed_ids, std::int64_t at) {
  FieldMetaMap meta;
  if (stored) {
    // An unreadable stored map is replaced, not repaired.
    if (auto read = read_field_meta_map(*stored)) meta = std::move(*read);
  }
  for (const auto& id : changed_ids) {
    Json entry = Json::object();
    entry["source"] = "edited";
    entry["at"] = at;
    // The entry is replaced as a whole, so a prompt_version from an earlier generation does not
    // survive an edit. An id listed twice just writes the same entry again.
    meta[id] = std::move(entry);
  }
  return field_meta_text(meta);
}

// The match is exact after trimming, so " act" passes and "ACT" is refused. Only the check trims:
// the text itself is not normalized, and a caller that stores it stores the spaces too.
std::expected<void, std::string> check_modality_list(std::string_view value) {
  static constexpr std::array<std::string_view, 10> kModalities = {
      "cbt",   "dbt",     "act",         "eft",           "emdr",
      "other", "gottman", "integrative", "psychodynamic", "person-centered"};
  for (std::string_view piece : prompt_text::split(value, ',')) {
    const std::string_view key = trim_whitespace(piece);
    if (std::ranges::find(kModalities, key) == kModalities.end()) {
      return std::unexpected(fmt::format("Invalid modality: {}", key));
    }
  }
  return {};
}

namespace {

// All arguments are read before anything is written, so a missing or mistyped one ends the command
// with the stored note untouched. The answer is built from the row that the save returns, not from
// the arguments.
CommandResult save_notes(CallContext& c) {
  TESS_TRY(session_id, c.required<std::string>("sessionId"));
  TESS_TRY(subjective, c.required<std::string>("subjective"));
  TESS_TRY(objective, c.required<std::string>("objective"));
  TESS_TRY(assessment, c.required<std::string>("assessment"));
  TESS_TRY(plan, c.required<std::string>("plan"));
  TESS_TRY(note_format, c.required<std::string>("noteFormat"));
  TESS_TRY(recap, c.required<std::string>("recap"));
  TESS_TRY(changed_fields, c.optional<std::vector<std::string>>("changedFields"));
  TESS_TRY(db, c.state<AppDb>("db"));
  // This must come before template_by_id, which is then asked only for a listed id.
  if (!is_builtin_template(note_format)) {
    return std::unexpected(fmt::format("Unknown note format '{}'", note_format));
  }
  // Only the template's own fields are marked; the meta is merged with the stored one inside
  // the save, so the sections and their marks are written together.
  const NoteTemplate& note_template = template_by_id(note_format);
  // An id that the template does not have is skipped, not refused: the sections are still saved,
  // and that id gets no mark. The order of the request is kept.
  std::vector<std::string> kept;
  for (const auto& id : changed_fields.value_or(std::vector<std::string>{})) {
    if (std::ranges::any_of(note_template.fields,
                            [&](const Field& field) { return field.id == id; })) {
      kept.push_back(id);
    }
  }
  // The merge is passed as a callback because the stored map is known only inside the save. It
  // captures this function's locals by reference, so it must not be kept beyond the call. It gives
  // nothing when no field of the template changed, and then no edited map is made.
  TESS_TRY(saved, save_edited_session_notes(
                      *db, session_id, NoteSections{subjective, objective, assessment, plan},
                      note_format, recap,
                      [&](std::optional<std::string_view> stored) -> std::optional<std::string> {
                        if (kept.empty()) return std::nullopt;
                        return edited_field_meta(stored, kept, unix_seconds_now());
                      }));
  return session_to_json(saved);
}

// A failed read keeps everything; an unset key gives the policy's default.
std::string retention_policy(AppDb& db, std::string_view key, std::string_view unset) {
  // The result has two layers: the outer one tells whether the read worked, the inner one whether
  // the key has a value. They lead to opposite outcomes for the callers here, since a failed read
  // keeps the data while an unset key may mean deletion.
  auto value = get_config_value(db, key);
  if (!value) return "keep_forever";
  return value->value_or(std::string(unset));
}

// The session is finalized first, so a refused or failed finalize deletes nothing. The steps after
// it are follow-ups: a retention failure is logged and the command goes on, because the note is
// already final by then.
CommandResult finalize_notes(CallContext& c) {
  TESS_TRY(session_id, c.required<std::string>("sessionId"));
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(finalized, finalize_session_notes(*db, session_id));
  // The default for an unset key is the very value tested for, so audio is deleted unless another
  // policy was stored or the read failed.
  if (retention_policy(*db, kAudioRetentionKey, "delete_after_note") == "delete_after_note") {
    if (auto deleted = delete_session_audio(*db, c.app(), session_id); !deleted) {
      log::warn(kNotesLog, "Retention policy: failed to delete audio after finalization: {}",
                deleted.error());
    }
  }
  // Tested on the row as finalize returned it; a session without a transcript skips both the
  // policy read and the delete.
  if (finalized.transcript &&
      retention_policy(*db, kTranscriptRetentionKey, "delete_after_finalized") ==
          "delete_after_finalized") {
    if (auto deleted = delete_session_transcript(*db, session_id); !deleted) {
      log::warn(kNotesLog, "Retention policy: failed to delete transcript after finalization: {}",
                deleted.error());
    }
  }
  // Started only after the finalize, since the overview reads finalized notes and should include
  // this one. Without a registered runner the step is skipped and the command still succeeds.
  if (auto* runner = c.app().state().get<CaseOverviewRunner>()) {
    start_case_overview(*runner, c.app(), finalized.patient_id, CaseOverviewKind::AfterFinalize);
  }
  // The finalized row was taken before the audio and transcript deletions, so it may be out of
  // date; the caller gets the row as it stands after them.
  TESS_TRY(reread, load_session(*db, session_id));
  if (!reread) return std::unexpected(std::string("Session disappeared during finalize"));
  return session_to_json(*reread);
}

CommandResult mark_reviewed(CallContext& c) {
  TESS_TRY(session_id, c.required<std::string>("sessionId"));
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(marked, mark_note_reviewed(*db, session_id));
  return session_to_json(marked);
}

// Only the store call is made here: unlike finalizing, this runs no retention step and starts no
// overview.
CommandResult unfinalize_notes(CallContext& c) {
  TESS_TRY(session_id, c.required<std::string>("sessionId"));
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(reopened, unfinalize_session_notes(*db, session_id));
  return session_to_json(reopened);
}

// A getter answers the stored value unchanged, or the default for an unset key.
CommandResult read_setting(CallContext& c, std::string_view key, std::string_view fallback) {
  TESS_TRY(db, c.state<AppDb>("db"));
  // A failed read is the command's error here, not a reason to fall back as in retention_policy. A
  // stored empty string counts as set and is answered as it is.
  TESS_TRY(value, get_config_value(*db, key));
  return Json(value.value_or(std::string(fallback)));
}

// Stores whatever it is given; a setter with a limited set of values has to check before calling
// this.
CommandResult write_setting(CallContext& c, std::string_view key, const std::string& value) {
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_CHECK(set_config_value(*db, key, value));
  return Json(nullptr);
}

// The array size is a template parameter so that lists of different lengths share one check. The
// refusal text needs one {} for the rejected value.
template <std::size_t N>
CommandResult write_one_of(CallContext& c, std::string_view key, const std::string& value,
                           const std::array<std::string_view, N>& allowed,
                           std::string_view refusal) {
  if (std::ranges::find(allowed, value) == allowed.end()) {
    // The text arrives as a parameter, so fmt cannot check it at compile time and has to be told
    // that it is a run-time format.
    return std::unexpected(fmt::format(fmt::runtime(refusal), value));
  }
  return write_setting(c, key, value);
}

// The fallback is only answered, not written, so the key stays unset until a setter runs.
CommandResult get_note_format(CallContext& c) {
  return read_setting(c, "note_format", "soap");
}
CommandResult set_note_format(CallContext& c) {
  TESS_TRY(format, c.required<std::string>("format"));
  return write_one_of(c, "note_format", format, kBuiltinTemplateIds, "Unknown note format '{}'");
}
CommandResult get_note_custom_instructions(CallContext& c) {
  return read_setting(c, "note_custom_instructions", "");
}
// Free text: no value is refused, and an empty string is stored like any other.
CommandResult set_note_custom_instructions(CallContext& c) {
  TESS_TRY(instructions, c.required<std::string>("instructions"));
  return write_setting(c, "note_custom_instructions", instructions);
}
CommandResult get_note_density(CallContext& c) {
  return read_setting(c, "note_density", "brief");
}
CommandResult set_note_density(CallContext& c) {
  static constexpr std::array<std::string_view, 3> kDensities = {"brief", "standard", "detailed"};
  TESS_TRY(density, c.required<std::string>("density"));
  return write_one_of(c, "note_density", density, kDensities, "Invalid density: {}");
}
CommandResult get_note_quotes(CallContext& c) {
  return read_setting(c, "note_quotes", "some");
}
CommandResult set_note_quotes(CallContext& c) {
  static constexpr std::array<std::string_view, 3> kQuotes = {"none", "some", "many"};
  TESS_TRY(quotes, c.required<std::string>("quotes"));
  return write_one_of(c, "note_quotes", quotes, kQuotes, "Invalid quotes setting: {}");
}
CommandResult get_modality(CallContext& c) {
  return read_setting(c, "therapy_modality", "integrative");
}
CommandResult set_modality(CallContext& c) {
  TESS_TRY(modality, c.required<std::string>("modality"));
  // A refusal returns from here, before the write, so the previous setting stays. A list that
  // passes is stored exactly as sent.
  TESS_CHECK(check_modality_list(modality));
  return write_setting(c, "therapy_modality", modality);
}

// The argument conversion has already refused unknown words, so what is stored is one of the three
// words that the same conversion accepts.
CommandResult set_notes_model_override(CallContext& c) {
  TESS_TRY(value, c.required<NotesModelOverride>("overrideVal"));
  return write_setting(c, "notes_model_override", std::string(override_word(value)));
}

}  // namespace

// The argument names repeat the ones the handlers ask for by string, so a rename has to be made in
// both places.
std::vector<CommandSpec> note_commands() {
  return {
      {"cmd_save_notes", Mode::Sync, save_notes, Lane::Shared,
          {
              {"sessionId", "string"},
              {"subjective", "string"},
              {"objective", "string"},
              {"assessment", "string"},
              {"plan", "string"},
              {"noteFormat", "string"},
              {"recap", "string"},
              {"changedFields", "string[]"},
          },
          "Session"},
      {"cmd_finalize_notes", Mode::Sync, finalize_notes, Lane::Shared,
          {{"sessionId", "string"}}, "Session"},
      {"cmd_unfinalize_notes", Mode::Sync, unfinalize_notes, Lane::Shared,
          {{"sessionId", "string"}}, "Session"},
      {"cmd_mark_note_reviewed", Mode::Sync, mark_reviewed, Lane::Shared,
          {{"sessionId", "string"}}, "Session"},
      {"cmd_get_note_format", Mode::Sync, get_note_format, Lane::Shared, {}, "string"},
      {"cmd_set_note_format", Mode::Sync, set_note_format, Lane::Shared,
          {{"format", "string"}}, "null"},
      {"cmd_get_note_custom_instructions", Mode::Sync, get_note_custom_instructions, Lane::Shared,
          {}, "string | null"},
      {"cmd_set_note_custom_instructions", Mode::Sync, set_note_custom_instructions, Lane::Shared,
          {{"instructions", "string"}}, "null"},
      {"cmd_get_note_density", Mode::Sync, get_note_density, Lane::Shared, {}, "string"},
      {"cmd_set_note_density", Mode::Sync, set_note_density, Lane::Shared,
          {{"density", "string"}}, "null"},
      {"cmd_get_note_quotes", Mode::Sync, get_note_quotes, Lane::Shared, {}, "string"},
      {"cmd_set_note_quotes", Mode::Sync, set_note_quotes, Lane::Shared,
          {{"quotes", "string"}}, "null"},
      {"cmd_get_modality", Mode::Sync, get_modality, Lane::Shared, {}, "string"},
      {"cmd_set_modality", Mode::Sync, set_modality, Lane::Shared,
          {{"modality", "string"}}, "null"},
      {"cmd_set_notes_model_override", Mode::Sync, set_notes_model_override, Lane::Shared,
          {{"overrideVal", "NotesModelOverride"}}, "null"},
  };
}

}  // namespace tess
