// The two clean-up filters between whisper's segments and a transcript: stock phrases that
// speech models emit over silence, and consecutive repeats of one segment (decoder loops).
#include <array>

#include "lib/log.hpp"
#include "transcription/transcription.hpp"
#include "util/trim.hpp"
#include "util/util.hpp"

namespace tess {
namespace {

bool is_ascii_punctuation(unsigned char c) {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
         (c >= 123 && c <= 126);
}

// The phrase list is ASCII, so lower-casing ASCII letters decides every match; other letters
// only matter for the de-looper's key, where both sides are treated alike.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

constexpr std::array<std::string_view, 22> kPhrases = {
    "uh",
    "um",
    "bye",
    "you",
    "the",
    "thanks",
    "goodbye",
    "[music]",
    "thank you",
    "subscribe",
    "[silence]",
    "(silence)",
    "see you later",
    "[blank_audio]",
    "please subscribe",
    "thank you so much",
    "see you next time",
    "like and subscribe",
    "thanks for watching",
    "thanks for watching!",
    "thank you for watching",
    "subscribe to my channel",
};

bool is_stock_phrase(std::string_view text) {
  for (std::string_view phrase : kPhrases) {
    if (text == phrase) return true;
  }
  return false;
}

void report_suppressed(DelooperState& state) {
  if (state.suppressed == 0) return;
  log::warn(kTranscriptionLog, "Transcript de-looper: suppressed {} repeats of a {}-char segment",
            state.suppressed, state.last_key ? char_count(*state.last_key) : 0);
  state.suppressed = 0;
}

}  // namespace

std::string normalised_segment_text(std::string_view text) {
  std::string_view t = trim_whitespace(text);
  while (!t.empty() && is_ascii_punctuation(static_cast<unsigned char>(t.back()))) {
    t.remove_suffix(1);
  }
  return lower_ascii(trim_whitespace(t));
}

bool is_hallucination(std::string_view text) {
  const std::string normalised = normalised_segment_text(text);
  if (normalised.empty()) return true;
  return is_stock_phrase(normalised) || is_stock_phrase(lower_ascii(trim_whitespace(text)));
}

bool delooper(DelooperState& state, std::string_view text) {
  std::string key = normalised_segment_text(text);
  if (state.last_key && *state.last_key == key) {
    ++state.run_length;
    if (char_count(key) < 35) return false;
    if (state.run_length < 3) return true;
    ++state.suppressed;
    return false;
  }
  report_suppressed(state);
  state.last_key = std::move(key);
  state.run_length = 1;
  return true;
}

void delooper_finish(DelooperState& state) {
  report_suppressed(state);
  state = DelooperState{};
}

}  // namespace tess
