// A speech model placed in an application's models folder, the only place the stored choice of
// a model may name: linked when the folders share a file system, copied otherwise.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lib/app.hpp"
#include "transcription/transcription.hpp"

namespace tess::testing {

inline std::string install_speech_model(AppHandle& app, const std::filesystem::path& model) {
  auto folder = whisper_models_dir(app);
  if (!folder) {
    ADD_FAILURE() << folder.error();
    return {};
  }
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  const std::filesystem::path placed = *folder / model.filename();
  std::filesystem::remove(placed, ec);
  std::filesystem::create_hard_link(model, placed, ec);
  if (ec) std::filesystem::copy_file(model, placed, ec);
  if (ec) ADD_FAILURE() << "cannot place " << model.filename() << ": " << ec.message();
  return placed.string();
}

}  // namespace tess::testing
