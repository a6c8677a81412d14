// CPU or GPU for a speech-model load, and the crash marker across a process that dies on the GPU.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "support/archive_writer.hpp"
#include "support/audio_fixtures.hpp"
#include "support/engines.hpp"
#include "support/scoped_env.hpp"
#include "support/services_app.hpp"
#include "transcription/transcription.hpp"

namespace tess {
namespace {

namespace fs = std::filesystem;
using testing::EnvOverride;

// Hands the engine choice a pretend GPU and checks the outcomes together: the engine picked, the
// lines logged and the crash marker on disk. A table walks through override, device kind and
// marker, with a new app for each row. A second test forks a child that chooses the GPU and
// aborts; the parent then finds the marker, falls back to the CPU, and gets the GPU again once a
// batch run has completed. Both tests set the override variable themselves, so the machine's own
// environment can't decide a result.
constexpr const char* kDiscrete = "NVIDIA GeForce RTX 4070";
constexpr const char* kIntegrated = "Intel(R) UHD Graphics 770";
constexpr std::string_view kCrashWarning =
    "Whisper: a previous GPU transcription attempt crashed the app (graphics driver fault) — "
    "running on CPU.";

class EngineChoiceTest : public ::testing::Test {
 protected:
  // The device this run knows: none, or one of that name at index 3.
  void device(const char* name) {
    // The lambda keeps only the pointer, so the name must outlive it; the string constants above
    // do.
    auto devices = std::make_shared<WhisperGpuDevices>();
    devices->source = [name](AppHandle&) -> std::optional<std::pair<int, std::string>> {
      if (name == nullptr) return std::nullopt;
      return std::pair<int, std::string>(3, name);
    };
    app().state().manage(devices);
  }
  AppHandle& app() { return t_.app(); }
  fs::path marker() { return *gpu_crash_marker_path(app()); }
  void arm_marker() {
    fs::create_directories(marker().parent_path());
    ASSERT_TRUE(write_file_bytes(marker(), "armed").has_value());
  }
  EngineChoice choose() {
    EngineChoice choice;
    choose_whisper_engine(app(), choice);
    return choice;
  }
  testing::TestApp t_;
};

// The rows show what beats what: an override of 1 wins over both a marker and an integrated GPU
// but still needs a device, and without an override a marker wins even over a discrete GPU.
TEST_F(EngineChoiceTest, OverrideDeviceKindAndMarkerDecideTheEngine) {
  struct Case {
    const char* name;
    const char* override_value;  // null: unset
    const char* device;          // null: none known
    bool marker_before;
    bool gpu;
    bool marker_after;
    // Expected in this order; an empty list means that no "Whisper:" line may appear at all.
    std::vector<std::string> log_lines;
  };
  const Case cases[] = {
      {"forced GPU on an iGPU with a marker", "1", kIntegrated, true, true, true, {}},
      {"forced CPU", "0", kDiscrete, false, false, false, {"Whisper: running on CPU"}},
      {"four characters are no override", "true", kDiscrete, false, true, true, {}},
      {"forced GPU without a device",
       "1",
       nullptr,
       false,
       false,
       false,
       {"Whisper: running on CPU"}},
      {"marker left by a crash",
       nullptr,
       kDiscrete,
       true,
       false,
       true,
       {std::string(kCrashWarning), "Whisper: running on CPU"}},
      {"integrated GPU",
       nullptr,
       kIntegrated,
       false,
       false,
       false,
       {"Whisper: iGPU-only machine (Intel(R) UHD Graphics 770) — CPU engine selected",
        "Whisper: running on CPU"}},
      {"discrete GPU", nullptr, kDiscrete, false, true, true, {}},
      {"no device", nullptr, nullptr, false, false, false, {"Whisper: running on CPU"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestApp fresh;  // each case starts from its own app data
    testing::CapturedLog log;
    EnvOverride env("TESSARINE_WHISPER_GPU", c.override_value);
    auto devices = std::make_shared<WhisperGpuDevices>();
    const char* name = c.device;
    devices->source = [name](AppHandle&) -> std::optional<std::pair<int, std::string>> {
      if (name == nullptr) return std::nullopt;
      return std::pair<int, std::string>(3, name);
    };
    fresh.app().state().manage(devices);
    const fs::path mark = *gpu_crash_marker_path(fresh.app());
    fs::create_directories(mark.parent_path());
    // The content differs from what a GPU choice writes, so finding "armed" below proves that the
    // marker was rewritten and not just left there.
    if (c.marker_before) {
      ASSERT_TRUE(write_file_bytes(mark, "stale").has_value());
    }

    EngineChoice choice;
    // Index 0 differs from the device's 3: a GPU choice must overwrite it, a CPU choice must leave
    // it alone.
    choice.gpu_device = 0;
    choose_whisper_engine(fresh.app(), choice);
    EXPECT_EQ(choice.use_gpu, c.gpu);
    EXPECT_EQ(choice.gpu_device, c.gpu ? 3 : 0);
    EXPECT_EQ(fs::exists(mark), c.marker_after);
    if (c.gpu) {
      EXPECT_EQ(testing::slurp(mark), "armed");
    }
    const std::string text = log.text();
    // Each search starts where the previous line was found, so lines logged in the wrong order
    // fail.
    std::size_t at = 0;
    for (const auto& line : c.log_lines) {
      const auto found = text.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << "\n" << text;
      if (found != std::string::npos) at = found;
    }
    if (c.log_lines.empty()) {
      EXPECT_EQ(text.find("Whisper:"), std::string::npos) << text;
    }
    // One expected line means a plain CPU choice, which must not blame an earlier crash.
    if (c.log_lines.size() == 1) {
      EXPECT_EQ(text.find("Whisper: a previous"), std::string::npos);
    }
  }
}

// A process that dies during GPU work leaves the marker; the next choice takes the CPU, and a
// run that completes on the CPU clears it so the GPU is tried again.
TEST_F(EngineChoiceTest, AMarkerLeftByAnAbortedProcessSendsTheNextRunToTheCpu) {
  EnvOverride env("TESSARINE_WHISPER_GPU", nullptr);
  device(kDiscrete);
  fs::create_directories(marker().parent_path());
  // The child works on a copy of this memory, so the parent learns of its choice only through the
  // marker file and the exit status.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The abort is intended, so it should not leave a core dump behind.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    EngineChoice choice;
    choose_whisper_engine(app(), choice);
    // A graphics-driver fault during inference ends the process without any clean-up.
    std::signal(SIGABRT, SIG_DFL);
    // Runs no destructors or exit handlers, so the marker stays as armed, and the child never
    // returns into the test runner.
    std::abort();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  ASSERT_TRUE(fs::exists(marker()));

  // Capturing starts after the child is gone, so the warning can only come from the parent's
  // choice.
  testing::CapturedLog log;
  EXPECT_FALSE(choose().use_gpu);
  EXPECT_NE(log.text().find(kCrashWarning), std::string::npos) << log.text();

  // A whole-recording run that completes clears the marker, on whichever engine it ran.
  testing::ScratchDir dir;
  const auto speech = testing::espeak_speech(dir.path(), "Hello there, how was your week?");
  {
    // The inner scope limits the forced CPU to this run; the last choice below must see no
    // override again, or it could not pick the GPU.
    EnvOverride cpu("TESSARINE_WHISPER_GPU", "0");
    auto run = transcribe_batch(testing::engine_file("models/ggml-tiny.en.bin"), speech, "s1",
                                app(), false, false);
    ASSERT_TRUE(run.has_value()) << run.error();
  }
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(choose().use_gpu);
}

}  // namespace
}  // namespace tess
