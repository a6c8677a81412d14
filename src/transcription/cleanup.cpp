// The two clean-up filters between whisper's segments and a transcript: stock phrases that
// speech models emit over silence, and consecutive repeats of one segment (decoder loops).
// Lower-casing is Unicode's simple mapping from the one UTF-8 module, which already reads the C
// library's Unicode tables: a text in any script is keyed alike in either case, and no table of
// our own has to be kept.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <optional>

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

namespace tess {
namespace {

// Where the repeats of one run stand in a decoded stretch, and the stretch of audio they cover.
struct RepeatRun {
  std::size_t first = 0;  // the first repeat
  std::size_t last = 0;   // the last one (inclusive)
  std::int64_t from_cs = 0;
  std::int64_t to_cs = 0;
  // The words the repeats repeat.
  std::string words;
};

std::span<const float> samples_between(std::int64_t from_cs, std::int64_t to_cs,
                                       std::span<const float> samples, std::int64_t offset_cs) {
  return samples_under(TimedSegment{from_cs, to_cs, {}}, samples, offset_cs);
}

// The runs of segments that repeat the segment before them word for word (made-up segments
// skipped), each with its stretch: from the end of the line repeated to the start of the next
// different segment, or to the end of the audio when the repeats run to it. `prior_words`: the
// words of the segment just before the stretch, which its first segment may repeat.
std::vector<RepeatRun> repeat_runs(std::span<const TimedSegment> segments,
                                   const std::vector<bool>& hallucinated,
                                   std::optional<TimedSegment> prior, std::int64_t audio_end_cs) {
  std::vector<RepeatRun> runs;
  std::optional<std::string> last_words;
  std::int64_t last_end = 0;
  if (prior) {
    last_words = segment_words(prior->text);
    last_end = prior->end_cs;
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (hallucinated[i]) continue;
    std::string words = segment_words(segments[i].text);
    const bool repeat = last_words && !words.empty() && *last_words == words;
    if (repeat) {
      if (!runs.empty() && runs.back().last + 1 <= i && runs.back().words == words &&
          runs.back().to_cs < 0) {
        runs.back().last = i;
      } else {
        runs.push_back({i, i, std::min(last_end, segments[i].start_cs), -1, words});
      }
    } else {
      if (!runs.empty() && runs.back().to_cs < 0) {
        runs.back().to_cs = std::max(segments[i].start_cs, runs.back().from_cs);
      }
      last_words = std::move(words);
      last_end = segments[i].end_cs;
    }
  }
  if (!runs.empty() && runs.back().to_cs < 0) {
    runs.back().to_cs = std::max(audio_end_cs, segments[runs.back().last].end_cs);
  }
  return runs;
}

// The segments of `decoded` that the two filters keep, in order.
DecodeResult filtered(DecodeResult& decoded, const std::vector<bool>& hallucinated,
                      std::size_t from, std::size_t to, DelooperState& loop) {
  DecodeResult kept;
  for (std::size_t i = from; i < to; ++i) {
    if (hallucinated[i] || !delooper(loop, decoded.segments[i].text)) continue;
    kept.segments.push_back(std::move(decoded.segments[i]));
    kept.token_pieces.push_back(i < decoded.token_pieces.size() ? std::move(decoded.token_pieces[i])
                                                                : std::vector<TimedSegment>{});
    kept.speaker_turn_next.push_back(i < decoded.speaker_turn_next.size() &&
                                     decoded.speaker_turn_next[i]);
  }
  return kept;
}

void append(DecodeResult& to, DecodeResult&& from) {
  for (std::size_t i = 0; i < from.segments.size(); ++i) {
    to.segments.push_back(std::move(from.segments[i]));
    to.token_pieces.push_back(std::move(from.token_pieces[i]));
    to.speaker_turn_next.push_back(from.speaker_turn_next[i]);
  }
}

void append_marker(DecodeResult& to, std::int64_t from_cs, std::int64_t to_cs) {
  to.segments.push_back({from_cs, to_cs, inaudible_marker(from_cs, to_cs)});
  to.token_pieces.emplace_back();
  to.speaker_turn_next.push_back(false);
}

// A decode again of one run's stretch: what it gives when it transcribes the stretch (text, and
// no repeat of the line before or within), else nothing but what it gave before it repeated
// itself and the time where that happened.
struct Attempt {
  std::optional<DecodeResult> clean;
  DecodeResult before_repeat;
  std::int64_t repeat_from_cs = 0;
};

Attempt try_stretch(const StretchDecoder& redecode, const RepeatRun& run, const TimedSegment& prior,
                    std::span<const float> samples, std::int64_t offset_cs, bool fall_back) {
  Attempt attempt;
  attempt.repeat_from_cs = run.from_cs;
  auto decoded = redecode(run.from_cs, run.to_cs, fall_back);
  if (!decoded) return attempt;
  const auto stretch = samples_between(run.from_cs, run.to_cs, samples, offset_cs);
  const auto hallucinated = hallucinated_segments(decoded->segments, stretch, run.from_cs);
  const auto runs = repeat_runs(decoded->segments, hallucinated, prior, run.to_cs);
  DelooperState loop;
  auto kept = filtered(*decoded, hallucinated, 0,
                       runs.empty() ? decoded->segments.size() : runs.front().first, loop);
  delooper_finish(loop);
  // Only words count as a transcription: a stretch of noise comes back as symbols ("♪♪").
  DecodeResult worded;
  for (std::size_t i = 0; i < kept.segments.size(); ++i) {
    const std::string& text = kept.segments[i].text;
    if (std::none_of(text.begin(), text.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
      continue;
    }
    worded.segments.push_back(std::move(kept.segments[i]));
    worded.token_pieces.push_back(std::move(kept.token_pieces[i]));
    worded.speaker_turn_next.push_back(kept.speaker_turn_next[i]);
  }
  if (runs.empty()) {
    if (!worded.segments.empty()) attempt.clean = std::move(worded);
    return attempt;
  }
  attempt.before_repeat = std::move(worded);
  attempt.repeat_from_cs = runs.front().from_cs;
  return attempt;
}

}  // namespace

std::string segment_words(std::string_view text) {
  const std::string lowered = unicode_lowercase(text);
  std::string words;
  bool blank = true;
  for (const char c : lowered) {
    const auto u = static_cast<unsigned char>(c);
    const bool separator = std::isspace(u) || (is_ascii_punctuation(u) && c != '\'');
    if (separator) {
      blank = true;
      continue;
    }
    if (blank && !words.empty()) words += ' ';
    blank = false;
    words += c;
  }
  return words;
}

std::string inaudible_marker(std::int64_t from_cs, std::int64_t to_cs) {
  const auto clock = [](std::int64_t cs) {
    const std::int64_t s = std::max<std::int64_t>(cs, 0) / 100;
    return fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  };
  return fmt::format("[inaudible {}\u2013{}]", clock(from_cs), clock(to_cs));
}

DecodeResult settled_segments(DecodeResult decoded, std::span<const float> samples,
                              std::int64_t offset_cs, const StretchDecoder& redecode) {
  const auto hallucinated = hallucinated_segments(decoded.segments, samples, offset_cs);
  const std::int64_t audio_end =
      offset_cs + static_cast<std::int64_t>(samples.size()) / kSamplesPerCs;
  const auto runs = repeat_runs(decoded.segments, hallucinated, std::nullopt, audio_end);
  DecodeResult kept;
  kept.raw_segments = decoded.raw_segments;
  kept.speaker_turn_first = decoded.speaker_turn_first;
  DelooperState loop;
  std::size_t at = 0;
  for (const RepeatRun& run : runs) {
    // The line repeated: the last segment kept before the run (the run's first repeat always
    // follows one).
    append(kept, filtered(decoded, hallucinated, at, run.first, loop));
    at = run.last + 1;
    // Segments inside the stretch that the run does not cover (made-up ones) go with it.
    while (at < decoded.segments.size() && hallucinated[at] &&
           decoded.segments[at].start_cs < run.to_cs) {
      ++at;
    }
    const std::optional<TimedSegment> prior =
        kept.segments.empty() ? std::nullopt : std::optional(kept.segments.back());
    const auto stretch = samples_between(run.from_cs, run.to_cs, samples, offset_cs);
    const bool silent = loudest_window_rms(stretch) < kSilenceRms;
    std::optional<DecodeResult> clean;
    Attempt last;
    if (prior && !silent && redecode) {
      for (const bool fall_back : {false, true}) {
        last = try_stretch(redecode, run, *prior, samples, offset_cs, fall_back);
        if (last.clean) break;
      }
      clean = std::move(last.clean);
    }
    const bool lone = run.first == run.last;
    if (clean) {
      log::warn(kTranscriptionLog,
                "Transcript de-looper: {} repeat(s) of a {}-char segment decoded again ({} "
                "segment(s))",
                run.last - run.first + 1, char_count(run.words), clean->segments.size());
      append(kept, std::move(*clean));
      // The decode again continues from what it gave: the de-looper starts over after it.
      delooper_finish(loop);
      continue;
    }
    // Repeats over silence were made up: nothing under them to transcribe or to mark.
    if (silent) continue;
    if (!prior || !redecode || lone) {
      // One repeat that a decode without the carried text does not replace, a line most likely
      // said twice: the filters' verdict stands.
      append(kept, filtered(decoded, hallucinated, run.first, run.last + 1, loop));
      continue;
    }
    log::warn(kTranscriptionLog,
              "Transcript de-looper: {} repeat(s) of a {}-char segment could not be decoded "
              "again; the stretch is marked",
              run.last - run.first + 1, char_count(run.words));
    const std::int64_t gap_from = last.repeat_from_cs;
    append(kept, std::move(last.before_repeat));
    append_marker(kept, gap_from, run.to_cs);
    delooper_finish(loop);
  }
  append(kept, filtered(decoded, hallucinated, at, decoded.segments.size(), loop));
  delooper_finish(loop);
  return kept;
}

}  // namespace tess
