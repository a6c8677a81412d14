// The two clean-up filters between whisper's segments and a transcript: stock phrases that
// speech models emit over silence, and consecutive repeats of one segment (decoder loops).
// Lower-casing is Unicode's simple mapping from the one UTF-8 module, which already reads the C
// library's Unicode tables: a text in any script is keyed alike in either case, and no table of
// our own has to be kept.
#include <algorithm>
#include <array>
#include <cmath>

#include "lib/log.hpp"
#include "transcription/transcription.hpp"
#include "util/trim.hpp"
#include "util/utf8.hpp"
#include "util/util.hpp"

namespace tess {
namespace {

bool is_ascii_punctuation(unsigned char c) {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
         (c >= 123 && c <= 126);
}

// What the models write for sound that is not speech.
constexpr std::array<std::string_view, 4> kMarkers = {
    "[music]", "[silence]", "(silence)", "[blank_audio]",
};

// What they make up over silence or noise, and what people also say.
constexpr std::array<std::string_view, 18> kPhrases = {
    "uh",
    "um",
    "bye",
    "you",
    "the",
    "thanks",
    "goodbye",
    "thank you",
    "subscribe",
    "see you later",
    "please subscribe",
    "thank you so much",
    "see you next time",
    "like and subscribe",
    "thanks for watching",
    "thanks for watching!",
    "thank you for watching",
    "subscribe to my channel",
};

// The normalised text, or the trimmed and lower-cased one before the punctuation went, is one
// of `list`.
template <std::size_t N>
bool matches_one_of(std::string_view text, std::string_view normalised,
                    const std::array<std::string_view, N>& list) {
  const std::string lowered = unicode_lowercase(trim_whitespace(text));
  for (std::string_view entry : list) {
    if (normalised == entry || lowered == entry) return true;
  }
  return false;
}

constexpr std::int64_t kSamplesPerCs = 160;  // 16 kHz

// The samples under a segment's own times; none when its times lie outside the stretch.
std::span<const float> samples_under(const TimedSegment& segment, std::span<const float> samples,
                                     std::int64_t offset_cs) {
  const auto size = static_cast<std::int64_t>(samples.size());
  const auto from =
      std::clamp((segment.start_cs - offset_cs) * kSamplesPerCs, std::int64_t{0}, size);
  const auto to = std::clamp((segment.end_cs - offset_cs) * kSamplesPerCs, from, size);
  return samples.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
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
  return unicode_lowercase(trim_whitespace(t));
}

bool is_non_speech(std::string_view text) {
  const std::string normalised = normalised_segment_text(text);
  return normalised.empty() || matches_one_of(text, normalised, kMarkers);
}

bool is_hallucination(std::string_view text) {
  return is_non_speech(text) || matches_one_of(text, normalised_segment_text(text), kPhrases);
}

float loudest_window_rms(std::span<const float> samples) {
  constexpr std::size_t kWindow = 8000;
  float loudest = 0.0f;
  for (std::size_t start = 0; start < samples.size(); start += kWindow) {
    const auto window = samples.subspan(start, std::min(kWindow, samples.size() - start));
    double sum = 0.0;
    for (float s : window) sum += static_cast<double>(s) * s;
    loudest = std::max(loudest, static_cast<float>(std::sqrt(sum / window.size())));
  }
  return loudest;
}

std::vector<bool> hallucinated_segments(std::span<const TimedSegment> segments,
                                        std::span<const float> samples, std::int64_t offset_cs) {
  std::vector<bool> dropped(segments.size(), false);
  bool other_speech = false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string& text = segments[i].text;
    if (is_non_speech(text)) {
      dropped[i] = true;
    } else if (!is_hallucination(text)) {
      other_speech = true;
    }
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (dropped[i] || !is_hallucination(segments[i].text)) continue;
    dropped[i] = !other_speech ||
                 loudest_window_rms(samples_under(segments[i], samples, offset_cs)) < kSilenceRms;
  }
  return dropped;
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
