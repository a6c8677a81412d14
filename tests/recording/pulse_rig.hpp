// What the recording tests on the private PulseAudio daemon of the test command share: shell
// steps against that server, and a fixture with the real back end, a recording manager and a
// patient to record for, which unloads the modules a test loads.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "audio_io/audio_io.hpp"
#include "recording/recording.hpp"
#include "recording/recording_manager.hpp"
#include "support/encrypted_audio.hpp"
#include "support/audio_fixtures.hpp"
#include "support/records_app.hpp"

namespace tess::testing {

inline bool run(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// The first line a command prints (a module index, a process id).
inline std::string first_line(const std::string& command) {
  char buf[64] = {};
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {};
  if (std::fgets(buf, sizeof buf, p) == nullptr) buf[0] = 0;
  ::pclose(p);
  return std::string(buf, std::strcspn(buf, "\n"));
}

class PulseRigTest : public ::testing::Test {
 protected:
  // Skips the test when no private server runs; derived fixtures return when IsSkipped().
  void SetUp() override {
    if (std::getenv("TESSARINE_TEST_PULSE") == nullptr) {
      GTEST_SKIP() << "no private sound server (the test command starts one)";
    }
    records.exec("INSERT INTO patients (id, name) VALUES ('p1', 'Alex Doe');");
    app().state().manage(
        std::make_shared<platform::AudioBackendState>(platform::make_pulse_backend()));
    app().state().manage(manager);
  }
  void TearDown() override {
    for (const auto& id : modules) run("pactl unload-module " + id + " >/dev/null 2>&1");
  }

  AppHandle& app() { return records.test().app(); }
  Answer call(const std::string& name, Json args = Json::object()) {
    return records.call(name, std::move(args));
  }
  // espeak-ng's reading of `text` into `file` in the scratch folder.
  bool speak_to(const std::filesystem::path& file, const std::string& text) {
    return run("espeak-ng -w '" + file.string() + "' '" + text + "'");
  }
  // The stopped session's recording, which must be encrypted, decoded through a private copy.
  DecodedAudio decode(const Json& session) {
    const auto file = records.data_dir() / session["audio_path"].get<std::string>();
    EXPECT_TRUE(is_encrypted_audio_file(file));
    auto key = load_encryption_key(records.data_dir());
    EXPECT_TRUE(key.has_value());
    if (!key) return {};
    auto decoded = decode_encrypted(file, *key);
    EXPECT_TRUE(decoded.has_value()) << (decoded ? "" : decoded.error());
    return decoded ? *decoded : DecodedAudio{};
  }

  RecordsApp records;
  ScratchDir dir;
  std::shared_ptr<RecordingManager> manager = std::make_shared<RecordingManager>();
  std::vector<std::string> modules;  // unloaded at the end, in order
};

}  // namespace tess::testing
