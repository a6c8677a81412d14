#include "util/tuning.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace tess {
namespace {

struct SwitchInfo {
  std::string_view name;
  // The value is a file's path: the log says only that it is set.
  bool names_a_file = false;
};

constexpr std::array<SwitchInfo, kTuningSwitchCount> kSwitches = {{
    {"TESSARINE_AUTO_REFINE"},
    {"TESSARINE_CHANNEL_MARGIN"},
    {"TESSARINE_DECODE_THREADS"},
    {"TESSARINE_DUMP_FAREND_EMB", true},
    {"TESSARINE_EMB_MAX_SECS"},
    {"TESSARINE_EMB_PROVIDER"},
    {"TESSARINE_ENGINE_THREADS"},
    {"TESSARINE_FAREND_EMB"},
    {"TESSARINE_FAREND_RUNLEVEL"},
    {"TESSARINE_FAR_END_LOST_MINUTES"},
    {"TESSARINE_LLAMA_ENABLE"},
    {"TESSARINE_LLAMA_UBATCH"},
    {"TESSARINE_LLM_SEED"},
    {"TESSARINE_LLM_TEMPERATURE"},
    {"TESSARINE_NOTE_RESPONSE_FORMAT"},
    {"TESSARINE_NOTE_THINKING"},
    {"TESSARINE_NO_SKEW_ALIGN"},
    {"TESSARINE_PARTNER_AMBIG"},
    {"TESSARINE_PARTNER_SMOOTH_CS"},
    {"TESSARINE_PER_CHANNEL"},
    {"TESSARINE_PREWARM_NOTES"},
    {"TESSARINE_PROC_LOOPBACK"},
    {"TESSARINE_REASONING_BUDGET"},
    {"TESSARINE_REFINE_MIN_RUN_CS"},
    {"TESSARINE_RIG_ALLOW_VIRTUAL_MIC"},
    {"TESSARINE_SKEW_DEBUG"},
    {"TESSARINE_SPEAKERS_FALLBACK"},
    {"TESSARINE_STREAM_REFINE"},
    {"TESSARINE_WHISPER_GPU"},
    {"TESSARINE_WHISPER_VAD"},
    {"TESSARINE_WHISPER_VAD_MODEL", true},
}};

constexpr std::size_t index(TuningSwitch which) { return static_cast<std::size_t>(which); }

// Written once, before the threads that read it start; never changed afterwards.
std::atomic<const Tuning*> g_fixed{nullptr};

}  // namespace

std::string_view tuning_switch_name(TuningSwitch which) { return kSwitches.at(index(which)).name; }

Tuning Tuning::from_environment(const Lookup& lookup) {
  Tuning tuning;
  for (std::size_t i = 0; i < kTuningSwitchCount; ++i) {
    const std::string name(kSwitches[i].name);
    const char* value = lookup ? lookup(name.c_str()) : std::getenv(name.c_str());
    if (value != nullptr) tuning.values_[i] = std::string(value);
  }
  return tuning;
}

std::optional<std::string_view> Tuning::text(TuningSwitch which) const {
  const auto& value = values_.at(index(which));
  if (!value) return std::nullopt;
  return std::string_view(*value);
}

bool Tuning::is(TuningSwitch which, std::string_view expected) const {
  const auto value = text(which);
  return value && *value == expected;
}

std::string Tuning::summary() const {
  std::string out;
  for (std::size_t i = 0; i < kTuningSwitchCount; ++i) {
    if (!values_[i]) continue;
    if (!out.empty()) out += ", ";
    out += kSwitches[i].name;
    out += '=';
    out += kSwitches[i].names_a_file ? std::string("(a file)") : *values_[i];
  }
  return out.empty() ? std::string("none") : out;
}

const Tuning& fix_process_tuning() {
  static const Tuning fixed = Tuning::from_environment();
  static std::once_flag once;
  std::call_once(once, [] { g_fixed.store(&fixed, std::memory_order_release); });
  return fixed;
}

std::optional<std::string> tuning_text(TuningSwitch which) {
  if (const Tuning* fixed = g_fixed.load(std::memory_order_acquire)) {
    const auto value = fixed->text(which);
    if (!value) return std::nullopt;
    return std::string(*value);
  }
  const char* value = std::getenv(std::string(tuning_switch_name(which)).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool tuning_is(TuningSwitch which, std::string_view expected) {
  const auto value = tuning_text(which);
  return value && *value == expected;
}

}  // namespace tess
