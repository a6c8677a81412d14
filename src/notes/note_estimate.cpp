// How long a note will take on this machine: the notes server's rates measured on earlier
// requests, applied to the size of the prompt about to be sent.
#include <algorithm>
#include <cmath>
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

namespace {
// What a note's answer runs to before this machine has written one.
constexpr double kTypicalNoteAnswerTokens = 400;
// The pace of an answer is taken once this many pieces came after its first one, over at least
// this long: a burst of pieces delivered together says nothing of the pace.
constexpr std::uint64_t kFewestPacedTokens = 16;
constexpr double kFewestPacedSeconds = 0.5;
// An answer this far past its usual length may run on to its cap.
constexpr double kLongAnswerFactor = 1.15;
// A new measurement is said when it moves the wait by more than this share, and a few seconds.
constexpr double kResayShare = 0.2;
constexpr double kResaySeconds = 2.0;
}  // namespace

WaitTeller::WaitTeller(std::optional<ServerSpeed> speed, std::uint32_t answer_cap, Say say,
                       Clock clock)
    : say_(std::move(say)), clock_(std::move(clock)), cap_(answer_cap) {
  expected_answer_ = speed && speed->note_answer_tokens > 0 ? speed->note_answer_tokens
                                                             : kTypicalNoteAnswerTokens;
  if (cap_ > 0) expected_answer_ = std::min<double>(expected_answer_, cap_);
  rate_ = speed ? speed->generation_tps : 0;
}

std::chrono::steady_clock::time_point WaitTeller::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void WaitTeller::say(double seconds, std::uint64_t answer_tokens, std::string_view reason) {
  seconds = std::max(0.0, seconds);
  last_ = std::pair{seconds, now()};
  said_this_attempt_ = true;
  if (say_) say_({seconds, answer_tokens, reason});
}

void WaitTeller::start(const NoteEstimate& estimate) {
  say(estimate.seconds, estimate.answer_tokens, "start");
}

void WaitTeller::attempt(int number) {
  tokens_ = 0;
  first_token_.reset();
  said_this_attempt_ = false;
  said_long_ = false;
  // The retry sends the same prompt, which the server still holds: its wait is the answer.
  if (number > 0 && rate_ > 0) {
    say(expected_answer_ / rate_, static_cast<std::uint64_t>(expected_answer_), "retry");
  }
}

void WaitTeller::token() {
  ++tokens_;
  const auto at = now();
  if (!first_token_) {
    first_token_ = at;
    return;
  }
  if (tokens_ <= kFewestPacedTokens) return;
  const double since = std::chrono::duration<double>(at - *first_token_).count();
  if (since < kFewestPacedSeconds) return;
  rate_ = static_cast<double>(tokens_ - 1) / since;
  const bool long_answer =
      static_cast<double>(tokens_) > expected_answer_ * kLongAnswerFactor && cap_ > tokens_;
  const double target = long_answer ? static_cast<double>(cap_) : expected_answer_;
  const double left = std::max(0.0, target - static_cast<double>(tokens_)) / rate_;
  const auto remaining = static_cast<std::uint64_t>(std::max(0.0, target - tokens_));
  if (long_answer && !said_long_) {
    said_long_ = true;
    return say(left, remaining, "long");
  }
  if (!said_this_attempt_) return say(left, remaining, "writing");
  const double told = last_->first - std::chrono::duration<double>(at - last_->second).count();
  const double off = std::abs(left - told);
  if (off > kResaySeconds && off > kResayShare * std::max(left, std::max(told, 0.0))) {
    say(left, remaining, long_answer ? "long" : "writing");
  }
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
