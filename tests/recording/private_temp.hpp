// A test fixture whose system temporary folder (and so the private folder of decrypted
// copies) is a scratch folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "recording/recording.hpp"
#include "support/audio_fixtures.hpp"

namespace tess::testing {

class PrivateTempTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    std::filesystem::create_directories(dir_ / "tmp");
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    ASSERT_EQ(decrypted_copy_folder().parent_path(), dir_ / "tmp");
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // How many decrypted copies exist right now.
  static std::size_t decrypted_copies() {
    const auto folder = decrypted_copy_folder();
    if (!std::filesystem::exists(folder)) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                  std::filesystem::directory_iterator()));
  }

  ScratchDir dir_;

 private:
  std::optional<std::string> old_tmpdir_;
};

}  // namespace tess::testing
