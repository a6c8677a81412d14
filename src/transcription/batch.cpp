// A whole recording in one whisper.cpp run, with progress and segment events, the
// voice-activity gate and the clean-up filters.
#include <fmt/format.h>

#include "lib/log.hpp"
#include "transcription/internal.hpp"
#include "util/trim.hpp"
#include "util/utf8.hpp"

namespace tess {

// Transcribes a whole recording in one run and reports segments and progress while it works. The
// order is fixed: load the model, ask the voice detector whether there is speech, decode, mark
// hallucinated segments, settle the segments, then build the text. With speaker turns wanted, the
// text comes from the run's raw segments with alternating speaker marks; otherwise it is the
// settled segments joined by blanks. The GPU crash marker is cleared on the paths that return a
// result, not on those that return an error.
std::string tdrz_text(const DecodeResult& all, const std::vector<bool>& hallucinated) {
  std::vector<std::string> pieces{"[Speaker A]"};
  DelooperState loop;
  char next = 'B';
  if (all.speaker_turn_first) {
    pieces.push_back("\n[Speaker B]");
    next = 'A';
  }
  for (std::size_t i = 0; i < all.segments.size(); ++i) {
    const std::string& text = all.segments[i].text;
    // The order of the tests matters: empty and hallucinated texts never reach the loop detector's
    // state.
    if (!text.empty() && !hallucinated[i] && delooper(loop, text)) pieces.push_back(text);
    // A turn is marked even after a dropped segment, or the speakers that follow would be swapped.
    if (i < all.speaker_turn_next.size() && all.speaker_turn_next[i]) {
      pieces.push_back(fmt::format("\n[Speaker {}]", next));
      next = next == 'B' ? 'A' : 'B';
    }
  }
  delooper_finish(loop);
  std::string out;
  for (const auto& p : pieces) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

std::expected<BatchTranscript, std::string> transcribe_batch(const std::filesystem::path& model,
                                                             std::span<const float> samples,
                                                             std::string_view session_id,
                                                             AppHandle& app, bool want_tdrz,
                                                             bool short_segments,
                                                             std::stop_token stop) {
  if (samples.size() < 512) return std::unexpected("Recording is too short to transcribe.");
  const std::string file = model.filename().string();
  // Speaker turns need both the request and a model file name containing "tdrz" in lower case;
  // otherwise the run goes on without them.
  const bool tdrz = want_tdrz && file.find("tdrz") != file.npos;
  EngineChoice choice;
  choose_whisper_engine(app, choice);
  if (!is_valid_utf8(model.string())) return std::unexpected("Invalid model path");
  auto loaded = WhisperModel::load(model, choice.use_gpu, choice.gpu_device);
  if (!loaded) {
    return std::unexpected(fmt::format("Failed to load transcription model: {}", loaded.error()));
  }

  BatchTranscript result;
  if (auto vad = configure_whisper_vad(app)) {
    // Stays true when the detector cannot be loaded, so a broken detector does not cost the user
    // the transcript.
    bool speech = true;
    if (auto detector = load_silero_vad(vad->model)) {
      speech = vad_has_speech(*detector, samples, stop);
      ++vad->stats->runs;
      if (!speech) ++vad->stats->silent;
    } else {
      log::warn(kTranscriptionLog, "Whisper VAD (Silero): {} — running without VAD",
                detector.error());
    }
    // This must come before the answer is used: a detector that was stopped midway may not have
    // heard the speech.
    if (stop.stop_requested()) return std::unexpected(std::string(kDecodeStopped));
    log::warn(kTranscriptionLog, "Whisper VAD: {}/{} chunks had no speech",
              vad->stats->silent.load(), vad->stats->runs.load());
    // Silence is a success with an empty transcript, not an error.
    if (!speech) {
      clear_gpu_crash_marker(app);
      return result;
    }
  }

  const std::string id(session_id);
  // Starting at -1 lets a first report of 0 percent through.
  int last_percent = -1;
  DecodeOptions options;
  options.token_timing = true;
  options.tdrz = tdrz;
  options.short_segments = short_segments;
  options.stop = stop;
  options.on_segment = [&app, id](const std::string& raw) {
    // A segment that is not valid UTF-8 is only left out of the live view here.
    if (!is_valid_utf8(raw)) return;
    const std::string_view text = trim_whitespace(raw);
    // Whether a stock phrase stays is known only once the run has ended; the live view shows
    // it until the stored transcript replaces the view.
    if (is_non_speech(text)) return;
    emit_fields(app, "transcription-segment", {{"session_id", id}, {"text", std::string(text)}});
  };
  // last_percent is held by reference, so this callback must not be called after the function
  // returns.
  options.on_progress = [&app, id, &last_percent](int percent) {
    if (percent == last_percent) return;
    last_percent = percent;
    emit_fields(app, "transcription-progress", {{"session_id", id}, {"percent", percent}});
  };
  StateFailure no_state = StateFailure::None;
  options.state_failed = &no_state;
  auto decoded = decode_samples(*loaded, samples, 0, options);
  // A stop is tested first, so a cancelled run reports the stop and not the error it caused.
  if (!decoded && options.stop.stop_requested()) return std::unexpected(std::string(kDecodeStopped));
  // whisper.cpp's state-creation error stands as it is; other failures say what failed.
  if (!decoded && no_state != StateFailure::None) return std::unexpected(std::move(decoded.error()));
  if (!decoded) return std::unexpected(fmt::format("Transcription failed: {}", decoded.error()));

  // This has to run before the segments are moved out below, and its flags follow the raw
  // segments' numbering, which tdrz_text relies on.
  const auto hallucinated = hallucinated_segments(decoded->segments, samples, 0);
  // The tinydiarize text reads the run's own segments and turns; the segments themselves are
  // settled, decoding again the stretches the model looped over.
  const DecodeResult all = tdrz ? *decoded : DecodeResult{};
  auto kept = settled_segments(std::move(*decoded), samples, 0,
                               stretch_decoder(*loaded, samples, 0, options));
  if (stop.stop_requested()) return std::unexpected(std::string(kDecodeStopped));
  result.segments = std::move(kept.segments);
  result.segment_tokens = std::move(kept.token_pieces);
  // A run without raw segments takes the plain path, so no lone "[Speaker A]" is returned.
  if (tdrz && all.raw_segments > 0) {
    result.text = tdrz_text(all, hallucinated);
  } else {
    for (const auto& s : result.segments) {
      if (!result.text.empty()) result.text += ' ';
      result.text += s.text;
    }
  }
  clear_gpu_crash_marker(app);
  return result;
}

}  // namespace tess
