// One live chunk through its gates (length, loudness, voice activity), the decode and the
// clean-up filters; and the voice-activity set-up that the live and whole-recording paths share.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <system_error>

#include "download/download.hpp"
#include "lib/log.hpp"
#include "transcription/transcription.hpp"
#include "util/tuning.hpp"

namespace tess {
namespace {

// The pin of the Silero model the engine set-up provides (kVadModelFile).
constexpr std::string_view kVadModelPin =
    "2aa269b785eeb53a82983a20501ddf7c1d9c48e33ab63a41391ac6c9f7fb6987";

// Counted in samples: at the 16 kHz that cleanup.cpp reckons with, 512 samples are 32 ms. A chunk
// of exactly 512 still passes.
constexpr std::size_t kMinChunkSamples = 512;

// The folder of the running executable: the application's resources lie beside it.
std::optional<std::filesystem::path> resource_folder() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace

// Both ends of the token pieces' path read this one switch: decode_chunk asks for token times when
// it is on, and the live road in finish.cpp passes the pieces to the split labelling only then.
bool stream_refine_enabled() {
  return process_tuning().stream_refine;
}

// An empty result means "run without voice activity detection" and is no error for the caller. The
// order of the candidates is their priority: the configured path, then the resources folder, then
// beside the executable.
std::optional<VadSetup> configure_whisper_vad(AppHandle& app) {
  (void)app;
  const Tuning& tuning = process_tuning();
  if (!tuning.whisper_vad) {
    log::warn(kTranscriptionLog, "Whisper VAD (Silero): disabled");
    return std::nullopt;
  }
  log::warn(kTranscriptionLog, "Whisper VAD (Silero): enabled");
  std::vector<std::filesystem::path> candidates;
  if (tuning.whisper_vad_model) candidates.emplace_back(*tuning.whisper_vad_model);
  if (auto folder = resource_folder()) {
    candidates.push_back(*folder / "resources" / kVadModelFile);
    candidates.push_back(*folder / kVadModelFile);
  }
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(candidate, ec)) continue;
    // The first regular file found settles the search: when its digest does not match the pin,
    // later candidates are not tried.
    if (auto checked = verify_sha256(candidate, kVadModelPin); !checked) {
      log::warn(kTranscriptionLog, "Whisper VAD (Silero): {} — running without VAD",
                checked.error());
      return std::nullopt;
    }
    return VadSetup{candidate, std::make_shared<VadStats>()};
  }
  std::vector<std::string> looked;
  for (const auto& c : candidates) looked.push_back(c.string());
  log::warn(kTranscriptionLog,
            "Whisper VAD (Silero): model not found (looked in {}) — running without VAD", looked);
  return std::nullopt;
}

// An empty result stands for both "nothing to transcribe" and "failed"; only a failure writes to
// `failure`. The gates run before the decode, so a quiet chunk costs no decoding.
std::optional<DecodeResult> decode_chunk(const WhisperModel& model, const SileroVad* vad,
                                         VadStats* stats, std::span<const float> samples,
                                         std::uint64_t offset_cs, bool token_timing, bool tdrz,
                                         std::string* failure, std::stop_token stop) {
  if (samples.size() < kMinChunkSamples) return std::nullopt;
  // The loudest window of 8000 samples counts, not the average: one window at 0.1 among ten
  // otherwise silent ones averages about 0.03 but is still judged as 0.1.
  if (loudest_window_rms(samples) < kSilenceRms) return std::nullopt;
  if (vad != nullptr) {
    auto spans = vad_speech_spans(*vad, samples);
    if (stats != nullptr) ++stats->runs;
    // A failed detection lets the chunk through, so speech is not lost to it; it still counts as a
    // run, but not as silent.
    if (!spans) {
      log::warn(kTranscriptionLog, "Whisper VAD (Silero): detect failed — decoding chunk anyway");
    } else if (spans->empty()) {
      if (stats != nullptr) ++stats->silent;
      return std::nullopt;
    }
  }
  DecodeOptions options;
  options.n_threads = live_chunk_decode_threads();
  options.token_timing = token_timing || stream_refine_enabled();
  options.tdrz = tdrz;
  StateFailure no_state = StateFailure::None;
  // Points at a local variable, so neither `options` nor a copy of it may be used after this call
  // returns.
  options.state_failed = &no_state;
  // `stop` is moved from here; the check after the clean-up must therefore ask `options.stop`.
  options.stop = std::move(stop);
  // The spans only decided whether to decode: the whole chunk goes in, so times still count from
  // `offset_cs`.
  auto decoded = decode_samples(model, samples, offset_cs, options);
  if (!decoded) {
    if (no_state != StateFailure::None) {
      // whisper.cpp's reason once; when it logged none, the log says so.
      log::error(kTranscriptionLog, "Decode pool: cannot create whisper state: {}",
                 no_state == StateFailure::NoReasonLogged ? "no reason logged" : decoded.error());
    }
    if (failure != nullptr) *failure = decoded.error();
    return std::nullopt;
  }
  auto kept = settled_segments(std::move(*decoded), samples, static_cast<std::int64_t>(offset_cs),
                               stretch_decoder(model, samples,
                                               static_cast<std::int64_t>(offset_cs), options));
  // A decode again that the quit broke off gave no verdict on its stretch.
  if (options.stop.stop_requested()) {
    if (failure != nullptr) *failure = kDecodeStopped;
    return std::nullopt;
  }
  // The filters may have dropped every segment; that is reported like silence, with `failure` left
  // untouched.
  if (kept.segments.empty()) return std::nullopt;
  return kept;
}

}  // namespace tess
