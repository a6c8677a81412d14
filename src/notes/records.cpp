// JSON writing of the note provenance records.
#include "notes/records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "util/json.hpp"

namespace tess {
// The two versions and the id texts are copied as they stand; a default-constructed record already
// carries kPromptVersion.
Json to_json(const NotePipelineMeta& m) {
  Json out = Json::object();
  out["prompt_version"] = m.prompt_version;
  out["pipeline"] = m.pipeline;
  out["tier"] = m.tier;
  out["route"] = m.route;
  out["word_count"] = m.word_count;
  // Missing counts are written as null, so the object has the same keys in both cases.
  if (m.token_counts) {
    out["token_counts"] =
        Json{{"transcript", m.token_counts->transcript}, {"scaffold", m.token_counts->scaffold}};
  } else {
    out["token_counts"] = nullptr;
  }
  out["routing"] = m.routing;
  // Starting from an explicit array makes a run without model calls write [] and not null.
  Json calls = Json::array();
  for (const auto& c : m.calls) calls.push_back(to_json(c));
  out["calls"] = std::move(calls);
  out["total_wall_ms"] = m.total_wall_ms;
  out["template_id"] = m.template_id;
  out["template_version"] = m.template_version;
  return out;
}

std::int64_t unix_seconds_now() {
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // A clock ten seconds before the epoch gives -10, which becomes 0.
  return std::max<std::int64_t>(since, 0);
}

std::string field_meta_text(const FieldMetaMap& meta) {
  // An empty map gives the text {} and not null.
  Json out = Json::object();
  for (const auto& [id, entry] : meta) out[id] = entry;
  return dump_json(out);
}

}  // namespace tess
