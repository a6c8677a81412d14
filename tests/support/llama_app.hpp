// A test application for the language-model server: a real database, a download host on
// 127.0.0.1 set as the download base, and the server's shared state with a catalog of the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "db/db.hpp"
#include "llama_sidecar/llama_sidecar.hpp"
#include "support/archive_writer.hpp"
#include "support/file_peer.hpp"
#include "support/records_app.hpp"

namespace tess::testing {

inline std::filesystem::path engines_dir() {
  return TESSARINE_ENGINES_DIR;
}

class LlamaApp {
 public:
  LlamaApp() { EXPECT_TRUE(set_config_value(db(), kDownloadBaseKey, peer_.base_url())); }

  // Registers the server state; the first call wins.
  LlamaProcess& start(LlamaCatalog catalog, LlamaTuning tuning = quick_tuning()) {
    auto state = std::make_shared<LlamaProcess>(std::move(catalog), std::move(tuning));
    app().state().manage(state);
    return *app().state().get<LlamaProcess>();
  }

  static LlamaTuning quick_tuning() {
    LlamaTuning t;
    t.max_threads = 2;
    t.wait_attempts = 120;
    t.wait_pause = std::chrono::milliseconds(250);
    t.download.retry_pause = std::chrono::milliseconds(10);
    return t;
  }

  // A zip under `path` on the host holding `items`; answers its artifact (path and pin).
  LlamaArtifact put_zip(const std::string& path, const std::vector<ArchiveItem>& items) {
    const auto file = source_.path() / ("zip" + std::to_string(++zips_));
    write_zip(file, items);
    const std::string bytes = slurp(file);
    peer_.put(path, {bytes});
    return {path, sha256_hex(bytes)};
  }
  LlamaArtifact put_file(const std::string& path, const std::string& bytes) {
    peer_.put(path, {bytes});
    return {path, sha256_hex(bytes)};
  }

  AppHandle& app() { return records_.test().app(); }
  AppDb& db() { return records_.db(); }
  TestApp& test() { return records_.test(); }
  FilePeer& peer() { return peer_; }
  const std::filesystem::path& source() const { return source_.path(); }
  std::vector<std::string> steps() {
    std::vector<std::string> out;
    for (const auto& e : records_.test().events().events()) {
      if (e.name == "llama-setup-progress" && (out.empty() || out.back() != e.payload["step"])) {
        out.push_back(e.payload["step"]);
      }
    }
    return out;
  }

 private:
  RecordsApp records_;
  FilePeer peer_;
  TempDir source_;
  int zips_ = 0;
};

}  // namespace tess::testing
