// What the notes engine and the note run both speak of: the notes tier, the token counts the
// model server measures, and the statistics record of one model call. Metadata only, never
// note text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app.hpp"

namespace tess {

// The notes tier: the small model (Lite) or the large one (Pro).
enum class NotesModel : std::uint8_t { Lite, Pro };

// Token counts measured by the model server: the transcript, and the prompt built around an
// empty transcript.
struct TokenCounts {
  std::uint64_t transcript = 0;
  std::uint64_t scaffold = 0;

  bool operator==(const TokenCounts&) const = default;
};

struct NoteGenStats {
  std::string stage;
  std::uint64_t prompt_n = 0;
  std::uint64_t cache_n = 0;
  std::uint64_t predicted_n = 0;
  std::uint64_t prompt_ms = 0;
  std::uint64_t predicted_ms = 0;
  std::uint64_t wall_ms = 0;
  std::optional<std::string> finish_reason;
  std::uint64_t reasoning_chars = 0;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<std::int64_t> seed;
  std::optional<std::string> response_format;  // "json_schema" or "json_object"
  bool retry = false;
  std::optional<bool> thinking;
  std::optional<std::vector<std::uint64_t>> goals_matched;  // key left out when absent
};

Json to_json(const NoteGenStats& stats);

// A server counter as a whole number: the fraction dropped, a negative or not-a-number value 0,
// a value past the range the maximum.
std::uint64_t whole_counter(double value);

// The text from the first "{" to the last "}", else the whole answer.
std::string extract_json_object_text(std::string_view answer);
// The answer's object text parsed as JSON; discarded when it does not parse or nests deeper
// than the reader allows.
Json parse_answer_value(std::string_view answer);
bool answer_is_json_object(std::string_view answer);

}  // namespace tess
