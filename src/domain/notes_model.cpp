// The notes-model records: the call statistics as JSON and the reading of the model's
// answer as a JSON object.
#include "domain/notes_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/json.hpp"

namespace tess {
namespace {

constexpr int kMaxDepth = 128;

// The shortest decimal that reads back as the same single-precision value, so 0.7 is written
// as 0.7 and not as its double widening.
Json float_json(const std::optional<float>& value) {
  // JSON has no notation for NaN or infinity, so those become null just like an absent value.
  if (!value || !std::isfinite(*value)) return nullptr;
  // For 0.7f the text is "0.7", which parses to the double 0.7; a plain cast would give about
  // 0.69999999.
  auto parsed = Json::parse(fmt::format("{}", *value), nullptr, false);
  return parsed.is_discarded() ? Json(static_cast<double>(*value)) : parsed;
}

}  // namespace

std::uint64_t whole_counter(double value) {
  // Written as a negated comparison so that NaN, which compares false with everything, also ends
  // here.
  if (!(value > 0)) return 0;
  // As a double the maximum rounds up to 2^64, so `>=` stops each value that the cast below could
  // not represent, where its result would be undefined.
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

std::string extract_json_object_text(std::string_view answer) {
  const auto open = answer.find('{');
  if (open == std::string_view::npos) return std::string(answer);
  const auto close = answer.rfind('}');
  // In "} {" the last brace precedes the first, and the unsigned length below would wrap.
  if (close == std::string_view::npos || close < open) return std::string(answer);
  return std::string(answer.substr(open, close - open + 1));
}

Json parse_answer_value(std::string_view answer) {
  const std::string text = extract_json_object_text(answer);
  int depth = 0;
  bool too_deep = false;
  Json value = Json::parse(
      text,
      [&](int d, Json::parse_event_t, Json&) {
        // The callback keeps every element and only records excessive nesting; the parse still
        // runs to its end.
        depth = std::max(depth, d);
        if (d > kMaxDepth) too_deep = true;
        return true;
      },
      false);
  // Too deep and malformed answers look the same to callers, so one `is_discarded` test covers
  // both.
  if (too_deep) return Json(Json::value_t::discarded);
  return value;
}

// Parsing alone is not enough: "[1]" has no braces, is parsed whole and yields an array, so it
// fails here. "[{"a":1}]" passes, because only the part between the braces is parsed.
bool answer_is_json_object(std::string_view answer) {
  Json value = parse_answer_value(answer);
  return !value.is_discarded() && value.is_object();
}

}  // namespace tess
