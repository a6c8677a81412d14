// The provenance of a generated note: one statistics record per model call, the record of the
// whole run and the per-field record of who wrote a field last. Metadata only, never note text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app.hpp"
#include "domain/notes_model.hpp"

namespace tess {

// Names the generation of the note prompts; written into every record the note run makes.
inline constexpr std::string_view kPromptVersion = "2026-10-04.1";

struct NotePipelineMeta {
  std::string prompt_version{kPromptVersion};
  std::string pipeline;
  std::string tier;
  std::string route;
  std::uint64_t word_count = 0;
  std::optional<TokenCounts> token_counts;
  std::string routing;
  std::vector<NoteGenStats> calls;
  std::uint64_t total_wall_ms = 0;
  std::string template_id;
  std::uint32_t template_version = 0;
};

Json to_json(const NotePipelineMeta& meta);

// The field provenance, keyed by field id in ascending byte order; each value is an object
// {source, at[, prompt_version]}.
using FieldMetaMap = std::map<std::string, Json>;

// Whole seconds since the Unix epoch; 0 before 1970.
std::int64_t unix_seconds_now();

// The map as compact JSON text in key order.
std::string field_meta_text(const FieldMetaMap& meta);

}  // namespace tess
