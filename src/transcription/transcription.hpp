// Transcription: the whisper.cpp engine layer — a loaded speech model, the decode of a stretch
// of 16 kHz mono audio into timed segments, and Silero voice-activity detection.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/timed_segment.hpp"

struct whisper_context;
struct whisper_vad_context;

namespace tess {

// One loaded speech model (a whisper.cpp context without an inference state). Read-only once
// loaded, so decode threads may share it; each decode makes its own state.
class WhisperModel {
 public:
  // Flash attention is always off; the GPU is used only when asked for and present.
  static std::expected<WhisperModel, std::string> load(const std::filesystem::path& path,
                                                       bool use_gpu = false);

  whisper_context* context() const { return ctx_.get(); }

 private:
  struct Free {
    void operator()(whisper_context* ctx) const;
  };
  explicit WhisperModel(whisper_context* ctx) : ctx_(ctx) {}
  std::unique_ptr<whisper_context, Free> ctx_;
};

// Whisper threads of one decode: the logical processors, at most 8; 4 when unknown.
int default_decode_threads();

struct DecodeOptions {
  int n_threads = default_decode_threads();
  bool token_timing = false;
  bool tdrz = false;
};

// What one decode gives: the trimmed, non-empty segments in whisper's order and, with token
// timing on, one list of token pieces per kept segment (special and timestamp tokens left out).
struct DecodeResult {
  std::vector<TimedSegment> segments;
  std::vector<std::vector<TimedSegment>> token_pieces;
};

// Decodes mono 32-bit float samples at 16 kHz with the chunk decode parameters (greedy, best of
// 1, English, no-speech threshold 0.85, blank and non-speech tokens suppressed). `offset_cs` is
// added to every time.
std::expected<DecodeResult, std::string> decode_samples(const WhisperModel& model,
                                                        std::span<const float> samples,
                                                        std::uint64_t offset_cs,
                                                        const DecodeOptions& options);

// A stretch of detected speech, in seconds from the start of the samples.
struct SpeechSpan {
  double start_s = 0;
  double end_s = 0;
};

// A Silero voice-activity model with its detection parameters (threshold 0.5, speech at least
// 120 ms, silence 100 ms, padding 120 ms, overlap 0.1 s), run with one CPU thread.
class SileroVad {
 public:
  whisper_vad_context* context() const { return ctx_.get(); }

 private:
  friend std::expected<SileroVad, std::string> load_silero_vad(const std::filesystem::path& path);
  struct Free {
    void operator()(whisper_vad_context* ctx) const;
  };
  explicit SileroVad(whisper_vad_context* ctx) : ctx_(ctx) {}
  std::unique_ptr<whisper_vad_context, Free> ctx_;
};

std::expected<SileroVad, std::string> load_silero_vad(const std::filesystem::path& path);

// The speech stretches the detector finds in mono samples at 16 kHz.
std::expected<std::vector<SpeechSpan>, std::string> vad_speech_spans(
    const SileroVad& vad, std::span<const float> samples);

// True when the detector finds speech, and also when detection fails (it never blocks a decode).
bool vad_has_speech(const SileroVad& vad, std::span<const float> samples);

}  // namespace tess
