// The run-time tuning switches (`TESSARINE_*` environment variables) in one place: which ones
// exist, how their value is read, and what the start-up log says about them. The application
// takes its snapshot once at start-up; the code that a switch tunes asks for it here.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// The value of every switch, as set in one environment; nothing where it is unset.
class Tuning {
 public:
  // The value of a variable by name, null when unset (std::getenv's contract).
  using Lookup = std::function<const char*(const char*)>;

  // Every switch read from `lookup` (the process environment when none is given).
  static Tuning from_environment(const Lookup& lookup = {});

  std::optional<std::string_view> text(TuningSwitch which) const;
  // Set to exactly `expected`.
  bool is(TuningSwitch which, std::string_view expected) const;
  // The value read by parse_number; nothing when unset or unreadable.
  template <typename T>
  std::optional<T> number(TuningSwitch which) const {
    const auto value = text(which);
    if (!value) return std::nullopt;
    return parse_number<T>(*value);
  }

  // The switches that are set, in the order above, as "NAME=value" separated by ", " ("none"
  // when none is). A switch that names a file shows only that it is set, since a path may say
  // whose recording it is.
  std::string summary() const;

 private:
  std::array<std::optional<std::string>, kTuningSwitchCount> values_;
};

// Takes the process's snapshot of the switches, once; later calls keep the first. The
// application does it at start-up, before any thread that reads a switch runs.
const Tuning& fix_process_tuning();

// The process's tuning: its snapshot once fixed; until then (a test changes the environment as
// it runs) the environment as it is now.
std::optional<std::string> tuning_text(TuningSwitch which);
bool tuning_is(TuningSwitch which, std::string_view expected);
template <typename T>
std::optional<T> tuning_number(TuningSwitch which) {
  const auto value = tuning_text(which);
  if (!value) return std::nullopt;
  return parse_number<T>(*value);
}

}  // namespace tess
