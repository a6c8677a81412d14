// The run-time tuning switches (`TESSARINE_*` environment variables) in one place: which ones
// exist, how each value is read and what it falls back to, and what the start-up log says about
// them. The application takes its snapshot once at start-up; the code that a switch tunes reads
// the switch's field of it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/env.hpp"

namespace tess {

enum class TuningSwitch : std::size_t {
  AutoRefine,
  ChannelMargin,
  DecodeThreads,
  DumpFarEndEmbedding,
  EmbeddingMaxSeconds,
  EmbeddingProvider,
  EngineThreads,
  FarEndEmbedding,
  FarEndRunLevel,
  FarEndLostMinutes,
  LlamaEnable,
  LlamaUbatch,
  LlmSeed,
  LlmTemperature,
  NoteResponseFormat,
  NoteThinking,
  NoSkewAlign,
  PartnerAmbiguity,
  PartnerSmoothCs,
  PerChannel,
  PrewarmNotes,
  ProcessLoopback,
  ReasoningBudget,
  RefineMinRunCs,
  RigAllowVirtualMic,
  SkewDebug,
  SpeakersFallback,
  StreamRefine,
  WhisperGpu,
  WhisperVad,
  WhisperVadModel,
  Count,
};

inline constexpr std::size_t kTuningSwitchCount = static_cast<std::size_t>(TuningSwitch::Count);

// The environment variable that sets the switch.
std::string_view tuning_switch_name(TuningSwitch which);

// The tokens of a comma-separated list, each without the ASCII blanks around it; an empty text
// is one empty token, as is the room between two commas.
std::vector<std::string> parse_llama_enable_list(std::string_view text);

// The micro-batch size that TESSARINE_LLAMA_UBATCH asks of the notes model server.
struct AskedUbatch {
  std::uint32_t size = 0;
  // The text was the size's own decimal: "+512" and "0512" are taken as 512 and the launch says
  // what it took.
  bool as_written = true;
  bool operator==(const AskedUbatch&) const = default;
};

// Every switch as one environment sets it, read once. A field left at its default is what the
// code does when the variable is unset or cannot be read; "exactly" compares the whole text.
struct Tuning {
  // The value of a variable by name, null when unset (std::getenv's contract).
  using Lookup = std::function<const char*(const char*)>;

  // TESSARINE_AUTO_REFINE exactly "1": a split recording is refined as it stops.
  bool auto_refine = false;
  // TESSARINE_CHANNEL_MARGIN: any number parse_number reads, else 0.8.
  float channel_margin = 0.8f;
  // TESSARINE_DECODE_THREADS: live decode workers, a whole number 1 to 4, else 1.
  std::size_t decode_threads = 1;
  // TESSARINE_DUMP_FAREND_EMB: where the far-end embeddings are written, when set at all.
  std::optional<std::string> dump_far_end_embedding;
  // TESSARINE_EMB_MAX_SECS: a finite decimal number above 0 (no sign), else none.
  std::optional<double> embedding_max_seconds;
  // TESSARINE_EMB_PROVIDER: "coreml" when exactly that, else "cpu".
  std::string embedding_provider = "cpu";
  // TESSARINE_ENGINE_THREADS: a whole number 1 to 64, else none (the count follows the cores).
  std::optional<int> engine_threads;
  // TESSARINE_FAREND_EMB exactly "mix": far-end embeddings from the summed mix.
  bool far_end_embedding_mix = false;
  // TESSARINE_FAREND_RUNLEVEL exactly "1": far-end embeddings of whole runs.
  bool far_end_run_level = false;
  // TESSARINE_FAR_END_LOST_MINUTES: whole minutes above 0, blanks around and one '+' allowed;
  // else none (the recording's own threshold).
  std::optional<std::uint64_t> far_end_lost_minutes;
  // TESSARINE_LLAMA_ENABLE: the ladder flags re-enabled on an integrated GPU, by
  // parse_llama_enable_list; none when unset.
  std::vector<std::string> llama_enable;
  // TESSARINE_LLAMA_UBATCH: a whole number that fits 32 bits, else none.
  std::optional<AskedUbatch> llama_ubatch;
  // TESSARINE_LLM_SEED: a signed 64-bit whole number after one optional '+', else none.
  std::optional<std::int64_t> llm_seed;
  // TESSARINE_LLM_TEMPERATURE: a finite decimal number 0 to 2 (no sign), else none.
  std::optional<float> llm_temperature;
  // TESSARINE_NOTE_RESPONSE_FORMAT "json_object" (blanks around allowed): the notes ask for a
  // JSON object instead of the note's schema.
  bool note_json_object = false;
  // TESSARINE_NOTE_THINKING "1"/"on"/"true" or "0"/"off"/"false" (blanks around allowed); else
  // none (the model's own choice).
  std::optional<bool> note_thinking;
  // TESSARINE_NO_SKEW_ALIGN exactly "1": the split lanes are not aligned.
  bool no_skew_align = false;
  // TESSARINE_PARTNER_AMBIG: a number above 0 read by parse_number, else none (no gate).
  std::optional<float> partner_ambiguity;
  // TESSARINE_PARTNER_SMOOTH_CS: a whole number of centiseconds from 1, else none (no smoothing).
  std::optional<std::int64_t> partner_smooth_cs;
  // TESSARINE_PER_CHANNEL: on unless exactly "0".
  bool per_channel = true;
  // TESSARINE_PREWARM_NOTES: on unless exactly "0".
  bool prewarm_notes = true;
  // TESSARINE_PROC_LOOPBACK: on unless exactly "0".
  bool process_loopback = true;
  // TESSARINE_REASONING_BUDGET: a whole number up to 2048, else none (the server's own).
  std::optional<std::uint32_t> reasoning_budget;
  // TESSARINE_REFINE_MIN_RUN_CS: any whole number parse_number reads, else 60.
  std::int64_t refine_min_run_cs = 60;
  // TESSARINE_RIG_ALLOW_VIRTUAL_MIC set at all, even empty.
  bool rig_allow_virtual_mic = false;
  // TESSARINE_SKEW_DEBUG exactly "1": the alignment's working goes to the error stream.
  bool skew_debug = false;
  // TESSARINE_SPEAKERS_FALLBACK exactly "force": no far end beside built-in speakers.
  bool speakers_fallback_forced = false;
  // TESSARINE_STREAM_REFINE exactly "1": mixed chunks get token timing too.
  bool stream_refine = false;
  // TESSARINE_WHISPER_GPU: its one character when it is exactly one, else none.
  std::optional<char> whisper_gpu;
  // TESSARINE_WHISPER_VAD exactly "1": voice detection before the decode.
  bool whisper_vad = false;
  // TESSARINE_WHISPER_VAD_MODEL: the detection model to try first, when set at all.
  std::optional<std::string> whisper_vad_model;

  // Every switch read from `lookup` (the process environment when none is given).
  static Tuning from_environment(const Lookup& lookup = {});

  // The switches that are set, in the order of TuningSwitch, as "NAME=value" separated by ", "
  // ("none" when none is). A switch that names a file shows only that it is set, since a path may
  // say whose recording it is.
  const std::string& summary() const { return summary_; }

 private:
  std::string summary_ = "none";
};

// Takes the process's snapshot of the switches, once; later calls keep the first. The
// application does it at start-up, before any thread that reads a switch runs.
const Tuning& fix_process_tuning();

// TESSARINE_FAR_END_LOST_MINUTES as the environment holds it at this call, read as the field
// of the same name: the recording stop reads it at each stop rather than from the snapshot.
std::optional<std::uint64_t> far_end_lost_minutes_now();

// The process's tuning: its snapshot once fixed; until then (a test changes the environment as
// it runs) the environment as it is at this call, valid until this thread's next call.
const Tuning& process_tuning();

}  // namespace tess
