// JSON writing of the note provenance records.
#include "notes/records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "util/json.hpp"

namespace tess {
namespace {

// The shortest decimal that reads back as the same single-precision value, so 0.7 is written
// as 0.7 and not as its double widening.
Json float_json(const std::optional<float>& value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  auto parsed = Json::parse(fmt::format("{}", *value), nullptr, false);
  return parsed.is_discarded() ? Json(static_cast<double>(*value)) : parsed;
}

}  // namespace

std::uint64_t whole_counter(double value) {
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(value);
}

Json to_json(const NoteGenStats& s) {
  Json out = Json::object();
  out["stage"] = s.stage;
  out["prompt_n"] = s.prompt_n;
  out["cache_n"] = s.cache_n;
  out["predicted_n"] = s.predicted_n;
  out["prompt_ms"] = s.prompt_ms;
  out["predicted_ms"] = s.predicted_ms;
  out["wall_ms"] = s.wall_ms;
  out["finish_reason"] = optional_json(s.finish_reason);
  out["reasoning_chars"] = s.reasoning_chars;
  out["max_tokens"] = optional_json(s.max_tokens);
  out["temperature"] = float_json(s.temperature);
  out["seed"] = optional_json(s.seed);
  out["response_format"] = optional_json(s.response_format);
  out["retry"] = s.retry;
  out["thinking"] = optional_json(s.thinking);
  if (s.goals_matched) out["goals_matched"] = *s.goals_matched;
  return out;
}

Json to_json(const NotePipelineMeta& m) {
  Json out = Json::object();
  out["prompt_version"] = m.prompt_version;
  out["pipeline"] = m.pipeline;
  out["tier"] = m.tier;
  out["route"] = m.route;
  out["word_count"] = m.word_count;
  if (m.token_counts) {
    out["token_counts"] =
        Json{{"transcript", m.token_counts->transcript}, {"scaffold", m.token_counts->scaffold}};
  } else {
    out["token_counts"] = nullptr;
  }
  out["routing"] = m.routing;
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
  return std::max<std::int64_t>(since, 0);
}

std::string field_meta_text(const FieldMetaMap& meta) {
  Json out = Json::object();
  for (const auto& [id, entry] : meta) out[id] = entry;
  return dump_json(out);
}

}  // namespace tess
