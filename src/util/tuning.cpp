/*
 * Turns a fixed set of environment variables into one Tuning record. The texts of all switches are
 * copied first; the fields and the summary are then both built from those copies, so they describe
 * the same reading. Until fix_process_tuning has published its record, process_tuning reads the
 * environment again on each call; afterwards it returns that one record to every thread.
 */
#include "util/tuning.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>

#include "util/trim.hpp"
#include "util/utf8.hpp"

namespace tess {
namespace {

struct SwitchInfo {
  std::string_view name;
  // The value is a file's path: the log says only that it is set.
  bool names_a_file = false;
};

// The position is the key: index() turns a TuningSwitch into a place in this table, so the rows
// must stand in the order of the enumerators. A row moved on one side only would make a switch
// read another one's variable, and a missing row still compiles, leaving an empty name at the end.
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

using Texts = std::array<std::optional<std::string>, kTuningSwitchCount>;

// The whole text as a floating-point number, with no sign allowed in front, when it is finite.
template <typename T>
std::optional<T> finite_decimal(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Stopping early counts as failure, so "0.5x" is refused, and isfinite drops the "inf" and "nan"
  // that from_chars accepts. A leading minus does parse, which is why the callers test the range
  // themselves.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// A whole number of minutes above 0, blanks around it and one '+' allowed; nothing when it does
// not fit 64 bits.
std::optional<std::uint64_t> positive_minutes(std::string_view raw) {
  if (!is_valid_utf8(raw)) return std::nullopt;
  std::string_view text = trim_whitespace(raw);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t minutes = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // Tested before the multiplication, since unsigned overflow would wrap silently. With
    // 1844674407370955161 read so far, a next digit 5 gives exactly the 64-bit maximum and passes;
    // a 6 lowers the bound to 1844674407370955160 and is refused.
    if (minutes > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    minutes = minutes * 10 + digit;
  }
  if (minutes == 0) return std::nullopt;
  return minutes;
}

// A seed: one '+' may lead, and then any signed 64-bit number ("+-7" is -7).
std::optional<std::int64_t> seed(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  // from_chars takes a minus but no plus, hence the one stripped above; "++7" still fails, and so
  // does " 7", as blanks are not trimmed here.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Three outcomes: the match is case-sensitive, so "ON" or "yes" gives nothing, the same as an
// unset switch, and not false.
std::optional<bool> on_or_off(std::string_view raw) {
  if (!is_valid_utf8(raw)) return std::nullopt;
  const auto t = trim_whitespace(raw);
  if (t == "1" || t == "on" || t == "true") return true;
  if (t == "0" || t == "off" || t == "false") return false;
  return std::nullopt;
}

std::optional<AskedUbatch> asked_ubatch(std::string_view text) {
  const auto size = parse_number<std::uint32_t>(text);
  if (!size) return std::nullopt;
  // Writing the number back shows whether the text was its plain form: "512" matches, while a
  // spelling with a leading zero would not, even if it parses.
  return AskedUbatch{*size, std::to_string(*size) == text};
}

// Lists the raw texts in table order, so a value that its parser refused still appears here
// although it had no effect.
std::string summary_of(const Texts& texts) {
  std::string out;
  for (std::size_t i = 0; i < kTuningSwitchCount; ++i) {
    if (!texts[i]) continue;
    if (!out.empty()) out += ", ";
    out += kSwitches[i].name;
    out += '=';
    out += kSwitches[i].names_a_file ? std::string("(a file)") : *texts[i];
  }
  return out.empty() ? std::string("none") : out;
}

// Written once, before the threads that read it start; never changed afterwards.
std::atomic<const Tuning*> g_fixed{nullptr};

}  // namespace

std::string_view tuning_switch_name(TuningSwitch which) { return kSwitches.at(index(which)).name; }

// Empty items are kept: "a,,b" gives three entries, and an empty text gives one empty entry, not
// an empty list.
std::vector<std::string> parse_llama_enable_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    out.emplace_back(
        trim_ascii(text.substr(start, comma == text.npos ? text.npos : comma - start)));
    if (comma == text.npos) break;
    start = comma + 1;
  }
  return out;
}

Tuning Tuning::from_environment(const Lookup& lookup) {
  Texts texts;
  for (std::size_t i = 0; i < kTuningSwitchCount; ++i) {
    const std::string name(kSwitches[i].name);
    const char* value = lookup ? lookup(name.c_str()) : std::getenv(name.c_str());
    // Copied at once, because the buffer getenv returns may change with a later change to the
    // environment.
    if (value != nullptr) texts[i] = std::string(value);
  }
  auto text = [&texts](TuningSwitch which) -> std::optional<std::string_view> {
    // The view points into `texts`, which lives only for this call; fields that outlast it take
    // their own string.
    const auto& value = texts[index(which)];
    if (!value) return std::nullopt;
    return std::string_view(*value);
  };
  auto is = [&text](TuningSwitch which, std::string_view expected) {
    const auto value = text(which);
    return value && *value == expected;
  };
  // The value by `read`, nothing when the switch is unset or `read` cannot read it.
  auto read = [&text](TuningSwitch which, auto read_text) -> decltype(read_text(std::string_view{})) {
    const auto value = text(which);
    if (!value) return std::nullopt;
    return read_text(*value);
  };
  using S = TuningSwitch;

  Tuning t;
  t.auto_refine = is(S::AutoRefine, "1");
  t.channel_margin = read(S::ChannelMargin, parse_number<float>).value_or(t.channel_margin);
  // A number out of range is ignored, not clamped: "5" leaves the default, as an unreadable text
  // does. The other range checks below work the same way.
  if (const auto n = read(S::DecodeThreads, parse_number<unsigned>); n && *n >= 1 && *n <= 4) {
    t.decode_threads = *n;
  }
  if (const auto path = text(S::DumpFarEndEmbedding)) t.dump_far_end_embedding = std::string(*path);
  if (const auto s = read(S::EmbeddingMaxSeconds, finite_decimal<double>); s && *s > 0) {
    t.embedding_max_seconds = s;
  }
  if (is(S::EmbeddingProvider, "coreml")) t.embedding_provider = "coreml";
  if (const auto n = read(S::EngineThreads, parse_number<int>); n && *n >= 1 && *n <= 64) {
    t.engine_threads = n;
  }
  t.far_end_embedding_mix = is(S::FarEndEmbedding, "mix");
  t.far_end_run_level = is(S::FarEndRunLevel, "1");
  t.far_end_lost_minutes = read(S::FarEndLostMinutes, positive_minutes);
  if (const auto list = text(S::LlamaEnable)) t.llama_enable = parse_llama_enable_list(*list);
  t.llama_ubatch = read(S::LlamaUbatch, asked_ubatch);
  t.llm_seed = read(S::LlmSeed, seed);
  if (const auto v = read(S::LlmTemperature, finite_decimal<float>); v && *v >= 0.0f && *v <= 2.0f) {
    t.llm_temperature = v;
  }
  if (const auto format = text(S::NoteResponseFormat)) {
    t.note_json_object = is_valid_utf8(*format) && trim_whitespace(*format) == "json_object";
  }
  t.note_thinking = read(S::NoteThinking, on_or_off);
  t.no_skew_align = is(S::NoSkewAlign, "1");
  if (const auto gap = read(S::PartnerAmbiguity, parse_number<float>); gap && *gap > 0.0f) {
    t.partner_ambiguity = gap;
  }
  if (const auto cs = read(S::PartnerSmoothCs, parse_number<std::int64_t>); cs && *cs >= 1) {
    t.partner_smooth_cs = cs;
  }
  // These three are on unless the text is exactly "0"; "off" or " 0" leaves them on.
  t.per_channel = !is(S::PerChannel, "0");
  t.prewarm_notes = !is(S::PrewarmNotes, "0");
  t.process_loopback = !is(S::ProcessLoopback, "0");
  if (const auto b = read(S::ReasoningBudget, parse_number<std::uint32_t>); b && *b <= 2048) {
    t.reasoning_budget = b;
  }
  t.refine_min_run_cs =
      read(S::RefineMinRunCs, parse_number<std::int64_t>).value_or(t.refine_min_run_cs);
  // Being set is enough here, whatever the text: even "0" turns it on.
  t.rig_allow_virtual_mic = text(S::RigAllowVirtualMic).has_value();
  t.skew_debug = is(S::SkewDebug, "1");
  t.speakers_fallback_forced = is(S::SpeakersFallback, "force");
  t.stream_refine = is(S::StreamRefine, "1");
  if (const auto gpu = text(S::WhisperGpu); gpu && gpu->size() == 1) t.whisper_gpu = (*gpu)[0];
  t.whisper_vad = is(S::WhisperVad, "1");
  if (const auto path = text(S::WhisperVadModel)) t.whisper_vad_model = std::string(*path);
  t.summary_ = summary_of(texts);
  return t;
}

const Tuning& fix_process_tuning() {
  static const Tuning fixed = Tuning::from_environment();
  static std::once_flag once;
  // The release store pairs with the acquire load in process_tuning, so a thread that sees the
  // pointer also sees the finished record. The record is a function static, so the pointer stays
  // valid after this call returns.
  std::call_once(once, [] { g_fixed.store(&fixed, std::memory_order_release); });
  return fixed;
}

// Reads the environment anew on each call, past any fixed record, so its answer can differ from
// that record's far_end_lost_minutes.
std::optional<std::uint64_t> far_end_lost_minutes_now() {
  const std::string name(kSwitches[index(TuningSwitch::FarEndLostMinutes)].name);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return positive_minutes(value);
}

const Tuning& process_tuning() {
  if (const Tuning* fixed = g_fixed.load(std::memory_order_acquire)) return *fixed;
  // One record per thread, overwritten by that thread's next call: a reference kept across calls
  // sees its values change, and it must not outlive the thread.
  thread_local Tuning now;
  now = Tuning::from_environment();
  return now;
}

}  // namespace tess
