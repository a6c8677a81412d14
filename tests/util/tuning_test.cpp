/*
 * Checks how a Tuning is built from environment variables, how its summary words them, and what
 * process_tuning sees in the live process. Tests other than the last go through tuning_of, which
 * offers a map as the lookup, so they neither read nor change the real environment. The value
 * table also goes through fields(), which finds a reader by variable name and gives the field as
 * text, so numbers, flags, optionals and lists share one table. The last test sets real variables
 * through scoped overrides and needs the process to have no fixed snapshot yet.
 */
#include "util/tuning.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "support/scoped_env.hpp"

namespace tess {
namespace {

// The lookup borrows the map and returns pointers into its strings. Callers pass a temporary map
// that is gone before they read the result, so a Tuning has to hold its own copies of any text it
// keeps.
Tuning tuning_of(const std::map<std::string, std::string>& env) {
  return Tuning::from_environment([&env](const char* name) -> const char* {
    const auto found = env.find(name);
    // Null means unset, while a variable set to nothing gives a pointer to an empty string. Tests
    // below depend on that difference.
    return found == env.end() ? nullptr : found->second.c_str();
  });
}

// The seed "abc" gives no value yet stays in the summary, while a name that is no switch is left
// out of it.
TEST(Tuning, ReadsEverySwitchFromTheGivenEnvironment) {
  const Tuning tuning = tuning_of({{"TESSARINE_ENGINE_THREADS", "+3"},
                                   {"TESSARINE_NO_SKEW_ALIGN", "1"},
                                   {"TESSARINE_LLM_SEED", "abc"},
                                   {"TESSARINE_NOT_A_SWITCH", "1"}});
  EXPECT_EQ(tuning.engine_threads, 3);
  EXPECT_TRUE(tuning.no_skew_align);
  EXPECT_EQ(tuning.llm_seed, std::nullopt);
  EXPECT_EQ(tuning.whisper_gpu, std::nullopt);
  // An unreadable value is still listed as set.
  EXPECT_EQ(tuning.summary(),
            "TESSARINE_ENGINE_THREADS=+3, TESSARINE_LLM_SEED=abc, TESSARINE_NO_SKEW_ALIGN=1");
  // Being set is not enough for this flag: "0" leaves it off.
  EXPECT_FALSE(tuning_of({{"TESSARINE_NO_SKEW_ALIGN", "0"}}).no_skew_align);
  // Set but empty is still set.
  EXPECT_TRUE(tuning_of({{"TESSARINE_RIG_ALLOW_VIRTUAL_MIC", ""}}).rig_allow_virtual_mic);
  // The counterpart of the line above: without the variable the flag is off, so it was the empty
  // value that turned it on.
  EXPECT_FALSE(tuning_of({}).rig_allow_virtual_mic);
}

TEST(Tuning, EverySwitchHasItsOwnVariable) {
  std::map<std::string, std::string> env;
  std::string expected;
  // Walks the enumerators by number, so they must run from 0 to kTuningSwitchCount - 1 without
  // gaps.
  for (std::size_t i = 0; i < kTuningSwitchCount; ++i) {
    const auto which = static_cast<TuningSwitch>(i);
    const auto name = std::string(tuning_switch_name(which));
    EXPECT_TRUE(name.starts_with("TESSARINE_")) << name;
    // emplace reports false when the key is already there, which is how two switches sharing a
    // variable are caught.
    EXPECT_TRUE(env.emplace(name, std::to_string(i)).second) << name << " named twice";
    // These two hold paths, so the summary must print "(a file)" in place of their value. A new
    // switch that holds a path has to be added here too.
    const bool a_file =
        which == TuningSwitch::DumpFarEndEmbedding || which == TuningSwitch::WhisperVadModel;
    // Builds the expected line in enumerator order, so the summary must list switches in that
    // order. With i = 2 and a plain switch this appends ", NAME=2"; the first entry gets no comma.
    expected += fmt::format("{}{}={}", i == 0 ? "" : ", ", name,
                            a_file ? std::string("(a file)") : std::to_string(i));
  }
  EXPECT_EQ(tuning_of(env).summary(), expected);
}

// A bare file name such as dump.json is hidden just like a full path, and HOME is passed over
// because it is no switch. The expected order differs from the order in which the variables are
// given here.
TEST(Tuning, SummaryNamesTheSetSwitchesAndHidesPaths) {
  EXPECT_EQ(tuning_of({}).summary(), "none");
  EXPECT_EQ(tuning_of({{"TESSARINE_WHISPER_VAD_MODEL", "/home/someone/Clients/vad.bin"},
                       {"TESSARINE_WHISPER_VAD", "1"},
                       {"TESSARINE_DUMP_FAREND_EMB", "dump.json"},
                       {"TESSARINE_DECODE_THREADS", "2"},
                       {"HOME", "/home/someone"}})
                .summary(),
            "TESSARINE_DECODE_THREADS=2, TESSARINE_DUMP_FAREND_EMB=(a file), "
            "TESSARINE_WHISPER_VAD=1, TESSARINE_WHISPER_VAD_MODEL=(a file)");
}

// An empty optional becomes "none". One that holds an empty string becomes "", so the
// WHISPER_VAD_MODEL rows can tell set-but-empty from unset.
template <typename T>
std::string shown(const std::optional<T>& value) {
  return value ? fmt::format("{}", *value) : std::string("none");
}

// The quotes make an empty token visible: no tokens gives [], one empty token gives [''].
std::string shown(const std::vector<std::string>& tokens) {
  std::string out = "[";
  for (std::size_t i = 0; i < tokens.size(); ++i) out += fmt::format("{}'{}'", i ? "," : "", tokens[i]);
  return out + "]";
}

// Each switch's field as text: the table below compares every kind of field the same way.
const std::map<std::string, std::function<std::string(const Tuning&)>>& fields() {
  // Built on the first call and then shared. Since the same map comes back each time, an iterator
  // from one fields() call may be compared with end() from another. A switch needs an entry here
  // before it can have rows in the case table.
  static const std::map<std::string, std::function<std::string(const Tuning&)>> all = {
      {"TESSARINE_CHANNEL_MARGIN",
       [](const Tuning& t) { return fmt::format("{}", t.channel_margin); }},
      {"TESSARINE_DECODE_THREADS",
       [](const Tuning& t) { return fmt::format("{}", t.decode_threads); }},
      {"TESSARINE_EMB_MAX_SECS", [](const Tuning& t) { return shown(t.embedding_max_seconds); }},
      {"TESSARINE_EMB_PROVIDER", [](const Tuning& t) { return t.embedding_provider; }},
      {"TESSARINE_ENGINE_THREADS", [](const Tuning& t) { return shown(t.engine_threads); }},
      {"TESSARINE_FAREND_EMB",
       [](const Tuning& t) { return fmt::format("{}", t.far_end_embedding_mix); }},
      {"TESSARINE_FAR_END_LOST_MINUTES",
       [](const Tuning& t) { return shown(t.far_end_lost_minutes); }},
      {"TESSARINE_LLAMA_ENABLE", [](const Tuning& t) { return shown(t.llama_enable); }},
      {"TESSARINE_LLAMA_UBATCH",
       [](const Tuning& t) {
         // Both returns must have the same type, since the lambda's return type is deduced; hence
         // the explicit std::string.
         if (!t.llama_ubatch) return std::string("none");
         // The suffix brings as_written into the comparison: "512" gives "512", while "+512" and
         // "0512" have the same size but give "512 rewritten".
         return fmt::format("{}{}", t.llama_ubatch->size,
                            t.llama_ubatch->as_written ? "" : " rewritten");
       }},
      {"TESSARINE_LLM_SEED", [](const Tuning& t) { return shown(t.llm_seed); }},
      {"TESSARINE_LLM_TEMPERATURE", [](const Tuning& t) { return shown(t.llm_temperature); }},
      {"TESSARINE_NOTE_RESPONSE_FORMAT",
       [](const Tuning& t) { return fmt::format("{}", t.note_json_object); }},
      {"TESSARINE_NOTE_THINKING", [](const Tuning& t) { return shown(t.note_thinking); }},
      {"TESSARINE_PARTNER_AMBIG", [](const Tuning& t) { return shown(t.partner_ambiguity); }},
      {"TESSARINE_PARTNER_SMOOTH_CS", [](const Tuning& t) { return shown(t.partner_smooth_cs); }},
      {"TESSARINE_PER_CHANNEL", [](const Tuning& t) { return fmt::format("{}", t.per_channel); }},
      {"TESSARINE_PREWARM_NOTES",
       [](const Tuning& t) { return fmt::format("{}", t.prewarm_notes); }},
      {"TESSARINE_PROC_LOOPBACK",
       [](const Tuning& t) { return fmt::format("{}", t.process_loopback); }},
      {"TESSARINE_REASONING_BUDGET", [](const Tuning& t) { return shown(t.reasoning_budget); }},
      {"TESSARINE_REFINE_MIN_RUN_CS",
       [](const Tuning& t) { return fmt::format("{}", t.refine_min_run_cs); }},
      {"TESSARINE_SPEAKERS_FALLBACK",
       [](const Tuning& t) { return fmt::format("{}", t.speakers_fallback_forced); }},
      {"TESSARINE_STREAM_REFINE",
       [](const Tuning& t) { return fmt::format("{}", t.stream_refine); }},
      {"TESSARINE_WHISPER_GPU", [](const Tuning& t) { return shown(t.whisper_gpu); }},
      {"TESSARINE_WHISPER_VAD_MODEL", [](const Tuning& t) { return shown(t.whisper_vad_model); }},
  };
  return all;
}

TEST(Tuning, EachSwitchReadsItsValueOrFallsBack) {
  struct Case {
    const char* name;
    const char* value;  // null: unset
    // The text that the fields() entry should give, not the raw value.
    const char* field;
  };
  // Rows sit on both sides of a limit where there is one: 4 decode threads are taken, 5 fall back
  // to 1. The long numbers probe integer widths: 18446744073709551615 is the largest unsigned
  // 64-bit value and one more is refused, as is 9223372036854775808, one past the signed 64-bit
  // range. Parsing differs by switch, so a rule can't be carried over: " +15 " is read as 15
  // minutes, but " 0.5" leaves the channel margin at 0.8, and "+1" is a valid margin but not a
  // valid temperature.
  const Case cases[] = {
      {"TESSARINE_DECODE_THREADS", nullptr, "1"},
      {"TESSARINE_DECODE_THREADS", "3", "3"},
      {"TESSARINE_DECODE_THREADS", "+4", "4"},
      {"TESSARINE_DECODE_THREADS", "5", "1"},
      {"TESSARINE_DECODE_THREADS", "0", "1"},
      {"TESSARINE_DECODE_THREADS", "-2", "1"},
      {"TESSARINE_DECODE_THREADS", "two", "1"},
      {"TESSARINE_ENGINE_THREADS", nullptr, "none"},
      {"TESSARINE_ENGINE_THREADS", "64", "64"},
      {"TESSARINE_ENGINE_THREADS", "65", "none"},
      {"TESSARINE_ENGINE_THREADS", "0", "none"},
      {"TESSARINE_ENGINE_THREADS", "1.5", "none"},
      {"TESSARINE_CHANNEL_MARGIN", nullptr, "0.8"},
      {"TESSARINE_CHANNEL_MARGIN", "0.5", "0.5"},
      {"TESSARINE_CHANNEL_MARGIN", "+1", "1"},
      {"TESSARINE_CHANNEL_MARGIN", "-0.25", "-0.25"},
      {"TESSARINE_CHANNEL_MARGIN", " 0.5", "0.8"},
      {"TESSARINE_CHANNEL_MARGIN", "wide", "0.8"},
      {"TESSARINE_REFINE_MIN_RUN_CS", nullptr, "60"},
      {"TESSARINE_REFINE_MIN_RUN_CS", "120", "120"},
      {"TESSARINE_REFINE_MIN_RUN_CS", "-5", "-5"},
      {"TESSARINE_REFINE_MIN_RUN_CS", "1.5", "60"},
      {"TESSARINE_EMB_MAX_SECS", nullptr, "none"},
      {"TESSARINE_EMB_MAX_SECS", "2.5", "2.5"},
      {"TESSARINE_EMB_MAX_SECS", "+2.5", "none"},
      {"TESSARINE_EMB_MAX_SECS", "0", "none"},
      {"TESSARINE_EMB_MAX_SECS", "-1", "none"},
      {"TESSARINE_EMB_MAX_SECS", "inf", "none"},
      {"TESSARINE_EMB_MAX_SECS", "3s", "none"},
      {"TESSARINE_PARTNER_AMBIG", nullptr, "none"},
      {"TESSARINE_PARTNER_AMBIG", "+0.05", "0.05"},
      {"TESSARINE_PARTNER_AMBIG", "0", "none"},
      {"TESSARINE_PARTNER_AMBIG", "-0.1", "none"},
      {"TESSARINE_PARTNER_AMBIG", "nan", "none"},
      {"TESSARINE_PARTNER_SMOOTH_CS", nullptr, "none"},
      {"TESSARINE_PARTNER_SMOOTH_CS", "150", "150"},
      {"TESSARINE_PARTNER_SMOOTH_CS", "0", "none"},
      {"TESSARINE_PARTNER_SMOOTH_CS", "abc", "none"},
      {"TESSARINE_FAR_END_LOST_MINUTES", nullptr, "none"},
      {"TESSARINE_FAR_END_LOST_MINUTES", " +15 ", "15"},
      {"TESSARINE_FAR_END_LOST_MINUTES", "18446744073709551615", "18446744073709551615"},
      {"TESSARINE_FAR_END_LOST_MINUTES", "18446744073709551616", "none"},
      {"TESSARINE_FAR_END_LOST_MINUTES", "0", "none"},
      {"TESSARINE_FAR_END_LOST_MINUTES", "-5", "none"},
      {"TESSARINE_FAR_END_LOST_MINUTES", "1.5", "none"},
      {"TESSARINE_FAR_END_LOST_MINUTES", "", "none"},
      {"TESSARINE_LLAMA_UBATCH", nullptr, "none"},
      {"TESSARINE_LLAMA_UBATCH", "512", "512"},
      {"TESSARINE_LLAMA_UBATCH", "+512", "512 rewritten"},
      {"TESSARINE_LLAMA_UBATCH", "0512", "512 rewritten"},
      {"TESSARINE_LLAMA_UBATCH", "4294967296", "none"},
      {"TESSARINE_LLAMA_UBATCH", "-1", "none"},
      {"TESSARINE_REASONING_BUDGET", nullptr, "none"},
      {"TESSARINE_REASONING_BUDGET", "0", "0"},
      {"TESSARINE_REASONING_BUDGET", "2048", "2048"},
      {"TESSARINE_REASONING_BUDGET", "2049", "none"},
      {"TESSARINE_REASONING_BUDGET", "x", "none"},
      {"TESSARINE_LLM_SEED", nullptr, "none"},
      {"TESSARINE_LLM_SEED", "+7", "7"},
      {"TESSARINE_LLM_SEED", "-7", "-7"},
      {"TESSARINE_LLM_SEED", "+-7", "-7"},
      {"TESSARINE_LLM_SEED", "+", "none"},
      {"TESSARINE_LLM_SEED", "", "none"},
      {"TESSARINE_LLM_SEED", "9223372036854775808", "none"},
      {"TESSARINE_LLM_TEMPERATURE", nullptr, "none"},
      {"TESSARINE_LLM_TEMPERATURE", "0.7", "0.7"},
      {"TESSARINE_LLM_TEMPERATURE", "2", "2"},
      {"TESSARINE_LLM_TEMPERATURE", "2.5", "none"},
      {"TESSARINE_LLM_TEMPERATURE", "-0.1", "none"},
      {"TESSARINE_LLM_TEMPERATURE", "+1", "none"},
      {"TESSARINE_LLM_TEMPERATURE", "inf", "none"},
      {"TESSARINE_NOTE_RESPONSE_FORMAT", nullptr, "false"},
      {"TESSARINE_NOTE_RESPONSE_FORMAT", " json_object\n", "true"},
      {"TESSARINE_NOTE_RESPONSE_FORMAT", "JSON_OBJECT", "false"},
      {"TESSARINE_NOTE_THINKING", nullptr, "none"},
      {"TESSARINE_NOTE_THINKING", " on ", "true"},
      {"TESSARINE_NOTE_THINKING", "0", "false"},
      {"TESSARINE_NOTE_THINKING", "false", "false"},
      {"TESSARINE_NOTE_THINKING", "yes", "none"},
      {"TESSARINE_NOTE_THINKING", "on\xff", "none"},
      {"TESSARINE_WHISPER_GPU", nullptr, "none"},
      {"TESSARINE_WHISPER_GPU", "0", "0"},
      {"TESSARINE_WHISPER_GPU", "10", "none"},
      {"TESSARINE_WHISPER_GPU", "", "none"},
      {"TESSARINE_LLAMA_ENABLE", nullptr, "[]"},
      {"TESSARINE_LLAMA_ENABLE", "flash_attn,\tcoopmat ", "['flash_attn','coopmat']"},
      {"TESSARINE_LLAMA_ENABLE", "", "['']"},
      {"TESSARINE_EMB_PROVIDER", nullptr, "cpu"},
      {"TESSARINE_EMB_PROVIDER", "coreml", "coreml"},
      {"TESSARINE_EMB_PROVIDER", "CoreML", "cpu"},
      {"TESSARINE_SPEAKERS_FALLBACK", "force", "true"},
      {"TESSARINE_SPEAKERS_FALLBACK", "forced", "false"},
      {"TESSARINE_FAREND_EMB", "mix", "true"},
      {"TESSARINE_FAREND_EMB", "1", "false"},
      {"TESSARINE_STREAM_REFINE", nullptr, "false"},
      {"TESSARINE_STREAM_REFINE", "1", "true"},
      {"TESSARINE_STREAM_REFINE", " 1", "false"},
      {"TESSARINE_STREAM_REFINE", "true", "false"},
      {"TESSARINE_PER_CHANNEL", nullptr, "true"},
      {"TESSARINE_PER_CHANNEL", "0", "false"},
      {"TESSARINE_PER_CHANNEL", "off", "true"},
      {"TESSARINE_PREWARM_NOTES", "0", "false"},
      {"TESSARINE_PROC_LOOPBACK", "0", "false"},
      {"TESSARINE_WHISPER_VAD_MODEL", nullptr, "none"},
      {"TESSARINE_WHISPER_VAD_MODEL", "", ""},
  };
  for (const auto& c : cases) {
    const auto field = fields().find(c.name);
    // ASSERT leaves the test here, so a name missing from fields() is reported and the end
    // iterator is not dereferenced below.
    ASSERT_NE(field, fields().end()) << c.name;
    std::map<std::string, std::string> env;
    // A null value adds nothing, so the lookup answers null. An empty string is added and counts
    // as set: for TESSARINE_LLAMA_ENABLE the first gives [] and the second [''].
    if (c.value != nullptr) env.emplace(c.name, c.value);
    EXPECT_EQ(field->second(tuning_of(env)), c.field)
        << c.name << "=" << (c.value ? c.value : "(unset)");
  }
}

// Calls process_tuning() afresh for each check. If an earlier test in this process fixed the
// snapshot, the two halves could no longer see different values.
TEST(Tuning, BeforeTheSnapshotTheProcessReadsTheEnvironmentAsItIs) {
  // The test process never fixes its snapshot, so a switch changed while it runs is seen.
  {
    testing::EnvOverride set("TESSARINE_PER_CHANNEL", "0");
    EXPECT_FALSE(process_tuning().per_channel);
    // Searches for the entry instead of comparing the whole summary, because the environment the
    // tests run in may set other switches.
    EXPECT_NE(process_tuning().summary().find("TESSARINE_PER_CHANNEL=0"), std::string::npos);
  }
  // Null asks for the variable to be absent, so the default of true is checked even if the
  // surrounding environment sets it.
  testing::EnvOverride unset("TESSARINE_PER_CHANNEL", nullptr);
  EXPECT_TRUE(process_tuning().per_channel);
}

}  // namespace
}  // namespace tess
