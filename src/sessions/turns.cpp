/*
 * Converts transcript turns between structs, JSON and flat text with one line per turn. JSON keeps
 * the speaker and the times, while flat text drops the times and marks a speaker only by a "label:
 * " prefix. Turns that go through flat text and back can therefore lose detail, which is why the
 * JSON is worth storing beside it.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sessions/internal.hpp"
#include "sessions/sessions.hpp"
#include "util/json.hpp"

namespace tess {
namespace {

// A missing key and an explicit null both give an empty optional; a value that does not convert is
// an error.
std::expected<std::optional<std::int64_t>, std::string> optional_int(const Json& object,
                                                                     std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::int64_t>{};
  auto value = ArgConvert<std::int64_t>::from(*it);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::int64_t>(*value);
}

}  // namespace

Json turn_to_json(const TranscriptTurn& turn) {
  Json out = Json::object();
  // The speaker key is written even when there is none, as null, whereas absent times are left
  // out. turn_from_json accepts both ways.
  out["speaker"] = turn.speaker ? Json(*turn.speaker) : Json(nullptr);
  out["text"] = turn.text;
  if (turn.start_cs) out["start_cs"] = *turn.start_cs;
  if (turn.end_cs) out["end_cs"] = *turn.end_cs;
  return out;
}

Json turns_to_json(std::span<const TranscriptTurn> turns) {
  Json out = Json::array();
  for (const auto& turn : turns) out.push_back(turn_to_json(turn));
  return out;
}

std::string turns_json_text(std::span<const TranscriptTurn> turns) {
  // Replacing malformed UTF-8 keeps the writer from failing on a text that came in broken.
  return dump_json(turns_to_json(turns));
}

// Only `text` is required, and it may be empty. Unknown keys are ignored, and the first problem
// found is the one reported. The two times are not compared with each other.
std::expected<TranscriptTurn, std::string> turn_from_json(const Json& value) {
  if (!value.is_object())
    return std::unexpected(describe_type_mismatch(value, "struct TranscriptTurn"));
  TranscriptTurn turn;
  auto text = value.find("text");
  if (text == value.end()) return std::unexpected(std::string("missing field `text`"));
  if (!text->is_string()) return std::unexpected(describe_type_mismatch(*text, "a string"));
  turn.text = text->get<std::string>();
  if (auto speaker = value.find("speaker"); speaker != value.end() && !speaker->is_null()) {
    if (!speaker->is_string()) return std::unexpected(describe_type_mismatch(*speaker, "a string"));
    turn.speaker = speaker->get<std::string>();
  }
  auto start = optional_int(value, "start_cs");
  if (!start) return std::unexpected(start.error());
  auto end = optional_int(value, "end_cs");
  if (!end) return std::unexpected(end.error());
  turn.start_cs = *start;
  turn.end_cs = *end;
  return turn;
}

std::expected<std::vector<TranscriptTurn>, std::string> turns_from_json(const Json& value) {
  return ArgConvert<std::vector<TranscriptTurn>>::from(value);
}

std::optional<std::vector<TranscriptTurn>> parse_stored_turns(std::string_view text) {
  // With exceptions off, broken JSON comes back as a discarded value, which must be tested before
  // use.
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  auto turns = turns_from_json(parsed);
  if (!turns) return std::nullopt;
  return std::move(*turns);
}

std::vector<TranscriptTurn> parse_transcript_turns(std::string_view text) {
  std::vector<TranscriptTurn> turns;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t newline = text.find('\n', pos);
    bool last = newline == std::string_view::npos;
    std::string_view line = text.substr(pos, last ? std::string_view::npos : newline - pos);
    // A carriage return goes with its line feed; one at the very end of the text stays.
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    // size() + 1 ends the loop after the last line. Plain size() would still pass the loop test
    // and repeat without end.
    pos = last ? text.size() + 1 : newline + 1;
    if (sessions_detail::is_blank(line)) continue;

    TranscriptTurn turn;
    // Only the first ": " is tried. If the part before it is not a generic speaker label, the
    // whole line stays as text, so ordinary sentences with a colon are not cut. The + 2 skips the
    // colon and its space.
    std::size_t colon = line.find(": ");
    if (colon != std::string_view::npos && is_generic_speaker_label(line.substr(0, colon))) {
      turn.speaker = std::string(trim_whitespace(line.substr(0, colon)));
      turn.text = std::string(line.substr(colon + 2));
    } else {
      turn.text = std::string(line);
    }
    turns.push_back(std::move(turn));
  }
  return turns;
}

std::vector<std::string> format_turn_lines(std::span<const TranscriptTurn> turns) {
  std::vector<std::string> lines;
  lines.reserve(turns.size());
  for (const auto& turn : turns) {
    // An empty speaker is treated like none, so no line starts with a bare ": ".
    if (turn.speaker && !turn.speaker->empty()) {
      lines.push_back(fmt::format("{}: {}", *turn.speaker, turn.text));
    } else {
      lines.push_back(turn.text);
    }
  }
  return lines;
}

// Newlines stand between turns, with none after the last. A line break inside a turn's text is
// kept, so parse_transcript_turns would split that turn.
std::string flat_transcript(std::span<const TranscriptTurn> turns) {
  return fmt::format("{}", fmt::join(format_turn_lines(turns), "\n"));
}

}  // namespace tess
