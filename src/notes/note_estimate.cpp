// How long a note will take on this machine: the notes server's rates measured on earlier
// requests, applied to the size of the prompt about to be sent.
#include <algorithm>
#include <variant>

#include "db/db.hpp"
#include "notes/note_run.hpp"
#include "util/json.hpp"

namespace tess {
namespace {

constexpr std::string_view kSpeedKey = "notes_server_speed";
// A request must evaluate or write at least this much to time a rate: the first tokens of a
// request carry its fixed costs.
constexpr std::uint64_t kFewestPromptTokens = 64;
constexpr std::uint64_t kFewestAnswerTokens = 16;
// The instructions around each chunk of a long session, in tokens.
constexpr std::uint64_t kExtractionInstructions = 300;
// English text runs about four bytes a token.
constexpr std::uint64_t kBytesPerToken = 4;

// The older measurement counts as much as the newest one, so one run on a busy machine moves
// the estimate halfway, not all the way.
double blend(double before, double now) {
  if (before <= 0) return now;
  if (now <= 0) return before;
  return (before + now) / 2;
}

bool is_extraction(const NoteGenStats& call) { return call.stage.starts_with("extract:"); }
bool is_note_call(const NoteGenStats& call) {
  return call.stage == "single" || call.stage == "synthesis" || call.stage == "revision" ||
         call.stage == "field";
}

}  // namespace

ServerSpeed blend_server_speed(std::optional<ServerSpeed> before,
                               std::span<const NoteGenStats> calls) {
  ServerSpeed out = before.value_or(ServerSpeed{});
  std::uint64_t prompt_n = 0, prompt_ms = 0, predicted_n = 0, predicted_ms = 0;
  std::uint64_t note_answer = 0, note_calls = 0, extract_answer = 0, extract_calls = 0;
  for (const auto& call : calls) {
    if (call.prompt_n >= kFewestPromptTokens && call.prompt_ms > 0) {
      prompt_n += call.prompt_n;
      prompt_ms += call.prompt_ms;
    }
    if (call.predicted_n >= kFewestAnswerTokens && call.predicted_ms > 0) {
      predicted_n += call.predicted_n;
      predicted_ms += call.predicted_ms;
    }
    if (is_note_call(call) && call.predicted_n > 0) {
      note_answer += call.predicted_n;
      ++note_calls;
    } else if (is_extraction(call) && call.predicted_n > 0) {
      extract_answer += call.predicted_n;
      ++extract_calls;
    }
  }
  const auto rate = [](std::uint64_t n, std::uint64_t ms) {
    return ms > 0 ? static_cast<double>(n) * 1000.0 / static_cast<double>(ms) : 0.0;
  };
  const auto mean = [](std::uint64_t total, std::uint64_t count) {
    return count > 0 ? static_cast<double>(total) / static_cast<double>(count) : 0.0;
  };
  out.prompt_tps = blend(out.prompt_tps, rate(prompt_n, prompt_ms));
  out.generation_tps = blend(out.generation_tps, rate(predicted_n, predicted_ms));
  out.note_answer_tokens = blend(out.note_answer_tokens, mean(note_answer, note_calls));
  out.extract_answer_tokens = blend(out.extract_answer_tokens, mean(extract_answer, extract_calls));
  return out;
}

std::optional<NoteEstimate> estimate_note_wait(const ServerSpeed& speed, const NotePrompt& prompt,
                                               const std::optional<TokenCounts>& counts,
                                               std::uint64_t held_tokens) {
  if (speed.prompt_tps <= 0 || speed.generation_tps <= 0) return std::nullopt;
  const std::uint64_t transcript =
      counts ? counts->transcript : kTokensPerWordEstimate * prompt.word_count;
  const std::uint64_t scaffold = counts ? counts->scaffold : 0;
  const auto note_answer = static_cast<std::uint64_t>(speed.note_answer_tokens);
  const auto facts = static_cast<std::uint64_t>(speed.extract_answer_tokens);
  NoteEstimate out;
  out.prompt_tokens = transcript + scaffold;
  out.answer_tokens = note_answer;
  if (std::holds_alternative<SinglePassRoute>(prompt.route)) {
    out.prompt_tokens -= std::min(held_tokens, out.prompt_tokens);
  }
  if (const auto* two = std::get_if<TwoPassRoute>(&prompt.route)) {
    if (two->cached_extractions) {
      // Only the synthesis runs, over the stored facts instead of the transcript.
      out.prompt_tokens = scaffold + two->cached_extractions->size() / kBytesPerToken;
    } else {
      // Each chunk comes with the extraction's instructions and up to three chunks' facts, and
      // its facts are written; the synthesis then reads every chunk's facts beside the scaffold.
      const std::uint64_t n = two->chunks.size();
      for (std::uint64_t i = 0; i < n; ++i) {
        out.prompt_tokens += kExtractionInstructions + std::min<std::uint64_t>(i, 3) * facts;
      }
      out.prompt_tokens += n * facts;
      out.answer_tokens += n * facts;
    }
  }
  out.seconds = static_cast<double>(out.prompt_tokens) / speed.prompt_tps +
                static_cast<double>(out.answer_tokens) / speed.generation_tps;
  return out;
}

std::optional<ServerSpeed> known_server_speed(AppHandle& app, AppDb& db) {
  auto state = llama_state(app);
  if (state) {
    if (auto speed = (*state)->measured_speed()) return speed;
  }
  auto stored = get_config_value(db, kSpeedKey);
  if (!stored || !*stored) return std::nullopt;
  const Json value = Json::parse(**stored, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  ServerSpeed speed;
  const auto number = [&](const char* key) {
    auto it = value.find(key);
    return it != value.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  speed.prompt_tps = number("prompt_tps");
  speed.generation_tps = number("generation_tps");
  speed.note_answer_tokens = number("note_answer_tokens");
  speed.extract_answer_tokens = number("extract_answer_tokens");
  if (state) (*state)->set_measured_speed(speed);
  return speed;
}

void remember_server_speed(AppHandle& app, AppDb& db, const ServerSpeed& speed) {
  if (auto state = llama_state(app)) (*state)->set_measured_speed(speed);
  Json value = Json::object();
  value["prompt_tps"] = speed.prompt_tps;
  value["generation_tps"] = speed.generation_tps;
  value["note_answer_tokens"] = speed.note_answer_tokens;
  value["extract_answer_tokens"] = speed.extract_answer_tokens;
  (void)set_config_value(db, kSpeedKey, dump_json(value));
}

}  // namespace tess
