// The note commands (save, finalize, reopen) and the note settings commands, with the pieces of
// them that can be checked on their own.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/dispatcher.hpp"
#include "llama_sidecar/llama_sidecar.hpp"

namespace tess {

// The forced notes model, read from exactly "auto", "lite" or "pro".
template <>
struct ArgConvert<NotesModelOverride> {
  static std::expected<NotesModelOverride, std::string> from(const Json& v) {
    if (!v.is_string()) return std::unexpected(describe_type_mismatch(v, "a string"));
    const auto& word = v.get_ref<const std::string&>();
    for (auto value : {NotesModelOverride::Auto, NotesModelOverride::Lite, NotesModelOverride::Pro}) {
      if (word == override_word(value)) return value;
    }
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected one of `auto`, `lite`, `pro`", word));
  }
};

// The stored field provenance read as a map ordered by field id; nothing when it is not a JSON
// object of well-formed entries.
std::optional<std::map<std::string, Json>> read_field_meta_map(std::string_view text);
// The provenance after a save: the stored entries (none when unreadable) with each changed field
// marked "edited" at `at`, written compact with the keys in ascending order.
std::string edited_field_meta(std::optional<std::string_view> stored,
                              const std::vector<std::string>& changed_ids, std::int64_t at);
// "Invalid modality: {}" for the first comma-separated piece that is not a modality key.
std::expected<void, std::string> check_modality_list(std::string_view value);

// cmd_save_notes, cmd_finalize_notes, cmd_unfinalize_notes and the note settings getters and
// setters.
std::vector<CommandSpec> note_commands();

}  // namespace tess
