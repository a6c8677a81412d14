#include "util/tuning.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/scoped_env.hpp"

namespace tess {
namespace {

Tuning tuning_of(const std::map<std::string, std::string>& env) {
  return Tuning::from_environment([&env](const char* name) -> const char* {
    const auto found = env.find(name);
    return found == env.end() ? nullptr : found->second.c_str();
  });
}

TEST(Tuning, ReadsEverySwitchFromTheGivenEnvironment) {
  const Tuning tuning = tuning_of({{"TESSARINE_ENGINE_THREADS", "+3"},
                                   {"TESSARINE_NO_SKEW_ALIGN", "1"},
                                   {"TESSARINE_LLM_SEED", "abc"},
                                   {"TESSARINE_NOT_A_SWITCH", "1"}});
  EXPECT_EQ(tuning.number<int>(TuningSwitch::EngineThreads), 3);
  EXPECT_TRUE(tuning.is(TuningSwitch::NoSkewAlign, "1"));
  EXPECT_FALSE(tuning.is(TuningSwitch::NoSkewAlign, "0"));
  EXPECT_EQ(tuning.text(TuningSwitch::LlmSeed), "abc");
  EXPECT_EQ(tuning.number<int>(TuningSwitch::LlmSeed), std::nullopt);
  EXPECT_EQ(tuning.text(TuningSwitch::WhisperGpu), std::nullopt);
  EXPECT_FALSE(tuning.is(TuningSwitch::WhisperGpu, ""));
  // Set but empty is still set.
  EXPECT_EQ(tuning_of({{"TESSARINE_RIG_ALLOW_VIRTUAL_MIC", ""}})
                .text(TuningSwitch::RigAllowVirtualMic),
            "");
}

TEST(Tuning, EverySwitchHasItsOwnVariable) {
  std::map<std::string, std::string> env;
  for (std::size_t i = 0; i < kTuningSwitchCount; ++i) {
    const auto name = std::string(tuning_switch_name(static_cast<TuningSwitch>(i)));
    EXPECT_TRUE(name.starts_with("TESSARINE_")) << name;
    EXPECT_TRUE(env.emplace(name, std::to_string(i)).second) << name << " named twice";
  }
  const Tuning tuning = tuning_of(env);
  for (std::size_t i = 0; i < kTuningSwitchCount; ++i) {
    EXPECT_EQ(tuning.number<std::size_t>(static_cast<TuningSwitch>(i)), i);
  }
}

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

TEST(Tuning, BeforeTheSnapshotTheProcessReadsTheEnvironmentAsItIs) {
  // The test process never fixes its snapshot, so a switch changed while it runs is seen.
  {
    testing::EnvOverride set("TESSARINE_PER_CHANNEL", "0");
    EXPECT_TRUE(tuning_is(TuningSwitch::PerChannel, "0"));
    EXPECT_EQ(tuning_number<int>(TuningSwitch::PerChannel), 0);
  }
  testing::EnvOverride unset("TESSARINE_PER_CHANNEL", nullptr);
  EXPECT_EQ(tuning_text(TuningSwitch::PerChannel), std::nullopt);
}

}  // namespace
}  // namespace tess
