// The whisper.cpp calls behind transcription: model load, chunk decode, voice activity.
#include <fmt/format.h>
#include <whisper.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "util/cpu.hpp"
#include "lib/log.hpp"
#include "transcription/transcription.hpp"
#include "util/trim.hpp"
#include "util/utf8.hpp"
#include "util/util.hpp"

namespace tess {

// unique_ptr calls this only for a non-null pointer, so a moved-from WhisperModel frees nothing
// and each context is freed once, by its last owner.
void WhisperModel::Free::operator()(whisper_context* ctx) const {
  whisper_free(ctx);
}
void SileroVad::Free::operator()(whisper_vad_context* ctx) const {
  whisper_vad_free(ctx);
}

namespace {

constexpr std::string_view kLogTarget = "app_lib::transcription";

// The inference state is separate from the model context, so decode_samples owns one per call and
// this frees it on every return path, failures included.
struct StateFree {
  void operator()(whisper_state* state) const { whisper_free_state(state); }
};
struct SegmentsFree {
  void operator()(whisper_vad_segments* segments) const { whisper_vad_free_segments(segments); }
};

// whisper.cpp tells why it could not do something only in its log. The last error line it
// wrote on a thread is kept there, so a failure can be reported in whisper's own words; every
// line still goes to standard error as whisper.cpp's own logger writes it.
thread_local std::string t_last_whisper_error;

// Runs on whichever thread logs, and each error line replaces the one before it on that thread.
// The text keeps its line break here; whisper_state_error trims it later.
void whisper_log_line(ggml_log_level level, const char* text, void* /*user_data*/) {
  if (text == nullptr) return;
  if (level == GGML_LOG_LEVEL_ERROR) t_last_whisper_error = text;
  std::fputs(text, stderr);
}

// The log callback is global to whisper.cpp while decodes may start on several threads at once,
// hence the one-time installation.
void capture_whisper_errors() {
  static std::once_flag installed;
  std::call_once(installed, [] { whisper_log_set(whisper_log_line, nullptr); });
}

// Model tokens can end in the middle of a multi-byte character, so the text is made valid UTF-8
// before it is kept. Null gives an empty string, which the callers treat as blank.
std::string text_or_empty(const char* text) {
  return text ? utf8_lossy(text) : std::string();
}

// Parameters not set here keep whisper.cpp's greedy defaults, among them the step by which the
// fall-back raises the temperature.
whisper_full_params chunk_params(const DecodeOptions& options) {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.greedy.best_of = 1;
  p.n_threads = options.n_threads > 0 ? options.n_threads : default_decode_threads();
  p.language = "en";
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.no_speech_thold = 0.85f;
  p.suppress_blank = true;
  p.suppress_nst = true;
  p.token_timestamps = options.token_timing;
  p.tdrz_enable = options.tdrz;
  p.vad = false;
  // With no room for past text tokens, no window is prompted with what was decoded before it.
  if (!options.carry_text) p.n_max_text_ctx = 0;
  p.temperature = options.temperature;
  // whisper.cpp wraps segments at max_len only while token timestamps are on, so short_segments
  // takes effect only together with token_timing.
  if (options.short_segments) {
    p.max_len = 60;
    p.split_on_word = true;
  }
  return p;
}

// The run's callbacks reach the caller's functions through this.
struct RunHooks {
  // Borrowed: the options belong to the caller of decode_samples and need to last only until the
  // run returns.
  const DecodeOptions* options;
};

// The new segments are the last n_new of the state's list: with 7 in total and 2 new, indices 5
// and 6 are reported. Their text is passed on untrimmed, blank segments included. Installed only
// when on_segment is set, since calling an empty std::function throws.
void on_new_segments(whisper_context*, whisper_state* state, int n_new, void* user) {
  const auto* hooks = static_cast<RunHooks*>(user);
  const int total = whisper_full_n_segments_from_state(state);
  for (int i = std::max(0, total - n_new); i < total; ++i) {
    const char* text = whisper_full_get_segment_text_from_state(state, i);
    if (text != nullptr) hooks->options->on_segment(text);
  }
}

void on_progress(whisper_context*, whisper_state*, int progress, void* user) {
  static_cast<RunHooks*>(user)->options->on_progress(progress);
}

whisper_vad_params detection_params() {
  whisper_vad_params p = whisper_vad_default_params();
  p.threshold = 0.5f;
  p.min_speech_duration_ms = 120;
  p.min_silence_duration_ms = 100;
  // No upper limit, so a long uninterrupted stretch of speech is not split for its length.
  p.max_speech_duration_s = std::numeric_limits<float>::max();
  p.speech_pad_ms = 120;
  p.samples_overlap = 0.1f;
  return p;
}

// Special and timestamp tokens ("[_BEG_]", "<|endoftext|>", "[_TT_150]") are not speech.
bool is_special_token(std::string_view text) {
  // Only the prefix counts: "[_TT_150]" is left out, while "[Music]" does not match and stays
  // among the token pieces.
  return text.size() >= 2 && (text.starts_with("[_") || text.starts_with("<|"));
}

}  // namespace

// Loads the model without an inference state; decode_samples creates one for each run. gpu_device
// matters only when use_gpu is set.
std::expected<WhisperModel, std::string> WhisperModel::load(const std::filesystem::path& path,
                                                            bool use_gpu, int gpu_device) {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = use_gpu;
  params.gpu_device = gpu_device;
  params.flash_attn = false;
  // A name that is not UTF-8 is handed over as empty, which whisper.cpp refuses.
  const std::string name = is_valid_utf8(path.string()) ? path.string() : std::string();
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(name.c_str(), params);
  if (!ctx) return std::unexpected(fmt::format("whisper.cpp could not read {}", name));
  return WhisperModel(ctx);
}

// A log of nothing but whitespace counts as no reason: "\n" gives kNoWhisperState.
std::string whisper_state_error(std::string_view logged) {
  const std::string_view reason = trim_whitespace(logged);
  return reason.empty() ? std::string(kNoWhisperState) : utf8_lossy(reason);
}

// An empty speaker_turn_next means no segment has been kept yet. For kept A, blank with a turn,
// kept B, the flag lands on A. A false turn returns early, so it cannot clear a mark already set.
void keep_blank_speaker_turn(DecodeResult& result, bool turn) {
  if (!turn) return;
  if (result.speaker_turn_next.empty()) {
    result.speaker_turn_first = true;
  } else {
    result.speaker_turn_next.back() = true;
  }
}

// Measured anew at each call, so two decodes may get different counts. The log line appears only
// when the count falls below the budget.
int default_decode_threads() {
  const EngineThreads choice = engine_threads_now();
  if (choice.threads < choice.budget) {
    log::info(kTranscriptionLog, "Engine threads: {} of {}, other programs keep {:.1f} processors busy",
              choice.threads, choice.budget, choice.others_busy);
  }
  return choice.threads;
}

std::expected<DecodeResult, std::string> decode_samples(const WhisperModel& model,
                                                        std::span<const float> samples,
                                                        std::uint64_t offset_cs,
                                                        const DecodeOptions& options) {
  capture_whisper_errors();
  // The kept error line outlives a decode on the same thread; without this, an old message could
  // be reported as the reason for a new failure.
  t_last_whisper_error.clear();
  std::unique_ptr<whisper_state, StateFree> state(whisper_init_state(model.context()));
  if (!state) {
    if (options.state_failed != nullptr) {
      *options.state_failed = trim_whitespace(t_last_whisper_error).empty()
                                  ? StateFailure::NoReasonLogged
                                  : StateFailure::ReasonLogged;
    }
    return std::unexpected(whisper_state_error(t_last_whisper_error));
  }
  whisper_full_params params = chunk_params(options);
  // whisper.cpp gets raw pointers to this and to `stop` below, so both must stay in scope until
  // whisper_full_with_state returns.
  RunHooks hooks{&options};
  if (options.on_segment) {
    params.new_segment_callback = on_new_segments;
    params.new_segment_callback_user_data = &hooks;
  }
  if (options.on_progress) {
    params.progress_callback = on_progress;
    params.progress_callback_user_data = &hooks;
  }
  // The abort callback needs a non-const pointer and the options are const, hence the local copy,
  // which shares the same stop state.
  std::stop_token stop = options.stop;
  if (stop.stop_possible()) {
    params.abort_callback = [](void* user) {
      return static_cast<std::stop_token*>(user)->stop_requested();
    };
    params.abort_callback_user_data = &stop;
  }
  // The sample count is passed as an int, which limits one run to about 37 hours at 16 kHz.
  if (whisper_full_with_state(model.context(), state.get(), params, samples.data(),
                              static_cast<int>(samples.size())) != 0) {
    // An aborted run also returns non-zero, so the stop is checked first to tell it from a real
    // decode failure.
    if (stop.stop_requested()) return std::unexpected(std::string(kDecodeStopped));
    return std::unexpected("whisper decode failed");
  }
  // A stop may also be requested as the run finishes without an error. The result is then
  // discarded, so the caller gets kDecodeStopped.
  if (stop.stop_requested()) return std::unexpected(std::string(kDecodeStopped));
  // whisper's times are centiseconds from the first sample given: with an offset of 500, a segment
  // at 120 is stored at 620.
  const auto offset = static_cast<std::int64_t>(offset_cs);
  DecodeResult result;
  const int n_segments = whisper_full_n_segments_from_state(state.get());
  result.raw_segments = static_cast<std::size_t>(std::max(0, n_segments));
  for (int i = 0; i < n_segments; ++i) {
    const std::string text =
        text_or_empty(whisper_full_get_segment_text_from_state(state.get(), i));
    const std::string_view trimmed = trim_whitespace(text);
    if (trimmed.empty()) {
      keep_blank_speaker_turn(result,
                              whisper_full_get_segment_speaker_turn_next_from_state(state.get(), i));
      continue;
    }
    std::vector<TimedSegment> pieces;
    if (options.token_timing) {
      const int n_tokens = whisper_full_n_tokens_from_state(state.get(), i);
      for (int j = 0; j < n_tokens; ++j) {
        std::string token = text_or_empty(
            whisper_full_get_token_text_from_state(model.context(), state.get(), i, j));
        if (is_special_token(token)) continue;
        const whisper_token_data data = whisper_full_get_token_data_from_state(state.get(), i, j);
        pieces.push_back({data.t0 + offset, data.t1 + offset, std::move(token)});
      }
    }
    result.segments.push_back({whisper_full_get_segment_t0_from_state(state.get(), i) + offset,
                               whisper_full_get_segment_t1_from_state(state.get(), i) + offset,
                               std::string(trimmed)});
    // Pushed even when empty: segments, token_pieces and speaker_turn_next must stay the same
    // length, because one index addresses all three.
    result.token_pieces.push_back(std::move(pieces));
    result.speaker_turn_next.push_back(
        whisper_full_get_segment_speaker_turn_next_from_state(state.get(), i));
  }
  return result;
}

std::expected<SileroVad, std::string> load_silero_vad(const std::filesystem::path& path) {
  const std::string name = path.string();
  if (!is_valid_utf8(name)) return std::unexpected("VAD model path is not UTF-8");
  whisper_vad_context_params params = whisper_vad_default_context_params();
  params.n_threads = 1;
  params.use_gpu = false;
  params.gpu_device = 0;
  whisper_vad_context* ctx = whisper_vad_init_from_file_with_params(name.c_str(), params);
  if (!ctx) {
    return std::unexpected(fmt::format("cannot load Silero VAD model: {}",
                                       "whisper.cpp could not read the model file"));
  }
  return SileroVad(ctx);
}

// Finding no speech gives an empty list, not an error. The times count from the start of
// `samples`, whatever its place in a recording: 250 centiseconds become 2.5 s.
std::expected<std::vector<SpeechSpan>, std::string> vad_speech_spans(
    const SileroVad& vad, std::span<const float> samples) {
  std::unique_ptr<whisper_vad_segments, SegmentsFree> segments(whisper_vad_segments_from_samples(
      vad.context(), detection_params(), samples.data(), static_cast<int>(samples.size())));
  if (!segments) return std::unexpected("voice-activity detection failed");
  std::vector<SpeechSpan> spans;
  const int n = whisper_vad_segments_n_segments(segments.get());
  for (int i = 0; i < n; ++i) {
    // whisper.cpp gives these in centiseconds, whatever its header suggests.
    spans.push_back({whisper_vad_segments_get_segment_t0(segments.get(), i) / 100.0,
                     whisper_vad_segments_get_segment_t1(segments.get(), i) / 100.0});
  }
  return spans;
}

bool vad_has_speech(const SileroVad& vad, std::span<const float> samples, std::stop_token stop) {
  // Thirty seconds at 16 kHz: a whole recording is read in windows, so a stop is seen between
  // them, a fraction of a second apart (the detector itself cannot be interrupted).
  constexpr std::size_t kWindow = 16000u * 30u;
  // For 70 s of audio the windows start at samples 0, 480000 and 960000, the last one 160000 long.
  // Empty input skips the loop and answers false.
  for (std::size_t start = 0; start < samples.size(); start += kWindow) {
    // Answering false would call unread audio silent; with true, a decode given the same token
    // reports the stop itself.
    if (stop.stop_requested()) return true;
    const auto spans = vad_speech_spans(vad, samples.subspan(start, std::min(kWindow, samples.size() - start)));
    if (!spans) {
      log::warn(kLogTarget, "Whisper VAD (Silero): detect failed — decoding chunk anyway");
      return true;
    }
    if (!spans->empty()) return true;
  }
  return false;
}

}  // namespace tess

namespace tess {

// The returned function keeps a reference to the model and a view of the samples, so both must
// outlive it. The options are copied, stop token included, but their carry_text and temperature
// are overridden.
StretchDecoder stretch_decoder(const WhisperModel& model, std::span<const float> samples,
                               std::int64_t offset_cs, const DecodeOptions& options) {
  DecodeOptions again = options;
  again.on_segment = {};
  again.on_progress = {};
  again.state_failed = nullptr;
  again.carry_text = false;
  // Each call changes the temperature in the captured options, so one StretchDecoder must not be
  // called from two threads at once.
  return [&model, samples, offset_cs, again](std::int64_t from_cs, std::int64_t to_cs,
                                             bool fall_back) mutable
         -> std::expected<DecodeResult, std::string> {
    constexpr std::int64_t kPerCs = 160;  // samples a centisecond at 16 kHz
    const auto size = static_cast<std::int64_t>(samples.size());
    // With offset_cs 1000, the stretch 1200 to 1500 becomes samples 32000 to 80000, or 3 s. Times
    // outside the audio are clamped to it, and an end before the start gives an empty range.
    const auto from = std::clamp((from_cs - offset_cs) * kPerCs, std::int64_t{0}, size);
    const auto to = std::clamp((to_cs - offset_cs) * kPerCs, from, size);
    // Shorter than whisper.cpp takes in (a tenth of a second): nothing to decode.
    if (to - from < 1600) return DecodeResult{};
    // The fall-back's first step: the first try at each window already samples.
    again.temperature = fall_back ? 0.2f : 0.0f;
    // The new offset comes from the clamped start, so the times stay on the recording's clock:
    // 1000 + 32000 / 160 = 1200.
    return decode_samples(model,
                          samples.subspan(static_cast<std::size_t>(from),
                                          static_cast<std::size_t>(to - from)),
                          static_cast<std::uint64_t>(offset_cs + from / kPerCs), again);
  };
}

}  // namespace tess
